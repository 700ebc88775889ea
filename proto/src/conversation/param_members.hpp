#pragma once

// The lenient lookups that the conversation request readers share: a member of a parameter
// object, and its value taken only when it has the expected JSON type. A value of another type
// counts as absent; none of these fails.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "agent_proto/json/json.hpp"

namespace agent_proto::conversation::detail {

// The member `key` of an object, or null when the object lacks it (or is not an object). The
// pointer lives as long as `object`.
inline const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto& members = object.get_ref<const Json::object_t&>();
  const auto it = members.find(key);
  return it == members.end() ? nullptr : &it->second;
}

// The text under `key`, or none when it is absent or not a text.
inline std::optional<std::string> text_member(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  if (value != nullptr && value->is_string()) return value->get_ref<const Json::string_t&>();
  return std::nullopt;
}

// The text under `key`, or `fallback` when it is absent or not a text.
inline std::string text_or(const Json& object, std::string_view key, std::string_view fallback) {
  auto text = text_member(object, key);
  return text ? std::move(*text) : std::string(fallback);
}

// A non-negative whole number, whichever integer form the value holds; floats never count.
inline std::optional<std::uint64_t> unsigned_integer(const Json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value->get<std::int64_t>());
  }
  return std::nullopt;
}

}  // namespace agent_proto::conversation::detail
