/*
 * Compiles the input schema and then the output schema with compile_declared_schema and pairs the
 * results; the first error is returned as it is, so a failing input schema stops the output schema
 * from being compiled.
 */
#include "agent_proto/schema/declared_schemas.hpp"

#include <utility>

#include "agent_proto/schema/schema_checks.hpp"

namespace agent_proto::schema {

std::expected<DeclaredSchemas, FrameworkError> compile_declared_schemas(const Json& input_schema,
                                                                      const Json& output_schema) {
  auto input = compile_declared_schema(input_schema);
  if (!input) return std::unexpected(std::move(input).error());
  auto output = compile_declared_schema(output_schema);
  if (!output) return std::unexpected(std::move(output).error());
  return DeclaredSchemas{std::move(*input), std::move(*output)};
}

}  // namespace agent_proto::schema
