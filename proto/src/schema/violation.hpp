#pragma once

// The texts of violations, built in one place: for each broken rule its constraint (the
// keyword and its parameters, e.g. `minLength: 3`) and a message for people. The constraint is
// also the violation's `expected`. Values are quoted as compact JSON, cut short when long.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent_proto/json/json.hpp"
#include "compiled_schema.hpp"

namespace agent_proto::schema::detail {

struct ViolationText {
  std::string constraint;
  std::string message;
};

// A value as compact JSON, cut at `kMaxQuotedBytes` (on a character boundary) with "...".
inline constexpr std::size_t kMaxQuotedBytes = 100;
[[nodiscard]] std::string quoted_value(const Json& value);

[[nodiscard]] ViolationText false_schema_violation(const Json& instance);
[[nodiscard]] ViolationText type_violation(const Json& instance, const Json& type);
[[nodiscard]] ViolationText enum_violation(const Json& instance, const Json& values);
[[nodiscard]] ViolationText const_violation(const Json& instance, const Json& value);
[[nodiscard]] ViolationText multiple_of_violation(const Json& instance, const Json& divisor);
[[nodiscard]] ViolationText bound_violation(const Json& instance, Bound bound, const Json& limit);
[[nodiscard]] ViolationText count_violation(const Json& instance, Count count, std::uint64_t limit);
[[nodiscard]] ViolationText pattern_violation(const Json& instance, const std::string& pattern);
[[nodiscard]] ViolationText unique_items_violation(const Json& instance);
[[nodiscard]] ViolationText contains_violation(const Json& instance, std::uint64_t limit, bool too_many);
[[nodiscard]] ViolationText required_violation(std::string_view name);
[[nodiscard]] ViolationText dependent_required_violation(std::string_view keyword, std::string_view present,
                                                         std::string_view missing);
// A member or item that a false "additionalProperties", "unevaluatedProperties", "items",
// "additionalItems" or "unevaluatedItems" does not allow.
[[nodiscard]] ViolationText property_not_allowed(std::string_view keyword, std::string_view name);
[[nodiscard]] ViolationText item_not_allowed(std::string_view keyword, std::size_t index);
[[nodiscard]] ViolationText property_name_violation(std::string_view name, const Json& schema);
[[nodiscard]] ViolationText any_of_violation(const Json& instance, const Json& schemas);
[[nodiscard]] ViolationText one_of_none_violation(const Json& instance, const Json& schemas);
[[nodiscard]] ViolationText one_of_many_violation(const Json& instance, const Json& schemas);
[[nodiscard]] ViolationText not_violation(const Json& instance, const Json& schema);
[[nodiscard]] ViolationText depth_violation();
[[nodiscard]] ViolationText budget_violation(std::size_t budget);

}  // namespace agent_proto::schema::detail
