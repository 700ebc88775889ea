/*
 * Wraps schema compilation and validation in registry errors and adds helpers that read a schema's
 * top-level "required", "properties", definitions and "$schema". Every compile failure becomes
 * FrameworkErrorCode::RegistryInvalidSchema, with "Invalid JSON Schema: " before the compiler's
 * message. compile_declared_schema additionally requires every name in the top-level "required" to
 * be declared in "properties". The other helpers locate field sub-schemas by path segments and
 * name the top-level field of a violation path.
 */
#include "agent_proto/schema/schema_checks.hpp"

#include <utility>

#include "agent_proto/schema/validator.hpp"
#include "schema_keyword.hpp"

namespace agent_proto::schema {
using detail::keyword_of;

FrameworkError invalid_schema_error(std::string_view description) {
  return FrameworkError(FrameworkErrorCode::RegistryInvalidSchema, "Invalid JSON Schema: " + std::string(description));
}

std::expected<void, FrameworkError> validate_schema(const Json& schema) {
  auto compiled = compile_declared_schema(schema);
  if (!compiled) return std::unexpected(std::move(compiled).error());
  return {};
}

std::expected<Validator, FrameworkError> compile_declared_schema(const Json& schema) {
  auto compiled = Validator::compile(schema);
  if (!compiled) return std::unexpected(invalid_schema_error(compiled.error()));
  const Json* required = keyword_of(schema, "required");
  const Json* properties = keyword_of(schema, "properties");
  // The extra check runs only when both keywords are present and well formed and "required" is
  // non-empty. Otherwise the compiled validator is returned unchecked.
  if (required == nullptr || !required->is_array() || required->empty() || properties == nullptr ||
      !properties->is_object()) {
    return std::move(*compiled);
  }
  for (const auto& name : *required) {
    if (!name.is_string()) continue;
    const auto& text = name.get_ref<const std::string&>();
    // Non-string names were skipped above, and the first undeclared name is reported. For example,
    // required ["a","b"] with properties {"a":{}} fails with "Required field 'b' is not defined in
    // properties".
    if (!properties->contains(text)) {
      return std::unexpected(FrameworkError(FrameworkErrorCode::RegistryInvalidSchema,
                                            "Required field '" + text + "' is not defined in properties"));
    }
  }
  return std::move(*compiled);
}

std::expected<std::vector<ValidationError>, FrameworkError> validate_value(const Json& instance, const Json& schema) {
  auto compiled = Validator::compile(schema);
  if (!compiled) return std::unexpected(invalid_schema_error(compiled.error()));
  return compiled->validate(instance);
}

std::expected<std::vector<ValidationError>, FrameworkError> validate_value(const Json& instance,
                                                                         const CompiledSchema& compiled) {
  // The compiled overload reports the compile error that was stored when the schema was compiled.
  if (!compiled) return std::unexpected(invalid_schema_error(compiled.error()));
  return compiled->validate(instance);
}

bool field_is_required(const Json& schema, std::string_view field) {
  const Json* required = keyword_of(schema, "required");
  // Only the schema's own top-level "required" is read. A missing or non-array value means no
  // field is required.
  if (required == nullptr || !required->is_array()) return false;
  for (const auto& name : *required) {
    if (name.is_string() && name.get_ref<const std::string&>() == field) return true;
  }
  return false;
}

Json attach_parent_defs(const Json& parent, const Json& sub_schema) {
  const Json* definitions = keyword_of(parent, "$defs");
  // The flag is true whenever "$defs" is absent, even when "definitions" is absent as well. In
  // that case nothing is attached, because definitions stays null.
  const bool from_definitions = definitions == nullptr;
  if (from_definitions) definitions = keyword_of(parent, "definitions");
  Json result = sub_schema;
  if (definitions != nullptr) {
    // A non-object sub-schema, such as true, cannot carry "$defs", so it is wrapped: true becomes
    // {"allOf":[true], "$defs":…}. This happens only when there are definitions to attach.
    if (!result.is_object()) result = Json{{"allOf", Json::array({sub_schema})}};
    // A sub-schema that has its own "$defs" keeps them. Then neither "$defs" nor "definitions" is
    // added.
    if (!result.contains("$defs")) {
      result["$defs"] = *definitions;
      // References inside the sub-schema name the definitions where the parent keeps them.
      if (from_definitions && !result.contains("definitions")) result["definitions"] = *definitions;
    }
  }
  // The sub-schema's keywords mean what the parent's draft says they mean.
  const Json* dialect = keyword_of(parent, "$schema");
  if (dialect != nullptr && result.is_object() && !result.contains("$schema")) result["$schema"] = *dialect;
  return result;
}

std::optional<Json> resolve_field_schema(const Json& schema, std::span<const std::string> segments) {
  const Json* current = &schema;
  for (const auto& segment : segments) {
    const Json* properties = keyword_of(*current, "properties");
    // A declared property wins over the wildcard. A property literally named "*" is therefore
    // taken from "properties" before "items" is tried.
    if (const Json* property = properties == nullptr ? nullptr : keyword_of(*properties, segment)) {
      current = property;
      continue;
    }
    // Any segment written as "*" or starting with "[" steps into "items". For example, ["tags",
    // "*"] gives properties.tags.items.
    if (segment == "*" || segment.starts_with('[')) {
      const Json* items = keyword_of(*current, "items");
      if (items == nullptr) return std::nullopt;
      current = items;
      continue;
    }
    return std::nullopt;
  }
  return *current;
}

std::optional<std::string> top_field_from_path(std::string_view path) {
  // Leading slashes are skipped. For example, "/a/b" gives "a", while "" and "/" give none.
  const auto start = path.find_first_not_of('/');
  if (start == std::string_view::npos) return std::nullopt;
  const auto rest = path.substr(start);
  return std::string(rest.substr(0, rest.find('/')));
}

}  // namespace agent_proto::schema
