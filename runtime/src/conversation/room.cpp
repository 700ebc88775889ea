#include "agent_runtime/conversation/room.hpp"

#include <functional>
#include <string_view>

namespace agent_runtime::conversation {

std::size_t RoomKeyHash::operator()(const RoomKey& key) const noexcept {
  const std::size_t tenant = std::hash<std::string_view>{}(key.tenant_id);
  const std::size_t name = std::hash<std::string_view>{}(key.name);
  // Mixed, not added: the two texts of a key must not trade places or bytes without notice.
  return tenant ^ (name + 0x9e3779b97f4a7c15ULL + (tenant << 6) + (tenant >> 2));
}

}  // namespace agent_runtime::conversation
