#include "agent_runtime/server/request_params.hpp"

#include <string>

namespace agent_runtime::server {

const agent_proto::Json* RequestParams::value(std::string_view key) const noexcept {
  if (object_ == nullptr) return nullptr;
  const auto it = object_->find(key);
  return it == object_->end() ? nullptr : &*it;
}

std::optional<std::string_view> RequestParams::text(std::string_view key) const noexcept {
  const agent_proto::Json* found = value(key);
  if (found == nullptr || !found->is_string()) return std::nullopt;
  return std::string_view(found->get_ref<const std::string&>());
}

}  // namespace agent_runtime::server
