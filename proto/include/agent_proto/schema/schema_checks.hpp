#pragma once

// The JSON Schema checks the rest of the system shares: checking a declared schema, validating
// a value into violation records, and reading the few keywords that graph validation and input
// assembly need ("properties", "items", "required", "$defs"/"definitions"). All are pure
// functions on JSON values: they keep no state, change none of their arguments and may run on
// any thread at the same time.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent_proto/error/framework_error.hpp"
#include "agent_proto/error/validation_error.hpp"
#include "agent_proto/json/json.hpp"
#include "agent_proto/schema/validator.hpp"

namespace agent_proto::schema {

// The error of a schema that does not compile: REGISTRY_INVALID_SCHEMA "Invalid JSON Schema: {}"
// with the validator's description; no details, not retryable.
[[nodiscard]] FrameworkError invalid_schema_error(std::string_view description);

// Checks a declared schema. Success when it compiles and, when its top-level "required" is a
// non-empty array and its "properties" an object, every text in "required" (others are passed
// over) is a key of "properties". Errors (REGISTRY_INVALID_SCHEMA, not retryable, no details):
// "Invalid JSON Schema: {}" when it does not compile; "Required field '{}' is not defined in
// properties" for the first required name missing from "properties". Nested "required" lists
// are not compared with their own "properties".
[[nodiscard]] std::expected<void, FrameworkError> validate_schema(const Json& schema);

// `validate_schema` keeping what it compiled: the validator of a declared schema that passes the
// same checks, or the same error. For declarations compiled once and used at every call.
[[nodiscard]] std::expected<Validator, FrameworkError> compile_declared_schema(const Json& schema);

// Every violation of `instance` under `schema`, in the validator's order (empty when valid):
// path (JSON Pointer into the instance), constraint (the rule and its parameters), expected
// (the constraint as a JSON string), actual (the value at path) and message. Error: "Invalid
// JSON Schema: {}" (REGISTRY_INVALID_SCHEMA) when the schema does not compile. The second form
// takes the schema's compile outcome, made earlier: the same result without a compile.
[[nodiscard]] std::expected<std::vector<ValidationError>, FrameworkError> validate_value(const Json& instance,
                                                                                       const Json& schema);
[[nodiscard]] std::expected<std::vector<ValidationError>, FrameworkError> validate_value(const Json& instance,
                                                                                       const CompiledSchema& compiled);

// True when the schema's "required" is an array holding a text equal, byte for byte, to
// `field`; false otherwise (also when "required" is missing or not an array).
[[nodiscard]] bool field_is_required(const Json& schema, std::string_view field);

// `sub_schema` made standalone for validation on its own: the parent's definitions ("$defs",
// else "definitions") are added under "$defs", unless the sub-schema has a "$defs" of its own
// (kept unchanged, not merged); a sub-schema that is not an object is first wrapped as
// {"allOf": [sub-schema]}. When the definitions came from "definitions", they are also added
// under "definitions" (unless present) so that references written "#/definitions/..." still
// resolve. A parent without definitions gives a copy of the sub-schema. In every case an
// object result without "$schema" gets the parent's "$schema", so that the sub-schema keeps its
// draft. Cannot fail.
[[nodiscard]] Json attach_parent_defs(const Json& parent, const Json& sub_schema);

// A copy of the sub-schema that describes the field at `segments`: each segment steps into
// the current schema's "properties" entry of that name; failing that, a segment that is
// exactly "*" or begins with "[" steps into "items". None when a step finds nothing (an empty
// segment included). No segments give a copy of the whole schema. Cannot fail.
[[nodiscard]] std::optional<Json> resolve_field_schema(const Json& schema, std::span<const std::string> segments);

// The top-level field a violation path concerns: the text after the leading "/"s up to the next
// "/". None when nothing follows the leading "/"s. RFC 6901 escapes are not decoded.
[[nodiscard]] std::optional<std::string> top_field_from_path(std::string_view path);

}  // namespace agent_proto::schema
