// A layout compiles the schemas its nodes' checks use once, when its first run works out its
// plans, taking the schemas its declarations were compiled with as they are; every later run and
// every attempt uses what it compiled. A layout with a large schema is worked out on the
// preparation pool of its first run.

#include "agent_dag/execution/run_layout.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "agent_async/blocking_pool.hpp"
#include "agent_proto/encoding/codec.hpp"
#include "agent_proto/schema/declared_schemas.hpp"
#include "agent_proto/schema/validator.hpp"
#include "support/json_text.hpp"
#include "support/run_harness.hpp"

namespace agent_dag::execution {
namespace {

using agent_proto::DagStatus;
using agent_proto::FrameworkErrorCode;
using agent_proto::Json;
using agent_proto::schema::compile_count;
using test_support::graph_with;
using test_support::node;
using test_support::read_json;
using test_support::RunSetup;
using test_support::WorkerStep;

// a ({"x": 1}) into r, whose field "m" merges a's output (a computed binding, so mapping
// validation checks it) and whose first call fails with a retryable error. Both nodes check their
// input and output against schemas that accept only objects.
graph::DagGraph checked_pair() {
  auto a = node("a");
  a.input_schema = read_json(R"({"type":"object"})");
  a.output_schema = read_json(R"({"type":"object","properties":{"x":{"type":"integer"}}})");
  auto r = node("r");
  r.bindings.emplace("m", *agent_proto::encoding::from_json<agent_proto::Binding>(read_json(
                              R"({"type":"merge","sources":[{"type":"field_ref","agent":"a","field_path":[]}]})")));
  r.input_schema = read_json(R"({"type":"object","properties":{"m":{"type":"object"}}})");
  r.output_schema = read_json(R"({"type":"object"})");
  r.retry.max_attempts = 3;
  return graph_with({std::move(a), std::move(r)}, {{"a", "r"}});
}

// The schemas of the nodes of `graph` compiled as a registry compiles declarations.
DeclaredSchemaMap declared_schemas_of(const graph::DagGraph& graph) {
  DeclaredSchemaMap declared;
  for (const auto& stored : graph.nodes()) {
    auto compiled = agent_proto::schema::compile_declared_schemas(stored.info.input_schema, stored.info.output_schema);
    EXPECT_TRUE(compiled.has_value());
    if (compiled) declared.emplace(stored.info.name, std::move(*compiled));
  }
  return declared;
}

RunSetup run_of(std::shared_ptr<const RunLayout> layout) {
  RunSetup setup;
  setup.layout = std::move(layout);
  setup.workers["a"] = test_support::returns_json(R"({"x":1})");
  setup.workers["r"] = {WorkerStep{WorkerStep::Error{test_support::retryable_error("again")}},
                        WorkerStep{WorkerStep::Echo{}}};
  return setup;
}

TEST(RunLayoutTest, RunsCompileTheLayoutsSchemasOnce) {
  struct Case {
    std::string_view name;
    bool declared;
    // Schemas compiled by each of three runs in turn.
    std::vector<std::uint64_t> compiles;
  };
  const std::vector<Case> cases = {
      // The input and output schemas of both nodes, and r's field "m" made standalone.
      {"SchemasOfTheGraph", false, {5, 0, 0}},
      // Only the standalone field schema: the declared ones are taken as compiled.
      {"DeclaredSchemas", true, {1, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    graph::DagGraph graph = checked_pair();
    DeclaredSchemaMap declared = c.declared ? declared_schemas_of(graph) : DeclaredSchemaMap{};
    const auto layout = std::make_shared<const RunLayout>(std::move(graph), std::move(declared));
    std::vector<std::uint64_t> compiles;
    for (int run = 0; run < 3; ++run) {
      const std::uint64_t before = compile_count();
      const auto out = test_support::run_workflow(run_of(layout));
      compiles.push_back(compile_count() - before);
      ASSERT_TRUE(out.finished);
      ASSERT_TRUE(out.result.has_value());
      EXPECT_EQ(out.result->status, DagStatus::completed);
      EXPECT_EQ(out.result->node_attempt_counts.at("r"), 2U);
    }
    EXPECT_EQ(compiles, c.compiles);
  }
}

// The same input, checked with the declared schemas and with schemas the layout compiles, fails
// with the same error.
TEST(RunLayoutTest, DeclaredSchemasCheckAsTheirSchemasDo) {
  std::vector<agent_proto::FrameworkError> errors;
  for (const bool declared : {false, true}) {
    SCOPED_TRACE(declared);
    auto a = node("a");
    auto r = node("r", {{"x", "a.x"}});
    r.input_schema = read_json(R"({"type":"object","properties":{"x":{"type":"integer"}},"required":["x"]})");
    graph::DagGraph graph = graph_with({std::move(a), std::move(r)}, {{"a", "r"}});
    DeclaredSchemaMap schemas = declared ? declared_schemas_of(graph) : DeclaredSchemaMap{};
    RunSetup setup;
    setup.layout = std::make_shared<const RunLayout>(std::move(graph), std::move(schemas));
    setup.workers["a"] = test_support::returns_json(R"({"x":"seven"})");
    setup.workers["r"] = test_support::echoes();
    const auto out = test_support::run_workflow(std::move(setup));
    ASSERT_TRUE(out.result.has_value());
    ASSERT_EQ(out.result->node_errors.count("r"), 1U);
    errors.push_back(out.result->node_errors.at("r"));
    EXPECT_EQ(errors.back().code, FrameworkErrorCode::WorkerInputValidationFailed);
    EXPECT_EQ(errors.back().message, "Validation failed for worker 'r' at input");
  }
  EXPECT_EQ(errors.front(), errors.back());
}

// An object schema holding `values` JSON values, itself included.
Json schema_of_values(std::size_t values) {
  Json properties = Json::object();
  for (std::size_t i = 0; i + 2 < values; ++i) properties["p" + std::to_string(i)] = Json::object();
  return Json{{"properties", std::move(properties)}};
}

TEST(RunLayoutTest, ALayoutWithALargeSchemaIsCostlyUntilItIsWorkedOut) {
  // With the graph's three other schemas ({}, one value each), the schemas at the bound together.
  const Json small = schema_of_values(agent_proto::schema::kCostlySchemaValues - 3);
  const Json large = schema_of_values(agent_proto::schema::kCostlySchemaValues + 1);
  const Json half = schema_of_values(agent_proto::schema::kCostlySchemaValues / 2);
  const Json pattern = read_json(R"({"properties":{"p0":{"pattern":"\\p{L}{54}"}}})");
  struct Case {
    std::string_view name;
    Json input_schema;
    // Whether the node reads another node's output (one binding, one edge).
    bool wired;
    bool declared;
    bool costly;
    // Node a's input schema.
    Json a_schema;
  };
  const std::vector<Case> cases = {
      {"SmallSchema", small, true, false, false, Json::object()},
      {"LargeSchema", large, false, false, true, Json::object()},
      {"LargeDeclaredSchemaOfALoneNode", large, false, true, false, Json::object()},
      {"LargeDeclaredSchemaOfAWiredNode", large, true, true, true, Json::object()},
      // The costs of the nodes add up.
      {"TwoSchemasBelowTheBound", half, true, false, true, half},
      // A pattern's compile time does not follow its length.
      {"PatternOfAWiredNode", pattern, true, true, true, Json::object()},
      {"DeclaredPatternOfALoneNode", pattern, false, true, false, Json::object()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = node("a");
    a.input_schema = c.a_schema;
    auto b = c.wired ? node("b", {{"p0", "a.v"}}) : node("b");
    b.input_schema = c.input_schema;
    graph::DagGraph graph =
        c.wired ? graph_with({std::move(a), std::move(b)}, {{"a", "b"}}) : graph_with({std::move(a), std::move(b)}, {});
    DeclaredSchemaMap declared = c.declared ? declared_schemas_of(graph) : DeclaredSchemaMap{};
    const RunLayout layout(std::move(graph), std::move(declared));
    EXPECT_EQ(layout.costly_to_prepare(), c.costly);
    layout.prepare();
    EXPECT_FALSE(layout.costly_to_prepare());
    EXPECT_TRUE(layout.plans().has_value());
  }
}

// The first run of a costly layout works it out on the run's preparation pool and runs as any
// other; the runs after it find it worked out.
TEST(RunLayoutTest, ACostlyLayoutIsWorkedOutOnThePreparationPool) {
  auto pool = std::make_shared<agent_async::BlockingPool>(1);
  auto a = node("a");
  a.input_schema = schema_of_values(agent_proto::schema::kCostlySchemaValues + 1);
  const auto layout = std::make_shared<const RunLayout>(graph_with({std::move(a)}, {}));
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    RunSetup setup;
    setup.layout = layout;
    setup.preparation_pool = pool;
    setup.input = read_json(R"({"p0":{}})");
    setup.workers["a"] = test_support::echoes();
    const auto out = test_support::run_workflow(std::move(setup));
    ASSERT_TRUE(out.finished);
    ASSERT_TRUE(out.result.has_value());
    EXPECT_EQ(out.result->status, DagStatus::completed);
    EXPECT_FALSE(layout->costly_to_prepare());
  }
}

}  // namespace
}  // namespace agent_dag::execution
