/*
 * Describes ToolDeclaration to the record codec and instantiates the codec in this file. name,
 * description, parameters and return_schema carry no mark. The seven fields after them, streaming
 * through sandbox, are all marked defaulted, and none is marked omit_if_empty.
 */
#include "agent_proto/capability/tool_declaration.hpp"

#include "agent_proto/encoding/record_impl.hpp"

namespace agent_proto {

template <>
struct encoding::Fields<ToolDeclaration> {
  static constexpr auto value = encoding::record("ToolDeclaration",
      encoding::field("name", &ToolDeclaration::name),
      encoding::field("description", &ToolDeclaration::description),
      encoding::field("parameters", &ToolDeclaration::parameters),
      encoding::field("return_schema", &ToolDeclaration::return_schema),
      encoding::field("streaming", &ToolDeclaration::streaming).defaulted(),
      encoding::field("steerable", &ToolDeclaration::steerable).defaulted(),
      encoding::field("latency_class", &ToolDeclaration::latency_class).defaulted(),
      encoding::field("cost_class", &ToolDeclaration::cost_class).defaulted(),
      encoding::field("idempotent", &ToolDeclaration::idempotent).defaulted(),
      encoding::field("requires_approval", &ToolDeclaration::requires_approval).defaulted(),
      encoding::field("sandbox", &ToolDeclaration::sandbox).defaulted());
};

// Follows the Fields specialisation it depends on; putting it first would place the specialisation
// after a use, which the language does not allow.
template struct encoding::RecordCodec<ToolDeclaration>;

}  // namespace agent_proto
