/*
 * Tests the loader in two parts. The first is expand_tilde, which turns a leading "~/" into the
 * HOME variable. The second is load_all_skills, which builds a registry from an optional built-in
 * directory, a list of configured directories and an optional project directory. HomeGuard runs
 * each case under its own HOME and puts the old value back afterwards. The loading tests build
 * skill folders in a temporary directory and capture the log. They check counts, sources, the
 * closing "Skills loading complete" line, and that one failing scan ends the whole load with its
 * error.
 */
#include "agent_skills/loader/loader.hpp"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/skill_dirs.hpp"

namespace agent_skills::loader {
namespace {

namespace fs = std::filesystem;
using registry::SkillSource;
using test_support::CapturedLog;
using test_support::TempDir;
using test_support::write_skill;

// Sets or unsets "HOME" for the life of the guard.
class HomeGuard {
 public:
  explicit HomeGuard(const std::optional<std::string>& home) {
    // getenv's pointer is copied into a string at once, because the setenv or unsetenv that
    // follows may change the storage it points into.
    if (const char* previous = std::getenv("HOME")) previous_ = previous;
    if (home) {
      ::setenv("HOME", home->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  // Copying is deleted so that only one destructor restores the saved value.
  HomeGuard(const HomeGuard&) = delete;
  HomeGuard& operator=(const HomeGuard&) = delete;
  ~HomeGuard() {
    if (previous_) {
      ::setenv("HOME", previous_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }

 private:
  std::optional<std::string> previous_;
};

TEST(ExpandTildeTest, ReplacesALeadingTildeSlashWithHome) {
  struct Case {
    std::string_view name;
    std::optional<std::string> home;
    std::string_view text;
    fs::path expected;
  };
  // Each case runs under its own HOME. A lone "~", "~user" and a tilde in the middle are left as
  // written. An empty HOME just drops the prefix, so "~/skills" becomes the relative "skills". An
  // unset HOME leaves the text untouched.
  const std::vector<Case> cases = {
      {"Expanded", "/home/a", "~/skills", "/home/a/skills"},
      {"Nested", "/home/a", "~/.config/quelmo/skills", "/home/a/.config/quelmo/skills"},
      {"OnlyTildeSlash", "/home/a", "~/", "/home/a/"},
      {"LoneTilde", "/home/a", "~", "~"},
      {"OtherUser", "/home/a", "~user/skills", "~user/skills"},
      {"TildeInside", "/home/a", "skills/~/x", "skills/~/x"},
      {"Empty", "/home/a", "", ""},
      {"Absolute", "/home/a", "/srv/skills", "/srv/skills"},
      {"EmptyHome", "", "~/skills", "skills"},
      {"HomeUnset", std::nullopt, "~/skills", "~/skills"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HomeGuard home(c.home);
    // Comparing native strings checks the exact spelling, so "~/" must become "/home/a/" with its
    // trailing slash kept.
    EXPECT_EQ(expand_tilde(c.text).native(), c.expected.native());
  }
}

class LoadAllSkillsTest : public ::testing::Test {
 protected:
  TempDir temp_;
};

TEST_F(LoadAllSkillsTest, SkipsAMissingConfiguredDirectory) {
  const fs::path present = temp_.path() / "present";
  write_skill(present, "pdf-tools");
  write_skill(present, "sheets");
  CapturedLog log;
  // The missing directory is listed first, so the scan must skip it quietly and still go on to
  // "present".
  const std::vector<std::string> directories = {(temp_.path() / "missing").string(), present.string()};
  // The arguments are the built-in directory, the configured directories, the project directory
  // and the activation maximum, which the registry keeps as given.
  auto loaded = load_all_skills(std::nullopt, directories, std::nullopt, 20);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ((*loaded)->skill_count(), 2u);
  EXPECT_EQ((*loaded)->max_activated(), 20u);
  const auto lines = test_support::log_lines(log);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "[info] Skills loading complete total_skills=2");
  // No log line names the missing directory at all.
  EXPECT_EQ(log.text().find("missing"), std::string::npos);
  const auto complete = log.lines().back();
  EXPECT_EQ(complete.target, "agent_skills::loader");
  EXPECT_EQ(complete.message, "Skills loading complete");
}

TEST_F(LoadAllSkillsTest, ScansBuiltInThenConfiguredThenProjectDirectories) {
  const fs::path builtin = temp_.path() / "builtin";
  const fs::path configured = temp_.path() / "configured";
  const fs::path project = temp_.path() / "project";
  write_skill(builtin, "shared", "from built-in");
  write_skill(builtin, "only-builtin");
  write_skill(configured, "shared", "from configured");
  write_skill(configured, "only-configured");
  // Project skills are read from the ".skills" folder under the project path, not from the project
  // path itself.
  write_skill(project / ".skills", "only-project");
  write_skill(project / ".skills", "shared", "from project");

  CapturedLog log;
  auto loaded = load_all_skills(builtin, {configured.string()}, project, 5);
  ASSERT_TRUE(loaded.has_value());
  const auto& skills = **loaded;
  EXPECT_EQ(skills.skill_count(), 4u);
  EXPECT_EQ(skills.get_metadata("only-builtin")->source, SkillSource::built_in());
  EXPECT_EQ(skills.get_metadata("only-configured")->source, SkillSource::user());
  EXPECT_EQ(skills.get_metadata("only-project")->source, SkillSource::project());
  EXPECT_EQ(skills.get_metadata("shared")->source, SkillSource::project());
  // The total counts every registration, six here, while skill_count is four. "shared" was
  // registered three times, and the project copy, scanned last, replaced the others.
  EXPECT_EQ(test_support::log_lines(log).back(), "[info] Skills loading complete total_skills=6");
  EXPECT_EQ((*loaded)->activate("shared"), "from project");
}

TEST_F(LoadAllSkillsTest, ExpandsTheHomeDirectory) {
  write_skill(temp_.path() / "skills", "pdf-tools");
  HomeGuard home(temp_.path().string());
  auto loaded = load_all_skills(std::nullopt, {"~/skills"}, std::nullopt, 20);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ((*loaded)->get_metadata("pdf-tools")->source, SkillSource::user());
}

TEST_F(LoadAllSkillsTest, LoadsNothingFromNothing) {
  CapturedLog log;
  // A project without a ".skills" folder adds nothing, and the completion line is still the only
  // output.
  auto loaded = load_all_skills(std::nullopt, {}, temp_.path() / "no-project", 20);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ((*loaded)->skill_count(), 0u);
  EXPECT_EQ(log.text(), "[info] Skills loading complete total_skills=0\n");
}

TEST_F(LoadAllSkillsTest, AFailedScanEndsTheLoading) {
  const fs::path locked = temp_.path() / "locked";
  const fs::path later = temp_.path() / "later";
  fs::create_directories(locked);
  write_skill(later, "pdf-tools");
  // The directory exists but cannot be listed, which makes its scan fail.
  fs::permissions(locked, fs::perms::none);
  CapturedLog log;
  std::optional<test_support::PermissionsHold> hold(std::in_place);
  auto loaded = load_all_skills(std::nullopt, {locked.string(), later.string()}, std::nullopt, 20);
  hold.reset();
  // Permissions are restored before any assertion, since a failing ASSERT returns at once and
  // would leave an unreadable directory in the temporary tree.
  fs::permissions(locked, fs::perms::owner_all);
  // The first scan's error ends the load: the later directory's skill is never reported and no
  // completion line is logged.
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().text(), "Permission denied");
  EXPECT_EQ(log.text(), "");
}

}  // namespace
}  // namespace agent_skills::loader
