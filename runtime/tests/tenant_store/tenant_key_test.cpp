/*
 * Tests how TenantKey sorts and hashes: keys order by tenant, then by name, comparing bytes, and
 * the hash changes with how the text is split between the two fields.
 */
#include "agent_runtime/tenant_store/tenant_key.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace agent_runtime::tenant_store {
namespace {

TEST(TenantKeyTest, OrdersByTenantThenNameByteByByte) {
  // "B" before "a" and "T" before "t1" follow byte values, and the empty name comes first within
  // its tenant.
  std::vector<TenantKey> keys = {{"t2", "a"}, {"t1", "\xc3\xa9"}, {"t1", "a"}, {"t1", "B"}, {"T", "z"}, {"t1", ""}};
  std::sort(keys.begin(), keys.end());
  const std::vector<TenantKey> expected = {{"T", "z"}, {"t1", ""}, {"t1", "B"}, {"t1", "a"}, {"t1", "\xc3\xa9"}, {"t2", "a"}};
  EXPECT_EQ(keys, expected);
}

TEST(TenantKeyTest, HashSeparatesTheTwoTexts) {
  const TenantKeyHash hash;
  EXPECT_EQ(hash(TenantKey{"ab", "c"}), hash(TenantKey{"ab", "c"}));
  EXPECT_NE(hash(TenantKey{"ab", "c"}), hash(TenantKey{"a", "bc"}));
  EXPECT_NE(hash(TenantKey{"a", "b"}), hash(TenantKey{"b", "a"}));
}

}  // namespace
}  // namespace agent_runtime::tenant_store
