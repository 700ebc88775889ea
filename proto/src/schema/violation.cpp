/*
 * Builds the constraint and message texts for each kind of schema violation. Each builder quotes
 * values through quoted_value, which dumps compact JSON and shortens it. Most builders join the
 * keyword and its parameters through with_constraint into the form "keyword: parameters". Names
 * such as property names and patterns pass through quoted_text, so they appear as JSON strings
 * with quotes and escapes, the same way values do.
 */
#include "violation.hpp"

#include "agent_proto/json/text_writer.hpp"
#include "agent_proto/schema/validator.hpp"

namespace agent_proto::schema::detail {
namespace {

std::string quoted_text(std::string_view text) { return quoted_value(Json(std::string(text))); }

// plural(1, "item", "items") gives "1 item"; 0 and every other count take the plural word, as in
// "0 items".
std::string plural(std::uint64_t count, std::string_view one, std::string_view many) {
  return std::to_string(count) + " " + std::string(count == 1 ? one : many);
}

// For keyword "minLength" and parameters "3", the constraint reads "minLength: 3".
ViolationText with_constraint(std::string_view keyword, std::string parameters, std::string message) {
  return ViolationText{std::string(keyword) + ": " + std::move(parameters), std::move(message)};
}

}  // namespace

std::string quoted_value(const Json& value) {
  std::string text = json::dump(value);
  if (text.size() <= kMaxQuotedBytes) return text;
  std::size_t cut = kMaxQuotedBytes;
  // Back up to the first byte of a character.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  text += "...";
  return text;
}

ViolationText false_schema_violation(const Json& instance) {
  // A false schema has no parameters, so the constraint is just "false schema".
  return ViolationText{"false schema", "False schema does not allow " + quoted_value(instance)};
}

ViolationText type_violation(const Json& instance, const Json& type) {
  std::string expected;
  // A list of types yields the constraint type: ["string","null"] and a message ending is not of
  // types "string", "null"; a single type uses "is not of type" instead.
  if (type.is_array()) {
    for (const auto& name : type) {
      if (!expected.empty()) expected += ", ";
      expected += quoted_value(name);
    }
    return with_constraint("type", quoted_value(type), quoted_value(instance) + " is not of types " + expected);
  }
  return with_constraint("type", quoted_value(type), quoted_value(instance) + " is not of type " + quoted_value(type));
}

ViolationText enum_violation(const Json& instance, const Json& values) {
  return with_constraint("enum", quoted_value(values),
                         quoted_value(instance) + " is not one of " + quoted_value(values));
}

ViolationText const_violation(const Json& instance, const Json& value) {
  return with_constraint("const", quoted_value(value),
                         quoted_value(instance) + " is not equal to the constant " + quoted_value(value));
}

ViolationText multiple_of_violation(const Json& instance, const Json& divisor) {
  return with_constraint("multipleOf", quoted_value(divisor),
                         quoted_value(instance) + " is not a multiple of " + quoted_value(divisor));
}

ViolationText bound_violation(const Json& instance, Bound bound, const Json& limit) {
  const std::string value = quoted_value(instance);
  const std::string bound_text = quoted_value(limit);
  // Each named bound returns from its own case; exclusive_minimum breaks out to the return after
  // the switch, which any other value of bound also reaches.
  switch (bound) {
    case Bound::maximum:
      return with_constraint("maximum", bound_text, value + " is greater than the maximum of " + bound_text);
    case Bound::exclusive_maximum:
      return with_constraint("exclusiveMaximum", bound_text,
                             value + " is greater than or equal to the exclusive maximum of " + bound_text);
    case Bound::minimum:
      return with_constraint("minimum", bound_text, value + " is less than the minimum of " + bound_text);
    case Bound::exclusive_minimum:
      break;
  }
  return with_constraint("exclusiveMinimum", bound_text,
                         value + " is less than or equal to the exclusive minimum of " + bound_text);
}

ViolationText count_violation(const Json& instance, Count count, std::uint64_t limit) {
  const std::string value = quoted_value(instance);
  const std::string number = std::to_string(limit);
  switch (count) {
    case Count::max_length:
      return with_constraint("maxLength", number, value + " is longer than " + plural(limit, "character", "characters"));
    case Count::min_length:
      // With limit 3 and instance "ab", the constraint is minLength: 3 and the message is "ab" is
      // shorter than 3 characters.
      return with_constraint("minLength", number,
                             value + " is shorter than " + plural(limit, "character", "characters"));
    case Count::max_items:
      return with_constraint("maxItems", number, value + " has more than " + plural(limit, "item", "items"));
    case Count::min_items:
      return with_constraint("minItems", number, value + " has fewer than " + plural(limit, "item", "items"));
    case Count::max_properties:
      return with_constraint("maxProperties", number,
                             value + " has more than " + plural(limit, "property", "properties"));
    // As in bound_violation, min_properties and any unnamed value fall through to the final
    // return.
    case Count::min_properties:
      break;
  }
  return with_constraint("minProperties", number, value + " has fewer than " + plural(limit, "property", "properties"));
}

ViolationText pattern_violation(const Json& instance, const std::string& pattern) {
  return with_constraint("pattern", quoted_text(pattern),
                         quoted_value(instance) + " does not match " + quoted_text(pattern));
}

ViolationText unique_items_violation(const Json& instance) {
  // The parameter is always the text "true"; only the failing array is quoted.
  return with_constraint("uniqueItems", "true", quoted_value(instance) + " has non-unique elements");
}

ViolationText contains_violation(const Json& instance, std::uint64_t limit, bool too_many) {
  const std::string value = quoted_value(instance);
  // too_many selects the upper form ("at most", "more than"); otherwise the lower form ("at
  // least", "fewer than") is used, with limit as the count in both.
  if (too_many) {
    return with_constraint("contains", "at most " + std::to_string(limit),
                           value + " has more than " + plural(limit, "item", "items") + " matching \"contains\"");
  }
  return with_constraint("contains", "at least " + std::to_string(limit),
                         value + " has fewer than " + plural(limit, "item", "items") + " matching \"contains\"");
}

ViolationText required_violation(std::string_view name) {
  return with_constraint("required", quoted_text(name), quoted_text(name) + " is a required property");
}

ViolationText dependent_required_violation(std::string_view keyword, std::string_view present,
                                           std::string_view missing) {
  // The keyword comes from the caller, and the constraint names both properties, as in "a"
  // requires "b".
  return with_constraint(keyword, quoted_text(present) + " requires " + quoted_text(missing),
                         quoted_text(missing) + " is a required property when " + quoted_text(present) +
                             " is present");
}

ViolationText property_not_allowed(std::string_view keyword, std::string_view name) {
  // Only "additionalProperties" is labelled Additional; every other keyword is labelled
  // Unevaluated.
  const std::string kind = keyword == "additionalProperties" ? "Additional" : "Unevaluated";
  return with_constraint(keyword, "false", kind + " property " + quoted_text(name) + " is not allowed");
}

ViolationText item_not_allowed(std::string_view keyword, std::size_t index) {
  // The reverse of property_not_allowed: only "unevaluatedItems" is labelled Unevaluated, so
  // "items" and "additionalItems" read as Additional.
  const std::string kind = keyword == "unevaluatedItems" ? "Unevaluated" : "Additional";
  return with_constraint(keyword, "false", kind + " item at index " + std::to_string(index) + " is not allowed");
}

ViolationText property_name_violation(std::string_view name, const Json& schema) {
  return with_constraint("propertyNames", quoted_value(schema),
                         "Property name " + quoted_text(name) + " is not valid under " + quoted_value(schema));
}

ViolationText any_of_violation(const Json& instance, const Json& schemas) {
  return with_constraint("anyOf", quoted_value(schemas),
                         quoted_value(instance) + " is not valid under any of the schemas listed in \"anyOf\"");
}

ViolationText one_of_none_violation(const Json& instance, const Json& schemas) {
  return with_constraint("oneOf", quoted_value(schemas),
                         quoted_value(instance) + " is not valid under any of the schemas listed in \"oneOf\"");
}

// Shares its constraint text with one_of_none_violation; the two differ only in whether no schema
// or several schemas matched.
ViolationText one_of_many_violation(const Json& instance, const Json& schemas) {
  return with_constraint("oneOf", quoted_value(schemas),
                         quoted_value(instance) + " is valid under more than one of the schemas listed in \"oneOf\"");
}

ViolationText not_violation(const Json& instance, const Json& schema) {
  return with_constraint("not", quoted_value(schema),
                         quoted_value(instance) + " must not be valid under " + quoted_value(schema));
}

ViolationText depth_violation() {
  // The limit here comes from kMaxEvaluationDepth, while budget_violation takes its limit as an
  // argument.
  const std::string limit = std::to_string(kMaxEvaluationDepth);
  return with_constraint("depth", limit, "The value needs more than " + limit + " nested schema evaluations");
}

ViolationText budget_violation(std::size_t budget) {
  const std::string limit = std::to_string(budget);
  return with_constraint("evaluations", limit, "The value needs more than " + limit + " schema evaluations");
}

}  // namespace agent_proto::schema::detail
