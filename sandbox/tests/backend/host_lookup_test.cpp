/*
 * Tests the host probes used by the Linux backends: Landlock support from a kernel release string,
 * PATH lookup, and tilde expansion from HOME. Every environment change goes through ScopedEnv,
 * which restores the variable when its scope ends, so the cases stay independent.
 */
#include "agent_sandbox/backend/host_lookup.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/sandbox_testing.hpp"

namespace agent_sandbox::backend {
namespace {

using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::write_file;

// The release needs major.minor of at least 5.13, compared as numbers: "5.9.13" fails because 9 <
// 13, and "10.0" passes on its major alone. A suffix starting with '.' or '-' and one trailing
// newline are ignored, and a single '+' before each number is accepted. A space on either side, a
// leading '-', a missing minor or an overflowing major all refuse.
TEST(HostLookupTest, KernelReleaseDecidesLandlock) {
  struct Case {
    std::string_view release;
    bool supported;
  };
  const std::vector<Case> cases = {
      {"5.13.0-91-generic", true}, {"5.12.19", false},     {"6.1", true},         {"5", false},
      {"5.x", false},              {"5.13", true},         {"5.13\n", true},      {"6.1\n", true},
      {"4.19.0", false},           {"+6.+2", true},        {"++6.2", false},      {" 6.2", false},
      {"6.2 ", false},             {"-5.15", false},       {"", false},           {"99999999999.1", false},
      {"6.18.44-fc-v1607\n", true}, {"5.15-rc1.7", true}, {"5.9.13", false},     {"10.0", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.release);
    EXPECT_EQ(landlock_release_supported(c.release), c.supported);
  }
}

// The search runs left to right. The directory named "tool" is skipped, so the file in the second
// entry wins. A symlink to a regular file counts and is returned as the link path, not its target.
TEST(HostLookupTest, WhichFindsTheFirstRegularFileInPath) {
  const TempDir dir;
  const auto first = dir.path() / "first";
  const auto second = dir.path() / "second";
  std::filesystem::create_directories(first / "tool");  // a directory of that name does not count
  std::filesystem::create_directories(second);
  write_file(second / "tool", "not executable");  // the permission is not looked at
  std::filesystem::create_symlink(second / "tool", first / "linked");

  const ScopedEnv path("PATH", first.string() + ":" + second.string());
  EXPECT_EQ(which("tool"), second / "tool");
  EXPECT_EQ(which("linked"), first / "linked");
  EXPECT_EQ(which("missing"), std::nullopt);
  {
    const ScopedEnv unset("PATH", std::nullopt);
    EXPECT_EQ(which("tool"), std::nullopt);
  }
}

// The empty entry between the two colons stands for the working directory, and the match comes
// back as the bare relative name.
TEST(HostLookupTest, EmptyPathEntryIsTheWorkingDirectory) {
  const TempDir dir;
  write_file(dir.path() / "here", "");
  const auto previous = std::filesystem::current_path();
  // The working directory belongs to the whole process, so it is restored here, after the inner
  // PATH scope has ended.
  std::filesystem::current_path(dir.path());
  {
    const ScopedEnv path("PATH", "/nonexistent::/also-missing");
    EXPECT_EQ(which("here"), std::filesystem::path("here"));
  }
  std::filesystem::current_path(previous);
}

// Only a "~/" prefix expands. An absolute rest such as "/etc" replaces HOME, and a trailing slash
// on HOME is not doubled. Other tildes or an unset HOME leave the text as it is, and invalid UTF-8
// in HOME becomes the replacement character.
TEST(HostLookupTest, ExpandsALeadingTildeWithHome) {
  struct Case {
    std::string_view name;
    std::optional<std::string> home;
    std::string text;
    std::string expanded;
  };
  const std::vector<Case> cases = {
      {"TildeSlash", "/home/u", "~/x", "/home/u/x"},
      {"AbsoluteRestReplacesHome", "/home/u", "~//etc", "/etc"},
      {"EmptyRest", "/home/u", "~/", "/home/u/"},
      {"HomeWithTrailingSlash", "/home/u/", "~/x", "/home/u/x"},
      {"LoneTilde", "/home/u", "~", "~"},
      {"TildeUser", "/home/u", "~root/x", "~root/x"},
      {"TildeInside", "/home/u", "a/~/b", "a/~/b"},
      {"NoHome", std::nullopt, "~/x", "~/x"},
      {"InvalidUtf8Replaced", "/home/\xFF", "~/x", "/home/\xEF\xBF\xBD/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ScopedEnv home("HOME", c.home);
    EXPECT_EQ(expand_tilde_linux(c.text), c.expanded);
  }
}

}  // namespace
}  // namespace agent_sandbox::backend
