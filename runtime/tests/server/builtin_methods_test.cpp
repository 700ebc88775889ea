// The read-only requests the runtime answers from its own state, through the server's method
// table: each answer as the exact compact text a client receives (members in ascending order),
// each refusal with its code, text and details, limits that are not finite numbers as null,
// and the time forms of an extension's entry.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "agent_auth/scope.hpp"
#include "agent_proto/json/text_writer.hpp"
#include "agent_providers/google/google_provider.hpp"
#include "agent_runtime/server/method_scopes.hpp"
#include "agent_runtime/server/method_table.hpp"
#include "agent_runtime/server/runtime_server.hpp"
#include "registry/declarations.hpp"
#include "server/status_methods.hpp"
#include "support/run_task.hpp"
#include "support/server_for_tests.hpp"

namespace agent_runtime::server {
namespace {

using agent_auth::scope::Scope;
using agent_proto::FrameworkErrorCode;
using agent_proto::Json;
namespace decl = registry::test_declarations;

// The name is built from id before id is moved from; with the two lines swapped, the name would be
// "Model " plus a moved-from string. For example, model("m-a", "alpha") gives the name "Model
// m-a".
agent_proto::ModelDef model(std::string id, std::string provider) {
  agent_proto::ModelDef def;
  def.name = "Model " + id;
  def.id = std::move(id);
  def.provider = std::move(provider);
  def.context_window = 1000;
  def.max_tokens = 100;
  return def;
}

class BuiltinMethodsTest : public testing::Test {
 protected:
  // A server over `config`, with the providers "zeta" and "alpha" and the models "m-b", "m-a"
  // and "m-c" registered in that order, and the caller "conn-1" holding `scope`.
  void build(config::RuntimeConfig config = test_support::ServerBuilder::base_config(), Scope scope = Scope::read) {
    // The providers are registered "zeta" first, so an answer of ["alpha","zeta"] from
    // provider.list_providers shows that the list is sorted and not in insertion order.
    auto providers = std::make_shared<agent_providers::registry::ProviderRegistry>();
    providers->register_provider("zeta", std::make_shared<agent_providers::google::GoogleProvider>("k"));
    providers->register_provider("alpha", std::make_shared<agent_providers::google::GoogleProvider>("k"));
    // The models are registered in the order m-b, m-a, m-c; ListsAndFindsModelsById expects m-a,
    // m-b, m-c, so the listing sorts by id.
    for (auto def : {model("m-b", "zeta"), model("m-a", "alpha"), model("m-c", "alpha")}) {
      ASSERT_TRUE(providers->register_model(std::move(def)).has_value());
    }
    server_ = std::make_shared<RuntimeServer>(
        RuntimeServer::with_registries(std::move(config), std::move(providers),
                                       std::make_shared<agent_skills::registry::SkillRegistry>(8), builder_.blocking()));
    // The default scope is read, which these read-only methods accept.
    server_->install_principal("conn-1", auth::Principal{"key-1", "org-1", scope});
  }

  // This mirrors the approval fixture: no request id, and a timed-out task becomes an
  // InternalError "timed out".
  MethodResult call(std::string method, Json params = Json::object()) {
    const agent_proto::RequestMsg request{std::move(method), std::move(params), std::nullopt};
    auto result = test_support::run_task(handle_request(server_, "conn-1", request));
    if (!result) return std::unexpected(agent_proto::FrameworkError(FrameworkErrorCode::InternalError, "timed out"));
    return std::move(*result);
  }

  // The compact text of a successful answer.
  std::string answer(std::string method, Json params = Json::object()) {
    const MethodResult result = call(std::move(method), std::move(params));
    // An error becomes the text "error " plus its description instead of throwing. A comparison
    // with the expected JSON then prints the refusal in the failure.
    if (!result) return "error " + result.error().text();
    return agent_proto::json::dump(*result);
  }

  // The returned registry shares state with the server: extensions the tests register through it
  // show up in the server's answers.
  registry::Registry registry() { return server_->registry(); }

  test_support::ServerBuilder builder_;
  std::shared_ptr<RuntimeServer> server_;
};

// Every method is called with an empty params object. The budget limits in the expected text come
// from base_config, and there are no extensions, tools or models beyond the fixture's providers.
TEST_F(BuiltinMethodsTest, AnswersAnEmptyRuntime) {
  build();
  struct Case {
    std::string_view method;
    std::string_view text;
  };
  const std::vector<Case> cases = {
      {"registry.query", R"({"extensions":[],"skills":[],"teams":[],"tools":[],"workers":[]})"},
      {"runtime.status",
       R"({"active_dags":0,"budget":{"hard_limit_usd":120.0,"soft_limit_usd":20.0},"cumulative_cost_usd":0.0,)"
       R"("extensions":[],"protocol_version":"0.1","runtime_version":"0.1.6","uptime_s":0})"},
      {"budget.query",
       R"({"cumulative":{"cache_read_tokens":0,"cache_write_tokens":0,"cost_usd":0.0,"tokens_in":0,"tokens_out":0},)"
       R"("hard_limit_usd":120.0,"per_call_max_tokens":0,"per_dag":{},"per_worker":{},"soft_limit_usd":20.0})"},
      {"provider.list_providers", R"({"providers":["alpha","zeta"]})"},
  };
  for (const auto& c : cases) {
    // The method name is attached to any failure inside the loop, so a mismatch names its method.
    SCOPED_TRACE(c.method);
    EXPECT_EQ(answer(std::string(c.method)), c.text);
  }
}

TEST_F(BuiltinMethodsTest, ReportsLimitsSpendingAndRunningWork) {
  config::RuntimeConfig config = test_support::ServerBuilder::base_config();
  // Infinity and NaN are not finite numbers, so both limits appear as null in runtime.status and
  // budget.query.
  config.budget.hard_limit_usd = std::numeric_limits<double>::infinity();
  config.budget.soft_limit_usd = std::nan("");
  config.budget.per_call_max_tokens = 4096;
  build(std::move(config));
  const budget::BudgetTracker& budget = server_->budget();
  // The fields, as the expected text shows, are tokens_in 10, tokens_out 20, cache_read 1,
  // cache_write 2 and cost 0.25.
  const agent_proto::UsageStats spent{10, 20, 1, 2, 0.25};
  ASSERT_TRUE(test_support::run_task(budget.check_and_charge({"run-1", "writer"}, spent)).has_value());
  // The second charge has no DAG id. It therefore adds to the cumulative totals and to "writer"
  // but not to per_dag: cumulative and writer show tokens_in 10+10=20 and cost 0.25+0.25=0.5,
  // while "run-1" holds a single charge.
  ASSERT_TRUE(test_support::run_task(budget.check_and_charge({std::nullopt, "writer"}, spent)).has_value());
  // active_dag_count returns a reference to the server's counter, so adding 2 yields
  // "active_dags":2. mark_started just before the call makes uptime_s 0.
  server_->active_dag_count() += 2;
  server_->mark_started();

  EXPECT_EQ(answer("runtime.status"),
            R"({"active_dags":2,"budget":{"hard_limit_usd":null,"soft_limit_usd":null},"cumulative_cost_usd":0.5,)"
            R"("extensions":[],"protocol_version":"0.1","runtime_version":"0.1.6","uptime_s":0})");
  EXPECT_EQ(
      answer("budget.query"),
      R"({"cumulative":{"cache_read_tokens":2,"cache_write_tokens":4,"cost_usd":0.5,"tokens_in":20,"tokens_out":40},)"
      R"("hard_limit_usd":null,"per_call_max_tokens":4096,)"
      R"("per_dag":{"run-1":{"cache_read_tokens":1,"cache_write_tokens":2,"cost_usd":0.25,"tokens_in":10,"tokens_out":20}},)"
      R"("per_worker":{"writer":{"cache_read_tokens":2,"cache_write_tokens":4,"cost_usd":0.5,"tokens_in":20,"tokens_out":40}},)"
      R"("soft_limit_usd":null})");
}

TEST_F(BuiltinMethodsTest, ShowsRegisteredExtensionsAndTheirDeclarations) {
  build();
  agent_proto::Capabilities first;
  first.tools = {decl::tool("search"), decl::tool("fetch")};
  first.workers = {decl::worker("writer"), decl::worker("reader")};
  first.teams = {decl::team("crew", {agent_proto::NodeRef("reader"), agent_proto::NodeRef("writer")})};
  first.skills_directory = "/srv/skills";
  registry::Registry shared = registry();
  ASSERT_TRUE(decl::register_extension(shared, "h-1", "ext-one", first).has_value());
  ASSERT_TRUE(decl::register_extension(shared, "h-2", "ext-two", agent_proto::Capabilities{}).has_value());

  const MethodResult query = call("registry.query");
  ASSERT_TRUE(query.has_value());
  // The answer is compared with the registry's own lists and not with literals, so it must follow
  // whatever order the registry gives.
  EXPECT_EQ((*query)["extensions"], Json(shared.list_extensions()));
  EXPECT_EQ((*query)["tools"], Json(shared.list_tools()));
  EXPECT_EQ((*query)["tools"].size(), 2U);
  EXPECT_EQ((*query)["workers"].size(), 2U);
  EXPECT_EQ((*query)["teams"], Json::array({"crew"}));

  const MethodResult status = call("runtime.status");
  ASSERT_TRUE(status.has_value());
  const Json& listed = (*status)["extensions"];
  ASSERT_EQ(listed.size(), 2U);
  // runtime.status must list extensions in the order of all_extension_entries, and this is checked
  // index by index against extension_status.
  const auto entries = shared.all_extension_entries();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(entries[i].id);
    Json expected = methods::extension_status(entries[i]);
    EXPECT_EQ(listed[i], expected);
  }
  // The positions of the two extensions are taken from the entries, because the test does not fix
  // which one comes first.
  const Json& one = listed[entries[0].id == "ext-one" ? 0 : 1];
  const Json& two = listed[entries[0].id == "ext-one" ? 1 : 0];
  EXPECT_EQ(one["skills_directory"], "/srv/skills");
  EXPECT_EQ(one["tool_count"], 2);
  EXPECT_EQ(one["worker_count"], 2);
  EXPECT_EQ(one["team_count"], 1);
  EXPECT_EQ(one["health"], "Healthy");
  EXPECT_EQ(one["version"], "1.0.0");
  // An extension registered without a skills directory reports null, not an empty string.
  EXPECT_EQ(two["skills_directory"], nullptr);
  EXPECT_EQ(two["tool_count"], 0);

  // The exact text pins every default that decl::tool fills in, including the empty object schema
  // for parameters.
  EXPECT_EQ(answer("registry.describe_tool", Json{{"name", "search"}}),
            R"({"cost_class":"cheap","description":"test tool","idempotent":false,"latency_class":"seconds",)"
            R"("name":"search","parameters":{"properties":{},"type":"object"},"requires_approval":false,)"
            R"("steerable":false,"streaming":false})");
  EXPECT_EQ(answer("registry.describe_worker", Json{{"name", "writer"}}),
            R"({"bindings":{},"concurrency":1,"cost_class":"cheap","description":"test worker",)"
            R"("input_schema":{"properties":{},"type":"object"},"latency_class":"seconds","name":"writer",)"
            R"("output_schema":{"properties":{},"type":"object"},"steerable":false,"streaming":false})");
  // "crew" names the workers "reader" and "writer", both declared by ext-one.
  EXPECT_EQ(answer("registry.check_team_health", Json{{"team", "crew"}}),
            R"({"healthy":true,"team":"crew"})");
}

TEST_F(BuiltinMethodsTest, WritesExtensionTimesWithAZeroOffsetAndFractionsOnlyWhenPresent) {
  using std::chrono::nanoseconds;
  // The base time has whole seconds only. registered_at always uses it, so that part of the
  // expected text stays the same in every case.
  const agent_proto::time::Timestamp whole{std::chrono::sys_days{std::chrono::year{2026} / 12 / 14}.time_since_epoch() +
                                           std::chrono::hours{9} + std::chrono::minutes{30}};
  struct Case {
    std::string_view name;
    agent_proto::time::Timestamp at;
    std::string_view text;
  };
  // The fraction appears only when it is non-zero, with 3, 6 or 9 digits as needed: 500,000,000 ns
  // gives ".500", 1,000 ns gives ".000001", and 123,456,789 ns needs all nine digits.
  const std::vector<Case> cases = {
      {"WholeSecond", whole, "2026-12-14T09:30:00+00:00"},
      {"Milliseconds", whole + nanoseconds{500'000'000}, "2026-12-14T09:30:00.500+00:00"},
      {"Microseconds", whole + nanoseconds{1'000}, "2026-12-14T09:30:00.000001+00:00"},
      {"Nanoseconds", whole + nanoseconds{123'456'789}, "2026-12-14T09:30:00.123456789+00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    registry::ExtensionEntry entry;
    entry.id = "ext";
    entry.handle = "h";
    entry.version = "2.0";
    entry.registered_at = whole;
    entry.last_heartbeat = c.at;
    // The missed count and the Degraded health are passed through unchanged into
    // "missed_heartbeats":3 and "health":"Degraded".
    entry.missed_heartbeats = 3;
    entry.health = registry::ExtensionHealth::Degraded;
    EXPECT_EQ(agent_proto::json::dump(methods::extension_status(entry)),
              R"({"handle":"h","health":"Degraded","id":"ext","last_heartbeat":")" + std::string(c.text) +
                  R"(","missed_heartbeats":3,"registered_at":"2026-12-14T09:30:00+00:00","skills_directory":null,)"
                  R"("team_count":0,"tool_count":0,"version":"2.0","worker_count":0})");
  }
}

TEST_F(BuiltinMethodsTest, ListsAndFindsModelsById) {
  build();
  const MethodResult models = call("provider.list_models");
  ASSERT_TRUE(models.has_value());
  std::vector<std::string> ids;
  for (const Json& listed : (*models)["models"]) ids.push_back(listed["id"]);
  // The count is taken from the registry rather than fixed at three, and only the adjacency of
  // m-a, m-b and m-c is checked, so any other registered models are allowed.
  const std::size_t all = server_->providers()->models().all().size();
  ASSERT_EQ(ids.size(), all);
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  const auto a = std::find(ids.begin(), ids.end(), "m-a");
  ASSERT_NE(a, ids.end());
  // This checks that two ids follow m-a before they are dereferenced.
  ASSERT_LT(a + 2, ids.end());
  EXPECT_EQ(*(a + 1), "m-b");
  EXPECT_EQ(*(a + 2), "m-c");

  const std::string m_b =
      R"({"api":"anthropic-messages","context_window":1000,"cost_per_1m_input":0.0,"cost_per_1m_output":0.0,)"
      R"("id":"m-b","max_tokens":100,"name":"Model m-b","provider":"zeta","supports_images":false,)"
      R"("supports_thinking":false,"supports_tools":false})";
  EXPECT_EQ(answer("provider.get_model", Json{{"id", "m-b"}}), m_b);
  // The offset a + 1 - begin is m-b's position in the list, and the listed entry must match
  // provider.get_model's text exactly.
  EXPECT_EQ(agent_proto::json::dump((*models)["models"][static_cast<std::size_t>(a + 1 - ids.begin())]), m_b);
}

TEST_F(BuiltinMethodsTest, RefusesMissingParametersAndUnknownNames) {
  build();
  registry::Registry shared = registry();
  agent_proto::Capabilities declared;
  declared.tools = {decl::tool("search")};
  ASSERT_TRUE(decl::register_extension(shared, "h-1", "ext-one", declared).has_value());

  struct Case {
    std::string_view name;
    std::string method;
    Json params;
    FrameworkErrorCode code;
    std::string_view message;
    std::optional<Json> details;
  };
  const auto malformed = FrameworkErrorCode::ProtoMalformedMessage;
  // Null params and params given as an array are refused as malformed, the same as a name of the
  // wrong type. The checks are case-sensitive: "Search" is unknown although "search" is a tool,
  // and "search" is not a worker. An empty model id is well formed and fails only as not found.
  const std::vector<Case> cases = {
      {"ToolNameNumber", "registry.describe_tool", Json{{"name", 42}}, malformed,
       "registry.describe_tool requires a 'name' string", std::nullopt},
      {"ToolParamsNull", "registry.describe_tool", Json(nullptr), malformed,
       "registry.describe_tool requires a 'name' string", std::nullopt},
      {"ToolNameInAnArray", "registry.describe_tool", Json::array({Json{{"name", "search"}}}), malformed,
       "registry.describe_tool requires a 'name' string", std::nullopt},
      {"ToolUnknown", "registry.describe_tool", Json{{"name", "Search"}}, FrameworkErrorCode::RegistryNotFound,
       "Tool 'Search' is not registered", Json{{"tool", "Search"}}},
      {"WorkerMissing", "registry.describe_worker", Json::object(), malformed,
       "registry.describe_worker requires a 'name' string", std::nullopt},
      {"WorkerUnknown", "registry.describe_worker", Json{{"name", "search"}}, FrameworkErrorCode::RegistryNotFound,
       "Worker 'search' is not registered", Json{{"worker", "search"}}},
      {"TeamMissing", "registry.check_team_health", Json{{"name", "crew"}}, malformed,
       "registry.check_team_health requires a 'team' name", std::nullopt},
      {"TeamUnknown", "registry.check_team_health", Json{{"team", "crew"}}, FrameworkErrorCode::RegistryNotFound,
       "Team 'crew' is not registered", Json{{"team", "crew"}}},
      {"ModelIdNull", "provider.get_model", Json{{"id", nullptr}}, malformed,
       "provider.get_model requires an 'id' string", std::nullopt},
      {"ModelUnknown", "provider.get_model", Json{{"id", ""}}, FrameworkErrorCode::ProviderModelNotFound,
       "Model '' is not registered", Json{{"id", ""}}},
      {"VisualizedTeamMissing", "registry.team_visualize", Json{{"team", 3}}, malformed,
       "registry.team_visualize requires a 'team' name", std::nullopt},
      {"VisualizedTeamUnknown", "registry.team_visualize", Json{{"team", "crew"}}, FrameworkErrorCode::RegistryNotFound,
       "Team 'crew' is not registered", Json{{"team", "crew"}}},
      {"NoSuchMethod", "registry.forget_everything", Json::object(), FrameworkErrorCode::ProtoUnknownType,
       "Unknown RPC method: registry.forget_everything", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const MethodResult result = call(c.method, c.params);
    // If a call unexpectedly succeeds, its answer is printed with the failure.
    ASSERT_FALSE(result.has_value()) << agent_proto::json::dump(*result);
    EXPECT_EQ(result.error().code, c.code);
    EXPECT_EQ(result.error().message, c.message);
    EXPECT_EQ(result.error().details, c.details);
    // No refusal here can be cured by retrying, so each must report retryable false.
    EXPECT_FALSE(result.error().retryable);
  }
}

// No server is built because the built-in table stands alone. Since find returns this very entry
// for every name, no two entries share a name.
TEST_F(BuiltinMethodsTest, EveryServedMethodCarriesItsScope) {
  const MethodTable& table = builtin_method_table();
  EXPECT_FALSE(table.entries().empty());
  for (const MethodTable::Entry& entry : table.entries()) {
    SCOPED_TRACE(std::string(entry.name));
    EXPECT_EQ(entry.scope, method_scope(entry.name));
    EXPECT_EQ(table.find(entry.name), &entry);
  }
}

}  // namespace
}  // namespace agent_runtime::server
