#pragma once

// Reading the values of schema keywords that are not schemas themselves: the draft a "$schema"
// names, the type names of "type", counts, lists of property names. Each reader checks the
// value's shape and builds the compile error that names the keyword and its place.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent_proto/json/json.hpp"
#include "agent_proto/schema/validator.hpp"

namespace agent_proto::schema::detail {

// The draft a "$schema" value names (http or https, with or without the empty fragment), or
// none for any other dialect.
[[nodiscard]] std::optional<Draft> draft_named(std::string_view uri);

// "\"{keyword}\" must be {requirement} at '#{location}'".
[[nodiscard]] std::string shape_error(std::string_view keyword, std::string_view requirement,
                                      std::string_view location);

// The TypeBit mask of a "type" value: one type name, or a non-empty list of distinct ones.
[[nodiscard]] std::expected<std::uint8_t, std::string> type_mask(const Json& type, std::string_view location);

// A count keyword's value: a non-negative integer, also written with a zero fraction (2.0).
[[nodiscard]] std::expected<std::uint64_t, std::string> non_negative_integer(const Json& value,
                                                                           std::string_view keyword,
                                                                           std::string_view location);

// A list of property names; the pointers point into `list`.
[[nodiscard]] std::expected<std::vector<const std::string*>, std::string> string_list(const Json& list,
                                                                                    std::string_view keyword,
                                                                                    std::string_view location);

// "dependentRequired": property name → the names it requires; the pointers point into `object`.
using RequiredDependencies = std::vector<std::pair<const std::string*, std::vector<const std::string*>>>;
[[nodiscard]] std::expected<RequiredDependencies, std::string> dependent_required(const Json& object,
                                                                                std::string_view keyword,
                                                                                std::string_view location);

}  // namespace agent_proto::schema::detail
