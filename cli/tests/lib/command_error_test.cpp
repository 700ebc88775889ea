/*
 * Checks that CommandError keeps a top message apart from an ordered list of causes. Each
 * with_cause call appends at the end, and caused_by puts the inner error's message first, followed
 * by the inner error's own causes, under a new message.
 */
#include "agent_cli/command_error.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace agent_cli {
namespace {

TEST(CommandErrorTest, WithCauseAppendsTheInnermostCause) {
  const auto error = CommandError("cannot open store").with_cause("migration 3 failed").with_cause("disk full");
  EXPECT_EQ(error.message(), "cannot open store");
  EXPECT_EQ(error.causes(), (std::vector<std::string>{"migration 3 failed", "disk full"}));
}

TEST(CommandErrorTest, CausedByPutsTheInnerErrorAndItsChainUnderTheNewMessage) {
  const auto inner = CommandError("migration 3 failed").with_cause("disk full");
  const auto outer = CommandError::caused_by("cannot open store", inner);
  EXPECT_EQ(outer.message(), "cannot open store");
  EXPECT_EQ(outer.causes(), (std::vector<std::string>{"migration 3 failed", "disk full"}));
}

}  // namespace
}  // namespace agent_cli
