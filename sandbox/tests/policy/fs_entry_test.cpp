/*
 * Checks normalise_fs_entry. It turns an absolute or "~/" path into one normal form, with single
 * slashes, no "." components and no trailing slash, keeping wildcard characters as plain
 * characters. It returns no value for a ".." component, a relative or empty path, a bare or
 * user-qualified tilde, or a NUL byte.
 */
#include "agent_sandbox/policy/fs_entry.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/sandbox_testing.hpp"

namespace agent_sandbox::policy {
namespace {

using test_support::ScopedEnv;

TEST(FsEntryTest, PutsAbsolutePathsInNormalFormAndRefusesTheRest) {
  // HOME is set for the test so that tilde entries expand to a known directory.
  const ScopedEnv home("HOME", "/home/u");
  struct Case {
    std::string_view name;
    std::string entry;
    std::optional<std::string> normal;
  };
  // "~//etc" gives "/etc": the rest after "~/" is already absolute, so it replaces the home
  // directory instead of being joined to it.
  const std::vector<Case> cases = {
      {"AlreadyNormal", "/data/x", "/data/x"},
      {"Root", "/", "/"},
      {"DoubleSlashRoot", "//", "/"},
      {"RepeatedSlashes", "/data//x///y", "/data/x/y"},
      {"TrailingSlash", "/data/x/", "/data/x"},
      {"DotComponents", "/./data/./x/.", "/data/x"},
      {"WildcardsAreCharacters", "/data/*/[a-z]?", "/data/*/[a-z]?"},
      {"DotsInsideNames", "/data/..x/x..", "/data/..x/x.."},
      {"TildeExpanded", "~/notes", "/home/u/notes"},
      {"TildeWithAbsoluteRest", "~//etc", "/etc"},
      {"ParentComponent", "/data/../etc", std::nullopt},
      {"ParentAtEnd", "/data/..", std::nullopt},
      {"ParentAfterTilde", "~/../root", std::nullopt},
      {"Relative", "data/x", std::nullopt},
      {"DotRelative", "./x", std::nullopt},
      {"Empty", "", std::nullopt},
      {"LoneTilde", "~", std::nullopt},
      {"TildeUser", "~root/x", std::nullopt},
      // The bytes after a NUL never reach the system: "/data/<NUL>.txt" would bind "/data/".
      {"NulByte", std::string("/data/\0.txt", 11), std::nullopt},
      {"NulByteAtEnd", std::string("/data/x\0", 8), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(normalise_fs_entry(c.entry), c.normal);
  }
}

TEST(FsEntryTest, TildeWithoutHomeIsRefused) {
  // With HOME unset, a tilde entry has nothing to expand to and is refused, while absolute paths
  // are unaffected.
  const ScopedEnv home("HOME", std::nullopt);
  EXPECT_EQ(normalise_fs_entry("~/notes"), std::nullopt);
  EXPECT_EQ(normalise_fs_entry("/notes"), "/notes");
}

}  // namespace
}  // namespace agent_sandbox::policy
