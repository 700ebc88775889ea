/*
 * Checks that selects_database gives true only for the exact text "db": other letter case,
 * surrounding blanks, the empty text and longer words all give false.
 */
#include "agent_runtime/tenant_store/storage_setting.hpp"

#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace agent_runtime::tenant_store {
namespace {

TEST(StorageSettingTest, OnlyExactlyDbSelectsTheDatabase) {
  struct Case {
    std::string_view storage;
    bool database;
  };
  for (const auto& c : std::vector<Case>{{"db", true}, {"DB", false}, {"Db", false}, {" db", false}, {"db ", false},
                                         {"memory", false}, {"", false}, {"database", false}}) {
    SCOPED_TRACE(c.storage);
    EXPECT_EQ(selects_database(c.storage), c.database);
  }
}

}  // namespace
}  // namespace agent_runtime::tenant_store
