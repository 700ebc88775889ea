/*
 * Fixes the submit_dag tool's exact schema text and checks that submit_dag_tool_spec offers that
 * schema under the name "submit_dag" with kSubmitDagDescription.
 */
#include "agent_runtime/orchestrator/submit_dag_tool.hpp"

#include <gtest/gtest.h>

#include "agent_proto/json/exact_equal.hpp"
#include "agent_proto/json/text_writer.hpp"

namespace agent_runtime::orchestrator {
namespace {

TEST(SubmitDagToolTest, SchemaIsWrittenByteForByte) {
  // Keys in ascending byte order; the bounds are integers, so they carry no fraction.
  EXPECT_EQ(
      agent_proto::json::dump(submit_dag_parameters()),
      R"({"properties":{)"
      R"("input":{"description":"Payload fed into the DAG. Object, string, number, array, or null."},)"
      R"("options":{"properties":{)"
      R"("binding_overrides":{"type":"object"},)"
      R"("dag_timeout_ms":{"minimum":0,"type":"integer"},)"
      R"("loop_configs":{"items":{"type":"object"},"type":"array"},)"
      R"("max_parallel":{"minimum":1,"type":"integer"},)"
      R"("node_overrides":{"type":"object"},)"
      R"("skip_policies":{"type":"object"}},"type":"object"},)"
      R"("target":{"description":"A single registered worker or team name. Set EITHER this OR `workers`, never both. )"
      R"(Leave unset when listing `workers`.","minLength":1,"type":"string"},)"
      R"("workers":{"description":"Registered worker names. Set EITHER this OR `target`, never both. Leave unset )"
      R"(when picking a `target`.","items":{"type":"string"},"minItems":1,"type":"array"}},)"
      R"("type":"object"})");
}

TEST(SubmitDagToolTest, ToolSpecOffersTheSchemaUnderItsName) {
  // The spec's parameters must equal a freshly built submit_dag_parameters().
  const agent_providers::ToolSpec spec = submit_dag_tool_spec();
  EXPECT_EQ(spec.name, "submit_dag");
  EXPECT_EQ(spec.description, kSubmitDagDescription);
  EXPECT_TRUE(agent_proto::json::exact_equal(spec.parameters, submit_dag_parameters()));
}

}  // namespace
}  // namespace agent_runtime::orchestrator
