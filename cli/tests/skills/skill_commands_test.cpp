// The skill commands' building blocks called directly: the recursive copy, the removal of a skill
// from the skills directories and the line count of a skill body.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_cli/skill_commands.hpp"
#include "skills/skill_fixture.hpp"
#include "support/temp_dir.hpp"

namespace agent_cli {
namespace {

namespace fs = std::filesystem;
using quelmo::test_support::entries_of;
using quelmo::test_support::read_file;
using quelmo::test_support::TempDir;
using quelmo::test_support::write_file;

// Keeps the permission, setuid, setgid and sticky bits and drops the file type bits, so the result
// compares directly with a mode such as 0750.
mode_t mode_of(const fs::path& path) {
  struct ::stat status {};
  ::stat(path.c_str(), &status);
  return status.st_mode & 07777;
}

// The tree holds a nested file, an empty directory and an executable with mode 0750, set after
// writing; the copy must keep all three.
TEST(CopyDirRecursiveTest, CopiesNestedFilesWithTheirPermissions) {
  TempDir root;
  const fs::path source = root.path() / "src";
  write_file(source / "SKILL.md", "skill");
  write_file(source / "scripts" / "run.sh", "#!/bin/sh\n");
  write_file(source / "references" / "deep" / "notes.md", "notes");
  fs::create_directories(source / "assets");
  ::chmod((source / "scripts" / "run.sh").c_str(), 0750);

  // The parent "out" does not exist yet; the copy creates the directories leading to the
  // destination.
  const fs::path destination = root.path() / "out" / "copy";
  ASSERT_TRUE(copy_dir_recursive(source, destination).has_value());
  EXPECT_EQ(read_file(destination / "SKILL.md"), "skill");
  EXPECT_EQ(read_file(destination / "references" / "deep" / "notes.md"), "notes");
  EXPECT_TRUE(fs::is_directory(destination / "assets"));
  EXPECT_EQ(mode_of(destination / "scripts" / "run.sh"), 0750);
}

// Anything but a directory or a regular file inside the tree is refused, by name, before the
// destination is created.
TEST(CopyDirRecursiveTest, RefusesLinksAndSpecialFilesBeforeCopying) {
  struct Case {
    std::string name;
    std::string kind;
    void (*plant)(const fs::path& at, const fs::path& outside);
  };
  // Each case plants one non-regular entry whose error names its kind; the links point outside the
  // source tree.
  const std::vector<Case> cases = {
      {"link-to-file", "a symbolic link", [](const fs::path& at, const fs::path& outside) {
         fs::create_symlink(outside / "secret", at);
       }},
      {"link-to-dir", "a symbolic link", [](const fs::path& at, const fs::path& outside) {
         fs::create_directory_symlink(outside, at);
       }},
      {"pipe", "a FIFO", [](const fs::path& at, const fs::path&) { ::mkfifo(at.c_str(), 0600); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    const fs::path source = root.path() / "src";
    write_file(source / "SKILL.md", "skill");
    write_file(root.path() / "outside" / "secret", "private");
    // Planted one level down, under "scripts", so the check covers nested entries and not only the
    // top level.
    const fs::path planted = source / "scripts" / c.name;
    fs::create_directories(planted.parent_path());
    c.plant(planted, root.path() / "outside");

    const fs::path destination = root.path() / "copy";
    auto copied = copy_dir_recursive(source, destination);
    ASSERT_FALSE(copied.has_value());
    EXPECT_EQ(copied.error().message(), "Cannot copy " + planted.string() + ": " + c.kind +
                                            " (only directories and regular files are copied)");
    // The refusal leaves no partial tree behind: the whole source is checked before anything is
    // created.
    EXPECT_FALSE(fs::exists(destination));
  }
}

// A destination directory that already exists is entered, but an existing file in it is not
// overwritten: the copy fails with EEXIST (17) and the old content stays.
TEST(CopyDirRecursiveTest, AnExistingFileInTheDestinationEndsTheCopy) {
  TempDir root;
  write_file(root.path() / "src" / "SKILL.md", "new");
  write_file(root.path() / "copy" / "SKILL.md", "old");
  auto copied = copy_dir_recursive(root.path() / "src", root.path() / "copy");
  ASSERT_FALSE(copied.has_value());
  EXPECT_EQ(copied.error().message(), "Failed to copy " + (root.path() / "src" / "SKILL.md").string() + " to " +
                                          (root.path() / "copy" / "SKILL.md").string() +
                                          ": File exists (os error 17)");
  EXPECT_EQ(read_file(root.path() / "copy" / "SKILL.md"), "old");
}

// The directories of the configuration, each holding a skill "foo", and trees beside them that an
// uninstall must never reach.
struct SkillsDirectories {
  // Declared before the paths below, which are built from it; reordering the members would build
  // them from a TempDir not yet constructed.
  TempDir root;
  fs::path first = root.path() / "one" / "skills";
  fs::path second = root.path() / "two" / "skills";

  // "foo" is in both directories, nested in the second; "keep" and the sentinel beside the first
  // skills directory must outlive every removal.
  SkillsDirectories() {
    write_file(first / "foo" / "SKILL.md", "foo");
    write_file(second / "foo" / "scripts" / "a.sh", "a");
    write_file(first / "keep" / "SKILL.md", "keep");
    write_file(root.path() / "one" / "sentinel", "sentinel");
  }
  std::vector<fs::path> directories() const { return {first, second}; }
};

// Both copies of "foo" go and the count says 2; the second call finds none and fails instead of
// reporting zero.
TEST(UninstallSkillTest, RemovesTheSkillFromEveryDirectoryHoldingIt) {
  SkillsDirectories skills;
  auto removed = cmd_uninstall_skill("foo", skills.directories());
  ASSERT_TRUE(removed.has_value()) << removed.error().message();
  EXPECT_EQ(*removed, "Removed skill 'foo' from 2 locations");
  EXPECT_EQ(entries_of(skills.first), std::set<std::string>{"keep"});
  EXPECT_EQ(entries_of(skills.second), std::set<std::string>{});

  auto again = cmd_uninstall_skill("foo", skills.directories());
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "Skill 'foo' not found in any configured skills directory");
}

TEST(UninstallSkillTest, RefusesNamesThatAreNotOneDirectoryName) {
  // Includes a name with an embedded NUL (length 4) and ".." that would reach the directory
  // holding the sentinel; each is refused before anything is removed.
  for (const std::string& name : {std::string(""), std::string("."), std::string(".."), std::string("/etc"),
                                 std::string("a/b"), std::string("foo/"), std::string("fo\0o", 4)}) {
    SCOPED_TRACE(name);
    SkillsDirectories skills;
    auto removed = cmd_uninstall_skill(name, skills.directories());
    ASSERT_FALSE(removed.has_value());
    EXPECT_EQ(removed.error().message(),
              "Invalid skill name '" + name + "': it must be one directory name (not empty, no '/', not '.' or '..')");
    EXPECT_EQ(entries_of(skills.first), (std::set<std::string>{"foo", "keep"}));
    EXPECT_EQ(entries_of(skills.root.path() / "one"), (std::set<std::string>{"sentinel", "skills"}));
    EXPECT_TRUE(fs::exists(skills.second / "foo" / "scripts" / "a.sh"));
  }
}

// A skill that is a directory symlink is removed as the link itself; its target's files stay.
TEST(UninstallSkillTest, RemovesALinkedSkillAsTheLinkOnly) {
  SkillsDirectories skills;
  write_file(skills.root.path() / "elsewhere" / "SKILL.md", "linked");
  fs::create_directory_symlink(skills.root.path() / "elsewhere", skills.first / "linked");
  auto removed = cmd_uninstall_skill("linked", skills.directories());
  ASSERT_TRUE(removed.has_value()) << removed.error().message();
  EXPECT_EQ(*removed, "Removed skill 'linked' from 1 locations");
  EXPECT_FALSE(fs::exists(fs::symlink_status(skills.first / "linked")));
  EXPECT_EQ(read_file(skills.root.path() / "elsewhere" / "SKILL.md"), "linked");
}

TEST(BodyLineCountTest, CountsLinesWithOrWithoutAFinalLineEnd) {
  struct Case {
    std::string body;
    std::size_t lines;
  };
  // A final line end adds no line: "one\n" is 1 line, yet "\n" is also 1 and "a\n\nb" is 3, so an
  // empty line between two ends counts.
  const std::vector<Case> cases = {
      {"", 0}, {"one", 1}, {"one\n", 1}, {"one\ntwo", 2}, {"one\ntwo\n", 2}, {"\n", 1}, {"\n\n", 2}, {"a\n\nb", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(body_line_count(c.body), c.lines);
  }
}

}  // namespace
}  // namespace agent_cli
