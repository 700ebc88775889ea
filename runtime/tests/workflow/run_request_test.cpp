// The readers of a workflow run request: its source, its orchestrator and its options.

#include "agent_runtime/workflow/run_request.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "agent_proto/json/text_reader.hpp"
#include "support/sources.hpp"

namespace agent_runtime::workflow {
namespace {

using agent_proto::FrameworkErrorCode;
using agent_proto::Json;
using agent_proto::test_support::parsed;

// Each case parses its params with the label "workflow.run" and expects either a source or an
// exact error. Non-string entries of "workers" are dropped before the emptiness check, so
// [1,null,{}] fails like [] while an empty string survives. A null "workers" or "target" counts as
// absent, so only two non-null keys are refused as "Both". Params that are not an object get the
// "Neither" message.
TEST(RunRequestTest, ReadsTheSubmissionSource) {
  struct Case {
    std::string_view name;
    std::string params;
    // Set for the cases that must parse; empty for those that must fail with `error`.
    std::optional<SubmissionSource> source;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"Workers", R"({"workers":["a","b"]})", WorkerList{{"a", "b"}}, ""},
      {"NonTextWorkersSkipped", R"({"workers":[1,"a",true,"b"]})", WorkerList{{"a", "b"}}, ""},
      {"EmptyTextWorkerKept", R"({"workers":["",1]})", WorkerList{{""}}, ""},
      {"Target", R"({"target":"t"})", Target{"t"}, ""},
      {"NullWorkersBesideATarget", R"({"workers":null,"target":"t"})", Target{"t"}, ""},
      {"NullTargetBesideWorkers", R"({"workers":["a"],"target":null})", WorkerList{{"a"}}, ""},
      {"Both", R"({"workers":["a"],"target":"t"})", std::nullopt,
       "workflow.run accepts either 'workers' OR 'target', not both. Pick the ad-hoc legacy path (workers) or the "
       "permissive closure-based path (target)."},
      {"Neither", R"({"input":{}})", std::nullopt,
       "workflow.run requires either a 'workers' array of registered worker names or a 'target' name that the runtime "
       "resolves as a worker or team."},
      {"ParamsNotAnObject", R"([1,2])", std::nullopt,
       "workflow.run requires either a 'workers' array of registered worker names or a 'target' name that the runtime "
       "resolves as a worker or team."},
      {"EmptyTarget", R"({"target":""})", std::nullopt, "workflow.run 'target' must be a non-empty string"},
      {"NumericTarget", R"({"target":5})", std::nullopt, "workflow.run 'target' must be a non-empty string"},
      {"WorkersNotAnArray", R"({"workers":"a"})", std::nullopt, "workflow.run 'workers' must be an array of strings"},
      {"EmptyWorkers", R"({"workers":[]})", std::nullopt, "workflow.run 'workers' array must not be empty"},
      {"WorkersWithoutText", R"({"workers":[1,null,{}]})", std::nullopt,
       "workflow.run 'workers' array must not be empty"},
  };
  for (const auto& c : cases) {
    // Names the failing case in gtest output, since all cases share one assertion site.
    SCOPED_TRACE(c.name);
    const auto source = parse_submission_source(parsed(c.params), "workflow.run");
    if (c.source) {
      // On an unexpected failure, the streamed error text shows which rule refused the params.
      ASSERT_TRUE(source.has_value()) << source.error().text();
      EXPECT_EQ(*source, *c.source);
    } else {
      // Every refusal here is a malformed-message error with no details and is not retryable; only
      // the message differs between cases.
      ASSERT_FALSE(source.has_value());
      EXPECT_EQ(source.error().code, FrameworkErrorCode::ProtoMalformedMessage);
      EXPECT_EQ(source.error().message, c.error);
      EXPECT_FALSE(source.error().details.has_value());
      EXPECT_FALSE(source.error().retryable);
    }
  }
}

// The label argument, not a fixed name, is the first word of each message: with "submit_dag" the
// empty-workers message begins "submit_dag" instead of "workflow.run".
TEST(RunRequestTest, TheLabelBeginsEveryMessage) {
  const auto source = parse_submission_source(parsed(R"({"workers":[]})"), "submit_dag");
  ASSERT_FALSE(source.has_value());
  EXPECT_EQ(source.error().message, "submit_dag 'workers' array must not be empty");
}

// Absent, null and empty-string orchestrators all read as a default OrchestratorName, meaning no
// selection; any non-string value is refused with one fixed message.
TEST(RunRequestTest, ReadsTheOrchestratorSelection) {
  struct Case {
    std::string_view name;
    std::string params;
    // Empty marks a case that must be refused.
    std::optional<OrchestratorName> selection;
  };
  const std::vector<Case> cases = {
      {"Absent", R"({})", OrchestratorName{}},
      {"Null", R"({"orchestrator":null})", OrchestratorName{}},
      {"Empty", R"({"orchestrator":""})", OrchestratorName{}},
      {"Named", R"({"orchestrator":"planner"})", OrchestratorName{"planner"}},
      {"Number", R"({"orchestrator":3})", std::nullopt},
      {"Object", R"({"orchestrator":{}})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto selection = parse_orchestrator_selection(parsed(c.params), "workflow.run");
    if (c.selection) {
      ASSERT_TRUE(selection.has_value());
      EXPECT_EQ(*selection, *c.selection);
    } else {
      ASSERT_FALSE(selection.has_value());
      EXPECT_EQ(selection.error().code, FrameworkErrorCode::ProtoMalformedMessage);
      EXPECT_EQ(selection.error().message,
                "workflow.run 'orchestrator' must be a string (the name of a registered orchestrator) or omitted");
    }
  }
}

// Limits never make parsing fail: a non-object "options" and negative, fractional, textual or null
// limits all leave the field unset. The timeout takes the full unsigned 64-bit range, since
// 18446744073709551615 is 2^64-1. A max_parallel too large for 32 bits keeps its low bits:
// 4294967297 is 2^32+1, which becomes 1. Zero is kept here and is refused only when a run starts,
// as the stream tests show.
TEST(RunRequestTest, ReadsTheLimitsOfTheOptions) {
  struct Case {
    std::string_view name;
    std::string params;
    std::optional<std::uint64_t> dag_timeout_ms;
    std::optional<std::uint32_t> max_parallel;
  };
  const std::vector<Case> cases = {
      {"NoOptions", R"({})", std::nullopt, std::nullopt},
      {"NullOptions", R"({"options":null})", std::nullopt, std::nullopt},
      {"OptionsNotAnObject", R"({"options":"fast"})", std::nullopt, std::nullopt},
      {"Integers", R"({"options":{"dag_timeout_ms":1500,"max_parallel":2}})", 1500, 2},
      {"NegativeAndFractional", R"({"options":{"dag_timeout_ms":-5,"max_parallel":2.5}})", std::nullopt, std::nullopt},
      {"Texts", R"({"options":{"dag_timeout_ms":"10","max_parallel":"2"}})", std::nullopt, std::nullopt},
      {"LargestTimeout", R"({"options":{"dag_timeout_ms":18446744073709551615}})", 18446744073709551615ULL,
       std::nullopt},
      {"ParallelKeepsLow32Bits", R"({"options":{"max_parallel":4294967297}})", std::nullopt, 1},
      {"ParallelZero", R"({"options":{"max_parallel":0}})", std::nullopt, 0},
      {"NullLimits", R"({"options":{"dag_timeout_ms":null,"max_parallel":null}})", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto options = parse_dag_run_options(parsed(c.params));
    // ASSERT because every case must parse, and the dereferences below need a value.
    ASSERT_TRUE(options.has_value()) << options.error().text();
    EXPECT_EQ(options->dag_timeout_ms, c.dag_timeout_ms);
    EXPECT_EQ(options->max_parallel, c.max_parallel);
  }
}

// One object fills the four record kinds: binding overrides by node and field, per-node overrides,
// loop configs and skip policies. Each is read back through its typed accessor, so the text
// "coerce" must become ValidationPolicy::coerce and "skip_optional" must become
// SkipPolicy::skip_optional.
TEST(RunRequestTest, ReadsTheRecordsOfTheOptions) {
  const auto options = parse_dag_run_options(parsed(R"({"options":{
      "binding_overrides":{"b":{"x":"a.out"}},
      "node_overrides":{"a":{"timeout_ms":10,"validation_policies":{"x":"coerce"}}},
      "loop_configs":[{"between":["a","b"],"condition":"b.done == true","max_iterations":3}],
      "skip_policies":{"a":"skip_optional"}}})"));
  ASSERT_TRUE(options.has_value()) << options.error().text();
  ASSERT_EQ(options->binding_overrides.count("b"), 1U);
  EXPECT_EQ(*options->binding_overrides.at("b").at("x").text(), "a.out");
  EXPECT_EQ(options->node_overrides.at("a").timeout_ms, 10U);
  // validation_policies is optional inside a node override, so it is dereferenced before "x" is
  // looked up.
  EXPECT_EQ(options->node_overrides.at("a").validation_policies->at("x"), agent_proto::ValidationPolicy::coerce);
  ASSERT_EQ(options->loop_configs.size(), 1U);
  EXPECT_EQ(options->loop_configs.front().between, (std::pair<std::string, std::string>{"a", "b"}));
  EXPECT_EQ(options->skip_policies.at("a"), agent_proto::SkipPolicy::skip_optional);

  // A null for any record key reads as an empty container rather than an error.
  const auto nulls = parse_dag_run_options(
      parsed(R"({"options":{"binding_overrides":null,"node_overrides":null,"loop_configs":null,"skip_policies":null}})"));
  ASSERT_TRUE(nulls.has_value());
  EXPECT_TRUE(nulls->binding_overrides.empty());
  EXPECT_TRUE(nulls->node_overrides.empty());
  EXPECT_TRUE(nulls->loop_configs.empty());
  EXPECT_TRUE(nulls->skip_policies.empty());
}

// A record key that fails to read makes the whole options parse fail with a malformed-message
// error. Its text is "options.<key>: " followed by a non-empty reason from the inner reader.
TEST(RunRequestTest, AnUnreadableOptionNamesItsKey) {
  struct Case {
    std::string_view name;
    std::string options;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {"BindingOverridesNotAMap", R"({"binding_overrides":[1]})", "options.binding_overrides: "},
      {"BindingThatIsNoBinding", R"({"binding_overrides":{"b":{"x":5}}})", "options.binding_overrides: "},
      {"NodeOverridesBadField", R"({"node_overrides":{"a":{"timeout_ms":"soon"}}})", "options.node_overrides: "},
      {"LoopConfigsNotAnArray", R"({"loop_configs":{}})", "options.loop_configs: "},
      {"SkipPolicyUnknown", R"({"skip_policies":{"a":"never"}})", "options.skip_policies: "},
      // The first failing key ends the read: node overrides are read before loops.
      {"FirstFailureWins", R"({"loop_configs":{},"node_overrides":5})", "options.node_overrides: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case supplies only the inner options object, which is wrapped here as the value of
    // "options".
    const auto options = parse_dag_run_options(parsed(R"({"options":)" + c.options + "}"));
    ASSERT_FALSE(options.has_value());
    EXPECT_EQ(options.error().code, FrameworkErrorCode::ProtoMalformedMessage);
    EXPECT_EQ(options.error().message.substr(0, c.prefix.size()), c.prefix) << options.error().message;
    // Checks that a reason follows the prefix, not just the key name.
    EXPECT_GT(options.error().message.size(), c.prefix.size());
  }
  // For a binding given as a number, the inner reason is checked in full.
  const auto binding = parse_dag_run_options(parsed(R"({"options":{"binding_overrides":{"b":{"x":5}}}})"));
  ASSERT_FALSE(binding.has_value());
  EXPECT_EQ(binding.error().message,
            "options.binding_overrides: data did not match any variant of untagged enum Binding");
}

}  // namespace
}  // namespace agent_runtime::workflow
