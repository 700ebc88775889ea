/*
 * Non-throwing JSON lookups. member checks that the value is an object before its find, and
 * string_member and count_member add a type check on top of member.
 */
#include "json_fields.hpp"

namespace agent_providers {

using agent_proto::Json;

const Json* member(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto found = value.find(key);
  if (found == value.end()) return nullptr;
  return &*found;
}

const std::string* string_member(const Json& value, std::string_view key) {
  const Json* found = member(value, key);
  if (found == nullptr || !found->is_string()) return nullptr;
  // The pointer refers into `value` and stays valid only while that JSON is neither changed nor
  // destroyed.
  return found->get_ptr<const std::string*>();
}

std::optional<std::uint64_t> count_member(const Json& value, std::string_view key) {
  const Json* found = member(value, key);
  if (found == nullptr) return std::nullopt;
  // The unsigned check comes first so large values keep their full range. Example: 7 gives 7,
  // while -3 and 2.5 give nothing.
  if (found->is_number_unsigned()) return found->get<std::uint64_t>();
  if (found->is_number_integer()) {
    const auto signed_value = found->get<std::int64_t>();
    if (signed_value >= 0) return static_cast<std::uint64_t>(signed_value);
  }
  return std::nullopt;
}

}  // namespace agent_providers
