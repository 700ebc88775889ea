/*
 * Builds the JSON Schema of the submit-DAG tool's arguments and the tool spec that carries it. The
 * rule of workers OR target appears only in the description texts; neither property is required,
 * and no schema keyword ties them together.
 */
#include "agent_runtime/orchestrator/submit_dag_tool.hpp"

#include <string>

namespace agent_runtime::orchestrator {

using agent_proto::Json;

Json submit_dag_parameters() {
  Json workers{{"type", "array"},
               {"items", Json{{"type", "string"}}},
               {"minItems", 1},
               {"description",
                "Registered worker names. Set EITHER this OR `target`, never both. Leave unset when picking a "
                "`target`."}};
  Json target{{"type", "string"},
              {"minLength", 1},
              {"description",
               "A single registered worker or team name. Set EITHER this OR `workers`, never both. Leave unset when "
               "listing `workers`."}};
  // Having no "type" lets any JSON value through.
  Json input{{"description", "Payload fed into the DAG. Object, string, number, array, or null."}};
  Json option_properties{{"binding_overrides", Json{{"type", "object"}}},
                         {"node_overrides", Json{{"type", "object"}}},
                         {"loop_configs", Json{{"type", "array"}, {"items", Json{{"type", "object"}}}}},
                         {"skip_policies", Json{{"type", "object"}}},
                         {"dag_timeout_ms", Json{{"type", "integer"}, {"minimum", 0}}},
                         {"max_parallel", Json{{"type", "integer"}, {"minimum", 1}}}};
  Json options{{"type", "object"}, {"properties", std::move(option_properties)}};
  Json properties{{"workers", std::move(workers)},
                  {"target", std::move(target)},
                  {"input", std::move(input)},
                  {"options", std::move(options)}};
  return Json{{"type", "object"}, {"properties", std::move(properties)}};
}

// The schema is rebuilt on every call rather than cached.
agent_providers::ToolSpec submit_dag_tool_spec() {
  return agent_providers::ToolSpec{std::string(kSubmitDagToolName), std::string(kSubmitDagDescription),
                                   submit_dag_parameters()};
}

}  // namespace agent_runtime::orchestrator
