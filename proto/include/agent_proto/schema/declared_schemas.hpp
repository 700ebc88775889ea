#pragma once

// The compiled input and output schemas of one worker declaration, made once when the
// declaration is registered and used by every call and run of the worker, so that no call
// compiles or compares a schema. Copies share the compiled documents; any number of threads may
// use one at the same time. It does not keep the declaration itself.

#include <expected>

#include "agent_proto/error/framework_error.hpp"
#include "agent_proto/json/json.hpp"
#include "agent_proto/schema/validator.hpp"

namespace agent_proto::schema {

struct DeclaredSchemas {
  Validator input;
  Validator output;
};

// The declared schemas compiled, checked as `validate_schema` checks each: `input_schema` first,
// then `output_schema`. Errors: the first schema's `validate_schema` error (REGISTRY_INVALID_SCHEMA
// "Invalid JSON Schema: {}" or "Required field '{}' is not defined in properties"); the output
// schema is not compiled when the input schema fails. Pure; any thread; its cost grows with the
// schemas, so a caller on an I/O thread hands it to a pool.
[[nodiscard]] std::expected<DeclaredSchemas, FrameworkError> compile_declared_schemas(const Json& input_schema,
                                                                                    const Json& output_schema);

}  // namespace agent_proto::schema
