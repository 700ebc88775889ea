/*
 * Decides whether values that satisfy a source schema can be given where a target schema is
 * expected, reading both schemas as raw JSON and reporting the first incompatibility found.
 * check_type_compatibility starts compare at depth zero. compare checks the two "type" keywords
 * through compare_types, which descends into "items" of arrays and into the target's required
 * fields of objects, each step adding one to depth. When the types give no finding, compare checks
 * "enum" through compare_enums. Every function returns at its first finding, so at most one
 * incompatibility is reported, and an empty optional means none was found.
 */
#include "agent_proto/schema/type_compatibility.hpp"

#include <cstddef>
#include <string_view>

#include "agent_proto/binding/debug_form.hpp"
#include "agent_proto/json/exact_equal.hpp"
#include "agent_proto/json/text_writer.hpp"
#include "schema_keyword.hpp"

namespace agent_proto::schema {
namespace {

using detail::keyword_of;

// The "type" keyword when it is a text; a list of types counts as no type.
std::optional<std::string_view> type_of(const Json& schema) {
  const Json* type = keyword_of(schema, "type");
  // An absent, non-text or list-valued "type" yields no type, which makes compare skip the type
  // check for that pair and go straight to the enums.
  if (type == nullptr || !type->is_string()) return std::nullopt;
  return std::string_view(type->get_ref<const std::string&>());
}

std::optional<TypeIncompatibility> compare(const Json& source, const Json& target, std::size_t depth);

std::optional<TypeIncompatibility> compare_required_fields(const Json& source, const Json& target,
                                                           std::size_t depth) {
  const Json* required = keyword_of(target, "required");
  const Json* source_properties = keyword_of(source, "properties");
  const Json* target_properties = keyword_of(target, "properties");
  // Runs only when the target lists required names and both schemas have "properties" objects; in
  // any other case nothing at this level is reported.
  if (required == nullptr || !required->is_array() || source_properties == nullptr ||
      !source_properties->is_object() || target_properties == nullptr || !target_properties->is_object()) {
    return std::nullopt;
  }
  for (const auto& name_json : *required) {
    if (!name_json.is_string()) continue;
    const auto& name = name_json.get_ref<const std::string&>();
    const Json* source_field = keyword_of(*source_properties, name);
    // A required field counts as missing when the source does not declare it under "properties";
    // whether the source itself lists it as required is not looked at.
    if (source_field == nullptr) {
      return TypeIncompatibility{"field '" + name + "'", "field not present in source",
                                 "Target requires field '" + name + "' but source doesn't have it"};
    }
    // A required name without a target property schema has nothing to compare against, so only its
    // presence in the source is checked.
    if (const Json* target_field = keyword_of(*target_properties, name)) {
      if (auto finding = compare(*source_field, *target_field, depth + 1)) return finding;
    }
  }
  return std::nullopt;
}

std::optional<TypeIncompatibility> compare_types(const Json& source, const Json& target, std::string_view source_type,
                                                 std::string_view target_type, std::size_t depth) {
  if (source_type == target_type) {
    if (source_type == "array") {
      const Json* source_items = keyword_of(source, "items");
      const Json* target_items = keyword_of(target, "items");
      // Arrays are compared only when both sides give an "items"; a missing one on either side
      // means no finding from here.
      if (source_items != nullptr && target_items != nullptr) return compare(*source_items, *target_items, depth + 1);
    } else if (source_type == "object") {
      return compare_required_fields(source, target, depth);
    }
    return std::nullopt;
  }
  // Integer into number widens and passes, but number into integer is reported: for source
  // "number" and target "integer" the finding is {"integer", "number", narrowing message}, with
  // the target's type first and the source's second.
  if (source_type == "integer" && target_type == "number") return std::nullopt;
  if (source_type == "number" && target_type == "integer") {
    return TypeIncompatibility{std::string(target_type), std::string(source_type),
                               "Numeric narrowing: not every number is an integer"};
  }
  return TypeIncompatibility{std::string(target_type), std::string(source_type),
                             "Type mismatch: source is '" + std::string(source_type) + "', target expects '" +
                                 std::string(target_type) + "'"};
}

// "[", the members in debug form separated by ", ", "]".
std::string debug_list(const Json& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ", ";
    out += binding::debug_form(values[i]);
  }
  out += ']';
  return out;
}

std::optional<TypeIncompatibility> compare_enums(const Json& source, const Json& target) {
  const Json* source_enum = keyword_of(source, "enum");
  const Json* target_enum = keyword_of(target, "enum");
  if (source_enum == nullptr || target_enum == nullptr || !source_enum->is_array() || !target_enum->is_array()) {
    return std::nullopt;
  }
  // Each source member must be exactly equal to some target member, and exact_equal keeps 1 and
  // 1.0 apart, so source enum [1] against target enum [1.0] is a finding. For source ["a","b"] and
  // target ["a"], "b" is reported.
  for (const auto& member : *source_enum) {
    bool found = false;
    for (const auto& accepted : *target_enum) {
      if (json::exact_equal(member, accepted)) {
        found = true;
        break;
      }
    }
    if (found) continue;
    const std::string member_text = json::dump(member);
    const std::string target_list = debug_list(*target_enum);
    return TypeIncompatibility{"one of " + target_list, member_text,
                               "Source enum value " + member_text + " is not in target enum " + target_list};
  }
  return std::nullopt;
}

std::optional<TypeIncompatibility> compare(const Json& source, const Json& target, std::size_t depth) {
  // Beyond kMaxNesting levels the pair is treated as compatible, which bounds the recursion
  // through items and properties.
  if (depth > json::kMaxNesting) return std::nullopt;
  const auto source_type = type_of(source);
  const auto target_type = type_of(target);
  if (source_type && target_type) {
    // A type finding at this level comes before any enum comparison.
    if (auto finding = compare_types(source, target, *source_type, *target_type, depth)) return finding;
  }
  return compare_enums(source, target);
}

}  // namespace

std::optional<TypeIncompatibility> check_type_compatibility(const Json& source, const Json& target) {
  return compare(source, target, 0);
}

}  // namespace agent_proto::schema
