// Preparation: the node a team's loop endpoint resolves to, the graph a target prepares to, and
// the graph runs of the same declarations share.

#include "agent_runtime/workflow/preparation.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "agent_auth/scope.hpp"
#include "agent_proto/json/exact_equal.hpp"
#include "agent_proto/json/text_reader.hpp"
#include "agent_runtime/server/runtime_server.hpp"
#include "support/server_for_tests.hpp"
#include "support/workflow_declarations.hpp"

namespace agent_runtime::workflow {
namespace {

using agent_proto::FrameworkErrorCode;
using agent_proto::Json;
using Scope = std::vector<std::string>;

TEST(PreparationTest, ResolvesLoopEndpoints) {
  const InstanceTable instances = {
      {"solo", {{Scope{"root", "a"}, "solo"}}},
      {"twice", {{Scope{"root", "a"}, "twice@root/a"}, {Scope{"root", "b"}, "twice@root/b"}}},
      {"nested", {{Scope{"root"}, "nested@root"}, {Scope{"root", "a"}, "nested@root/a"}}},
  };
  struct Case {
    std::string_view name;
    std::string worker;
    Scope declaring_scope;
    std::string node;  // empty: refused
  };
  const std::vector<Case> cases = {
      {"NotInTheClosureStaysAsWritten", "elsewhere", {"root"}, "elsewhere"},
      {"OneInstance", "solo", {"root", "b"}, "solo"},
      {"TheInstanceInScope", "twice", {"root", "b"}, "twice@root/b"},
      {"TheLongestPrefixWins", "nested", {"root", "a", "deep"}, "nested@root/a"},
      {"AShorterPrefixServesAnotherBranch", "nested", {"root", "b"}, "nested@root"},
      {"NoInstanceInScope", "twice", {"root"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto node = resolve_loop_endpoint(c.worker, "team", c.declaring_scope, instances);
    if (!c.node.empty()) {
      ASSERT_TRUE(node.has_value()) << node.error().text();
      EXPECT_EQ(*node, c.node);
      continue;
    }
    ASSERT_FALSE(node.has_value());
    EXPECT_EQ(node.error().code, FrameworkErrorCode::DagValidationFailed);
    EXPECT_EQ(node.error().message,
              "Team 'team' declares a loop_config referencing worker 'twice' which has multiple instances but no "
              "in-scope match for the team's path. Candidate scopes: [[\"root\", \"a\"], [\"root\", \"b\"]]");
    auto details = agent_proto::json::parse(
        R"({"candidate_scopes":[["root","a"],["root","b"]],"declaring_scope":["root"],"producer":"twice","team":"team"})");
    ASSERT_TRUE(details.has_value());
    EXPECT_EQ(node.error().details, *details);
  }
}

// Registers an extension `handle` that declares worker `name` ("w" by default) with
// `input_schema`.
void register_worker(registry::Registry& registry, const std::string& handle, const Json& input_schema,
                     const std::string& name = "w") {
  agent_proto::WorkerDeclaration worker;
  worker.name = name;
  worker.input_schema = input_schema;
  worker.output_schema = Json::object();
  agent_proto::Capabilities capabilities;
  capabilities.workers.push_back(worker);
  auto registered = registry.register_with_handle(handle, handle, "1.0", capabilities, agent_proto::Permissions{},
                                                  std::nullopt, agent_auth::scope::Scope::admin);
  ASSERT_TRUE(registered.has_value()) << registered.error().text();
}

// Runs of the same registered declarations share one graph; a declaration registered anew with
// other content (also a number written 3.0 instead of 3), and options that change the graph, get
// a graph of their own.
TEST(PreparationTest, RunsOfTheSameDeclarationsShareTheirGraph) {
  test_support::ServerBuilder builder;
  auto server = std::make_shared<const server::RuntimeServer>(builder.build());
  registry::Registry registry = server->registry();
  const auto schema = [](std::string_view text) {
    auto parsed = agent_proto::json::parse(text);
    EXPECT_TRUE(parsed.has_value());
    return parsed.value_or(Json::object());
  };
  const Json integral = schema(R"({"type":"object","properties":{"n":{"type":"number","minimum":3}}})");
  const Json fractional = schema(R"({"type":"object","properties":{"n":{"type":"number","minimum":3.0}}})");
  const std::vector<std::string> workers = {"w"};
  auto prepare = [&](const std::string& run_id, const DagRunOptions& options) {
    auto prepared = prepare_workflow_execution(server, run_id, workers, Json::object(), options);
    EXPECT_TRUE(prepared.has_value());
    return std::move(prepared).value();
  };

  register_worker(registry, "ext-1", integral);
  const PreparedExecution first = prepare("dag-1", DagRunOptions{});
  const PreparedExecution second = prepare("dag-2", DagRunOptions{});
  EXPECT_EQ(&first.executor.dag(), &second.executor.dag());
  EXPECT_EQ(second.executor.dag_id, "dag-2");

  DagRunOptions skipping;
  skipping.skip_policies["w"] = agent_proto::SkipPolicy::use_default;
  const PreparedExecution skipped = prepare("dag-3", skipping);
  EXPECT_NE(&skipped.executor.dag(), &first.executor.dag());
  EXPECT_EQ(skipped.executor.dag().get_node("w")->skip_policy, agent_proto::SkipPolicy::use_default);
  EXPECT_EQ(first.executor.dag().get_node("w")->skip_policy, agent_proto::SkipPolicy::skip_downstream);

  registry.unregister("ext-1");
  register_worker(registry, "ext-2", fractional);
  const PreparedExecution third = prepare("dag-4", DagRunOptions{});
  EXPECT_NE(&third.executor.dag(), &first.executor.dag());
  EXPECT_TRUE(agent_proto::json::exact_equal(third.executor.dag().get_node("w")->input_schema, fractional));
  EXPECT_TRUE(agent_proto::json::exact_equal(first.executor.dag().get_node("w")->input_schema, integral));
}

// A preparation is costly (a caller on the loop hands it to a pool) only when it would copy a
// large declaration and derive a graph from it: never while no large worker is registered; for a
// list naming a large worker until the layout of its runs is derived; always for a target while
// a large worker is registered; no longer once that worker is gone.
TEST(PreparationTest, APreparationIsCostlyOnlyWhenItDerivesFromALargeDeclaration) {
  test_support::ServerBuilder builder;
  auto server = std::make_shared<const server::RuntimeServer>(builder.build());
  registry::Registry registry = server->registry();
  const SubmissionSource small = WorkerList{{"small"}};
  const SubmissionSource both = WorkerList{{"small", "large"}};
  const SubmissionSource target = Target{"small"};
  DagRunOptions overriding;
  overriding.skip_policies["large"] = agent_proto::SkipPolicy::use_default;
  const auto costly = [&](const SubmissionSource& source, const DagRunOptions& options = {}) {
    return preparation_is_costly(*server, source, options);
  };

  register_worker(registry, "ext-small", Json::object(), "small");
  EXPECT_FALSE(registry.holds_large_workers());
  EXPECT_FALSE(costly(small));
  EXPECT_FALSE(costly(target));

  register_worker(registry, "ext-large", test_support::schema_of_values(agent_proto::schema::kCostlySchemaValues + 1),
                  "large");
  EXPECT_TRUE(registry.worker_is_large("large"));
  EXPECT_FALSE(registry.worker_is_large("small"));
  EXPECT_FALSE(costly(small));
  EXPECT_TRUE(costly(both));
  EXPECT_TRUE(costly(target));
  ASSERT_TRUE(prepare_workflow_execution(server, "dag-1", std::get<WorkerList>(both).workers, Json::object(), {}));
  EXPECT_FALSE(costly(both));
  EXPECT_TRUE(costly(both, overriding));

  registry.unregister("ext-large");
  EXPECT_FALSE(registry.holds_large_workers());
  EXPECT_FALSE(registry.worker_is_large("large"));
  EXPECT_FALSE(costly(target));

  // A large worker added to a registered extension, then removed from it.
  agent_proto::Capabilities added;
  added.workers.push_back(agent_proto::WorkerDeclaration{});
  added.workers.back().name = "large";
  added.workers.back().input_schema = test_support::schema_of_values(agent_proto::schema::kCostlySchemaValues + 1);
  added.workers.back().output_schema = Json::object();
  ASSERT_TRUE(registry.add_capabilities("ext-small", added));
  EXPECT_TRUE(registry.worker_is_large("large"));
  EXPECT_TRUE(costly(target));
  // The same declaration as before: its runs find the layout derived then.
  EXPECT_FALSE(costly(both));
  agent_proto::RemovedCapabilities removed;
  removed.workers.push_back("large");
  ASSERT_TRUE(registry.remove_capabilities("ext-small", removed));
  EXPECT_FALSE(registry.holds_large_workers());
}

}  // namespace
}  // namespace agent_runtime::workflow
