#include "agent_runtime/tenant_store/tenant_key.hpp"

#include <functional>
#include <string_view>

namespace agent_runtime::tenant_store {

std::size_t TenantKeyHash::operator()(const TenantKey& key) const noexcept {
  const std::hash<std::string_view> hash;
  std::size_t seed = hash(key.tenant_id);
  // The length of the tenant id is mixed in first, so moving bytes across the boundary between
  // the two texts changes the hash.
  seed ^= key.tenant_id.size() + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
  seed ^= hash(key.name) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
  return seed;
}

}  // namespace agent_runtime::tenant_store
