/*
 * Reads and checks the values of non-schema keywords while a schema is compiled. Readers return
 * either the parsed value or a message naming the keyword and its place, built by shape_error or
 * quoted_location. Lookups go through the fixed tables kDialects and kTypeNames by linear search
 * on exact text. The list readers return pointers into the Json they were given, so that Json must
 * outlive the result.
 */
#include "keyword_values.hpp"

#include <array>
#include <cmath>

#include "agent_proto/json/text_writer.hpp"
#include "compiled_schema.hpp"
#include "reference_resolver.hpp"

namespace agent_proto::schema::detail {
namespace {

struct DialectUri {
  std::string_view uri;
  Draft draft;
};

// The "$schema" values understood, without scheme and empty fragment.
constexpr std::array<DialectUri, 3> kDialects{{
    {"json-schema.org/draft-07/schema", Draft::draft7},
    {"json-schema.org/draft/2019-09/schema", Draft::draft2019_09},
    {"json-schema.org/draft/2020-12/schema", Draft::draft2020_12},
}};

struct TypeName {
  std::string_view name;
  std::uint8_t bit;
};

constexpr std::array<TypeName, 7> kTypeNames{{
    {"null", kTypeNull},
    {"boolean", kTypeBoolean},
    {"object", kTypeObject},
    {"array", kTypeArray},
    {"number", kTypeNumber},
    {"string", kTypeString},
    {"integer", kTypeInteger},
}};

constexpr std::string_view kTypeRequirement = "a type name or a non-empty list of distinct type names";

// One "type" entry to its bit. A non-string gets the generic shape error, while a string not in
// kTypeNames gets "unknown type" with the value dumped, for example "unknown type \"str\"".
std::expected<std::uint8_t, std::string> type_bit(const Json& name, std::string_view location) {
  if (!name.is_string()) return std::unexpected(shape_error("type", kTypeRequirement, location));
  const auto& text = name.get_ref<const std::string&>();
  for (const auto& type : kTypeNames) {
    if (type.name == text) return type.bit;
  }
  return std::unexpected("unknown type " + json::dump(name) + " at " + quoted_location(location));
}

}  // namespace

std::optional<Draft> draft_named(std::string_view uri) {
  if (uri.ends_with('#')) uri.remove_suffix(1);
  if (uri.starts_with("https://")) {
    uri.remove_prefix(8);
  } else if (uri.starts_with("http://")) {
    uri.remove_prefix(7);
  } else {
    return std::nullopt;
  }
  for (const auto& dialect : kDialects) {
    if (dialect.uri == uri) return dialect.draft;
  }
  return std::nullopt;
}

std::string shape_error(std::string_view keyword, std::string_view requirement, std::string_view location) {
  std::string message = "\"";
  message.append(keyword).append("\" must be ").append(requirement).append(" at ").append(quoted_location(location));
  return message;
}

std::expected<std::uint8_t, std::string> type_mask(const Json& type, std::string_view location) {
  // A single name is read directly. Only an array is treated as a list, and an empty array is
  // refused.
  if (!type.is_array()) return type_bit(type, location);
  if (type.empty()) return std::unexpected(shape_error("type", kTypeRequirement, location));
  std::uint8_t mask = 0;
  for (const auto& name : type) {
    auto bit = type_bit(name, location);
    if (!bit) return bit;
    // A name whose bit is already in the mask is a duplicate. For example, ["string", "string"]
    // fails on its second entry with the same shape error as any other malformed "type".
    if ((mask & *bit) != 0) return std::unexpected(shape_error("type", kTypeRequirement, location));
    mask = static_cast<std::uint8_t>(mask | *bit);
  }
  return mask;
}

std::expected<std::uint64_t, std::string> non_negative_integer(const Json& value, std::string_view keyword,
                                                               std::string_view location) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  // A negative integer falls through to the error. A value stored as unsigned is taken as it is.
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return value.get<std::uint64_t>();
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // Only a float with a zero fraction is accepted, so 2.0 gives 2 and 2.5 fails. The upper bound
    // keeps the cast to std::uint64_t in range.
    if (d >= 0.0 && std::floor(d) == d && d < 18446744073709551616.0) return static_cast<std::uint64_t>(d);
  }
  return std::unexpected(shape_error(keyword, "a non-negative integer", location));
}

std::expected<std::vector<const std::string*>, std::string> string_list(const Json& list, std::string_view keyword,
                                                                        std::string_view location) {
  std::vector<const std::string*> names;
  // Any non-string member ends the read with an error. Each pointer addresses the string inside
  // `list` itself, so `list` must outlive the result.
  for (const auto& name : list) {
    if (!name.is_string()) return std::unexpected(shape_error(keyword, "lists of strings", location));
    names.push_back(&name.get_ref<const std::string&>());
  }
  return names;
}

std::expected<RequiredDependencies, std::string> dependent_required(const Json& object, std::string_view keyword,
                                                                    std::string_view location) {
  if (!object.is_object()) return std::unexpected(shape_error(keyword, "an object", location));
  RequiredDependencies dependencies;
  // Each entry's key and names are kept as pointers into `object`. The first value that is not an
  // array of strings fails the whole keyword.
  for (const auto& [name, list] : object.get_ref<const Json::object_t&>()) {
    if (!list.is_array()) return std::unexpected(shape_error(keyword, "an object of string lists", location));
    auto names = string_list(list, keyword, location);
    if (!names) return std::unexpected(std::move(names).error());
    dependencies.emplace_back(&name, std::move(*names));
  }
  return dependencies;
}

}  // namespace agent_proto::schema::detail
