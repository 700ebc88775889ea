// Input assembly and validation of a node about to be dispatched, seen through whole runs, and
// the merge of a validated shape into the input.

#include "agent_dag/execution/input_shape.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "agent_proto/encoding/codec.hpp"
#include "support/json_text.hpp"
#include "support/run_harness.hpp"

namespace agent_dag::execution {
namespace {

using agent_proto::FrameworkErrorCode;
using agent_proto::Json;
using agent_proto::ResolvedValidationPolicy;
using agent_proto::ValidationPolicy;
using test_support::graph_with;
using test_support::node;
using test_support::read_json;
using test_support::returns_json;
using test_support::RunSetup;

// Decodes a binding written as JSON, for binding kinds such as merge and race that these tests
// give as objects rather than expression text.
agent_proto::Binding binding(std::string_view json_text) {
  return *agent_proto::encoding::from_json<agent_proto::Binding>(read_json(json_text));
}

// Runs producers a ({"x":1,"s":"7"}) and b ({"y":2}) into consumer r and returns r's result or error.
test_support::RunOutcome run_consumer(graph::DagNodeInfo r) {
  RunSetup setup;
  setup.graph = graph_with({node("a"), node("b"), std::move(r)}, {{"a", "r"}, {"b", "r"}});
  setup.input = read_json(R"({"top":"in"})");
  setup.workers["a"] = returns_json(R"({"x":1,"s":"7"})");
  setup.workers["b"] = returns_json(R"({"y":2})");
  setup.workers["r"] = test_support::echoes();
  return test_support::run_workflow(std::move(setup));
}

// The merge of a's and b's outputs gives {"x":1,"s":"7","y":2}, which lacks the required z. The
// failure is a mapping error on edge a → r, raised before r is dispatched.
TEST(InputValidationTest, AComputedBindingIsCheckedAgainstItsFieldSchema) {
  auto r = node("r");
  r.bindings.emplace("m", binding(R"({"type":"merge","sources":[{"type":"field_ref","agent":"a","field_path":[]},)"
                                  R"({"type":"field_ref","agent":"b","field_path":[]}]})"));
  r.input_schema = read_json(R"({"type":"object","properties":{"m":{"type":"object","required":["z"]}}})");
  const auto out = run_consumer(r);
  ASSERT_TRUE(out.result.has_value());
  const auto& error = out.result->node_errors.at("r");
  EXPECT_EQ(error.code, FrameworkErrorCode::BindingMappingValidationFailed);
  EXPECT_EQ(error.message, "Data mapping validation failed on edge a → r for field 'm'");
  EXPECT_EQ((*error.details)["source_node"], Json("a"));
  EXPECT_EQ((*error.details)["validation_point"], Json("mapping"));
  // Failed before dispatch: no call of r.
  EXPECT_EQ(out.calls.size(), 2U);
}

// a.x is 1, but the schema wants a string. A plain field reference fails through the input
// policies with WorkerInputValidationFailed, not with a mapping error.
TEST(InputValidationTest, AFieldReferenceIsCheckedByTheInputPolicies) {
  auto r = node("r", {{"v", "a.x"}});
  r.input_schema = read_json(R"({"type":"object","properties":{"v":{"type":"string"}}})");
  const auto out = run_consumer(r);
  ASSERT_TRUE(out.result.has_value());
  const auto& error = out.result->node_errors.at("r");
  EXPECT_EQ(error.code, FrameworkErrorCode::WorkerInputValidationFailed);
  EXPECT_EQ(error.message, "Validation failed for worker 'r' at input");
}

// Trace: v gets "7" from a.s and is coerced to 7, and drop gets the integer 2, which is not a
// string, so it is removed. top comes from the run input, so r echoes {"top":"in","v":7}.
TEST(InputValidationTest, InputPoliciesShapeTheInput) {
  auto r = node("r", {{"v", "a.s"}, {"drop", "b.y"}});
  r.input_schema =
      read_json(R"({"type":"object","properties":{"v":{"type":"integer"},"drop":{"type":"string"},"top":{}}})");
  r.validation_policies.emplace("v", ResolvedValidationPolicy{ValidationPolicy::coerce, "worker:r"});
  r.validation_policies.emplace("drop", ResolvedValidationPolicy{ValidationPolicy::drop_field, "worker:r"});
  const auto out = run_consumer(r);
  ASSERT_TRUE(out.result.has_value());
  EXPECT_TRUE(out.result->node_errors.empty());
  EXPECT_EQ(out.result->node_results.at("r"), read_json(R"({"top":"in","v":7})"));
}

// w is required and has the fail policy, yet no failure is reported. The race puts the winner in
// w, whose name is a or b depending on which finished first.
TEST(InputValidationTest, ARequiredRaceFieldIsNotReportedMissing) {
  auto r = node("r", {{"v", "a.x"}});
  r.bindings.emplace("w", binding(R"({"type":"race","agents":["a","b"]})"));
  r.input_schema = read_json(R"({"type":"object","properties":{"w":{"type":"object"},"v":{"type":"integer"}},)"
                             R"("required":["w","v"]})");
  r.validation_policies.emplace("w", ResolvedValidationPolicy{ValidationPolicy::fail, "worker:r"});
  const auto out = run_consumer(r);
  ASSERT_TRUE(out.result.has_value());
  EXPECT_TRUE(out.result->node_errors.empty());
  const Json& input = out.result->node_results.at("r");
  EXPECT_EQ(input["v"], Json(1));
  EXPECT_TRUE(input["w"]["name"] == Json("a") || input["w"]["name"] == Json("b"));
}

// v fails its string type, but the required race field w is not reported beside it, so exactly one
// failure is listed.
TEST(InputValidationTest, OtherFailuresAreReportedBesideARaceField) {
  auto r = node("r", {{"v", "a.x"}});
  r.bindings.emplace("w", binding(R"({"type":"race","agents":["a","b"]})"));
  r.input_schema = read_json(R"({"type":"object","properties":{"v":{"type":"string"}},"required":["w","v"]})");
  const auto out = run_consumer(r);
  ASSERT_TRUE(out.result.has_value());
  const auto& error = out.result->node_errors.at("r");
  EXPECT_EQ(error.code, FrameworkErrorCode::WorkerInputValidationFailed);
  ASSERT_EQ((*error.details)["failures"].size(), 1U);
  EXPECT_EQ((*error.details)["failures"][0]["field"], Json("v"));
}

// gone is skipped by its false condition and has no edge to r. Under skip_optional its binding g
// is left out and r runs with {"o":1}. Under skip_downstream the same missing output fails r's
// assembly.
TEST(InputValidationTest, SkipOptionalAssemblesLeniently) {
  struct Case {
    std::string_view name;
    agent_proto::SkipPolicy policy;
    bool runs;
  };
  const std::vector<Case> cases = {{"Lenient", agent_proto::SkipPolicy::skip_optional, true},
                                   {"Strict", agent_proto::SkipPolicy::skip_downstream, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunSetup setup;
    auto gone = node("gone");
    gone.condition = "false";
    auto r = node("r", {{"g", "gone.v"}, {"o", "ok.v"}});
    r.skip_policy = c.policy;
    setup.graph = graph_with({gone, node("ok"), r}, {{"ok", "r"}});
    setup.workers["ok"] = returns_json(R"({"v":1})");
    setup.workers["r"] = test_support::echoes();
    const auto out = test_support::run_workflow(std::move(setup));
    ASSERT_TRUE(out.result.has_value());
    if (c.runs) {
      EXPECT_EQ(out.result->node_results.at("r"), read_json(R"({"o":1})"));
    } else {
      EXPECT_EQ(out.result->node_errors.at("r").message, "Output from agent 'gone' not available");
      EXPECT_EQ(out.result->node_errors.at("r").code, FrameworkErrorCode::BindingMappingFailed);
    }
  }
}

// Fields missing from the shape leave the real input, and shape values replace or add fields.
// Excluded fields keep their real value. If either side is not an object, the real input is left
// unchanged.
TEST(InputShapeTest, MergesTheShapeIntoTheInputOutsideExcludedFields) {
  struct Case {
    std::string_view name;
    std::string_view real;
    std::string_view shape;
    std::set<std::string> excluded;
    std::string_view expected;
  };
  const std::vector<Case> cases = {
      {"DroppedFieldsLeave", R"({"a":1,"b":2})", R"({"a":1})", {}, R"({"a":1})"},
      {"ChangedValuesReplace", R"({"a":"1"})", R"({"a":1,"d":true})", {}, R"({"a":1,"d":true})"},
      {"ExcludedFieldsStay", R"({"r":{"name":"x"},"a":1})", R"({"a":2,"r":"ignored"})", {"r"},
       R"({"a":2,"r":{"name":"x"}})"},
      {"ShapeNotAnObject", R"({"a":1})", "[1]", {}, R"({"a":1})"},
      {"RealNotAnObject", "[1]", R"({"a":1})", {}, "[1]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json real = read_json(c.real);
    merge_shape_into_real(real, read_json(c.shape), c.excluded);
    EXPECT_EQ(real, read_json(c.expected));
  }
}

}  // namespace
}  // namespace agent_dag::execution
