/*
 * Tests ensure_safe_id, which accepts an id only if it can stand as one file name. Empty, '.',
 * '..' and ids containing '/', '\\' or a NUL byte are refused with a non-retryable
 * SessionStorageError that quotes the id and has no details. Dots elsewhere, spaces, colons,
 * non-ASCII text and long ids pass.
 */
#include "agent_sessions/storage/safe_id.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace agent_sessions::storage {
namespace {

using namespace std::string_literals;

TEST(SafeIdTest, RefusesIdsThatAreNotOneFileName) {
  struct Case {
    std::string_view name;
    std::string id;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"Empty", "", "Invalid session id ''"},
      {"Dot", ".", "Invalid session id '.'"},
      {"DotDot", "..", "Invalid session id '..'"},
      {"Slash", "a/b", "Invalid session id 'a/b'"},
      {"LeadingSlash", "/etc", "Invalid session id '/etc'"},
      {"ParentPath", "../x", "Invalid session id '../x'"},
      {"Backslash", "a\\b", "Invalid session id 'a\\b'"},
      {"Nul", "a\0b"s, "Invalid session id 'a\0b'"s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = ensure_safe_id(c.id);
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().code, agent_proto::FrameworkErrorCode::SessionStorageError);
    EXPECT_EQ(checked.error().message, c.message);
    EXPECT_FALSE(checked.error().details.has_value());
    EXPECT_FALSE(checked.error().retryable);
  }
}

TEST(SafeIdTest, AcceptsEveryOtherId) {
  for (const std::string& id : std::vector<std::string>{".x", "a..b", "a.json", "...", "with space", "a:b", "\u00fcber", "-", "x.tmp.y",
                               std::string(300, 'l')}) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(ensure_safe_id(id).has_value());
  }
}

}  // namespace
}  // namespace agent_sessions::storage
