#pragma once

// The identity of a record that a tenant owns under a name: schedules and dynamic webhooks are
// each stored at most once per (tenant id, name), and the same name may exist under several
// tenants. Keys order by tenant id, then name, each compared byte by byte (so "B" sorts before
// "a", and every key of tenant "t1" before any of "t2"). A plain value; it checks nothing about
// its texts.

#include <compare>
#include <cstddef>
#include <string>

namespace agent_runtime::tenant_store {

struct TenantKey {
  std::string tenant_id;
  std::string name;

  friend bool operator==(const TenantKey&, const TenantKey&) = default;
  // Tenant id first, then name; `std::string` compares its bytes as unsigned values.
  friend std::strong_ordering operator<=>(const TenantKey&, const TenantKey&) = default;
};

// The hash of a key for unordered maps: both texts take part, so ("ab", "c") and ("a", "bc")
// hash apart. Never throws.
struct TenantKeyHash {
  [[nodiscard]] std::size_t operator()(const TenantKey& key) const noexcept;
};

}  // namespace agent_runtime::tenant_store
