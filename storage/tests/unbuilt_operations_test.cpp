/*
 * Checks that a backend deriving from UnbuiltOperations without overriding anything fails
 * org_count with a non-retryable QueryFailed error. The message must be generic, and the details
 * must name the operation under the key "operation".
 */
#include "unbuilt_operations.hpp"

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "contract/contract_fixture.hpp"

namespace agent_storage {
namespace {

// A backend that has built none of the operations.
class NothingBuilt final : public UnbuiltOperations {};

TEST(UnbuiltOperationsTest, OperationsNotBuiltYetSayWhich) {
  NothingBuilt store;
  auto count = contract::await_result(store.org_count());
  ASSERT_FALSE(count.has_value());
  EXPECT_EQ(count.error().code, StorageErrorCode::QueryFailed);
  EXPECT_EQ(count.error().message, "storage operation not built for this backend");
  EXPECT_EQ(count.error().details, (std::map<std::string, std::string>{{"operation", "org_count"}}));
  EXPECT_FALSE(count.error().retryable);
}

}  // namespace
}  // namespace agent_storage
