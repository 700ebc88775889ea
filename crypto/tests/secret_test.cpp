#include "agent_crypto/secret.hpp"

#include <algorithm>
#include <sstream>
#include <string>
#include <type_traits>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace agent_crypto::secret {
namespace {

static_assert(!std::is_copy_constructible_v<Secret>);
static_assert(!std::is_copy_assignable_v<Secret>);
static_assert(std::is_nothrow_move_constructible_v<Secret>);
// Only an rvalue text can be handed over.
static_assert(!std::is_invocable_v<decltype(&Secret::from_string), std::string&>);

TEST(SecretTest, TakesTheTextAndWipesTheSource) {
  struct Case {
    std::string_view name;
    std::string text;
  };
  // A short text sits inside the string object itself, a long one on the heap: both are wiped.
  const std::vector<Case> cases = {
      {"Short", "pw"},
      {"Long", "quelmo_00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"},
      {"Empty", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string source = c.text;
    const char* storage = source.data();
    Secret secret = Secret::from_string(std::move(source));
    EXPECT_EQ(secret.expose(), c.text);
    EXPECT_EQ(secret.size(), c.text.size());
    EXPECT_TRUE(source.empty());  // NOLINT(bugprone-use-after-move): the source is specified to be wiped.
    ASSERT_EQ(source.data(), storage);
    EXPECT_TRUE(std::all_of(storage, storage + c.text.size(), [](char ch) { return ch == 0; }));
  }
}

TEST(SecretTest, PrintedFormsShowThePlaceholder) {
  const Secret secret = Secret::from_string(std::string("hunter2"));
  std::ostringstream out;
  out << secret;
  EXPECT_EQ(out.str(), "[REDACTED]");
  EXPECT_EQ(fmt::format("{}", secret), "[REDACTED]");
  EXPECT_EQ(fmt::format("key={}!", secret), "key=[REDACTED]!");
}

TEST(SecretTest, MoveCarriesTheText) {
  Secret secret = Secret::from_string(std::string("abc"));
  Secret moved = std::move(secret);
  EXPECT_EQ(moved.expose(), "abc");
  EXPECT_TRUE(secret.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(secret.expose(), "");
  EXPECT_TRUE(Secret().empty());
}

}  // namespace
}  // namespace agent_crypto::secret
