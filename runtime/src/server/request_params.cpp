/*
 * Reads typed fields out of a request's parameter object. Each accessor goes through `value`,
 * which gives a pointer into the object, or null when there is no object or no such key. It then
 * narrows that pointer to the wanted type, answering empty rather than failing on a missing or
 * mistyped field.
 */
#include "agent_runtime/server/request_params.hpp"

#include <string>

namespace agent_runtime::server {

const agent_proto::Json* RequestParams::value(std::string_view key) const noexcept {
  if (object_ == nullptr) return nullptr;
  const auto it = object_->find(key);
  return it == object_->end() ? nullptr : &*it;
}

agent_proto::Json RequestParams::value_or_empty_object(std::string_view key) const {
  const agent_proto::Json* found = value(key);
  return found == nullptr ? agent_proto::Json::object() : *found;
}

std::optional<std::string_view> RequestParams::text(std::string_view key) const noexcept {
  const agent_proto::Json* found = value(key);
  if (found == nullptr || !found->is_string()) return std::nullopt;
  return std::string_view(found->get_ref<const std::string&>());
}

std::optional<std::uint64_t> RequestParams::unsigned_integer(std::string_view key) const noexcept {
  return server::unsigned_integer(value(key));
}

// Takes a non-negative signed integer as well as an unsigned one, so 7 counts however it is
// stored. Values such as -3, 7.0 or "7" give nullopt.
std::optional<std::uint64_t> unsigned_integer(const agent_proto::Json* value) noexcept {
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer()) {
    const auto signed_value = value->get<std::int64_t>();
    if (signed_value >= 0) return static_cast<std::uint64_t>(signed_value);
  }
  return std::nullopt;
}

}  // namespace agent_runtime::server
