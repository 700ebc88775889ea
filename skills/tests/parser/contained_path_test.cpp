/*
 * Tests resolve_inside and read_text_inside. They accept a path only when its real location, after
 * following links and "..", lies within a skill's root directory. The fixture builds a root
 * holding a script, an inner relative link, a link to an outside file and a link to an outside
 * folder, plus a sibling whose name begins with the root's name. Accepted paths come back
 * canonical. Refused ones give kOutsideSkillDirectory or the operating system's text. Reads are
 * further limited to regular files of at most kMaxTextFileBytes.
 */
#include "agent_skills/parser/contained_path.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/skill_dirs.hpp"

namespace agent_skills::parser {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;
using test_support::write_file;

class ContainedPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root() / "scripts");
    fs::create_directories(temp_.path() / "outside");
    write_file(root() / "scripts" / "run.sh", "echo");
    write_file(temp_.path() / "outside" / "secret", "secret");
    write_file(temp_.path() / "skill-other", "near name");
    // The link target is relative, so it resolves against the link's own folder to scripts/run.sh.
    fs::create_symlink("run.sh", root() / "scripts" / "inner-link");
    fs::create_symlink(temp_.path() / "outside" / "secret", root() / "scripts" / "outer-link");
    // Everything under "linked-folder" really lives outside the root, even though its spelled path
    // starts with root().
    fs::create_directory_symlink(temp_.path() / "outside", root() / "linked-folder");
  }
  fs::path root() const { return temp_.path() / "skill"; }

  TempDir temp_;
};

TEST_F(ContainedPathTest, ResolvesPathsThatStayInside) {
  struct Case {
    std::string_view name;
    fs::path path;
    fs::path resolved;
  };
  // Results are canonical, so expectations are built from the canonical root in case the temporary
  // directory's own path passes through a link.
  const fs::path real_root = fs::canonical(root());
  const std::vector<Case> cases = {
      {"PlainFile", root() / "scripts" / "run.sh", real_root / "scripts" / "run.sh"},
      {"DotsThatStayInside", root() / "scripts" / ".." / "scripts" / "./run.sh", real_root / "scripts" / "run.sh"},
      {"LinkInside", root() / "scripts" / "inner-link", real_root / "scripts" / "run.sh"},
      {"TheRootItself", root(), real_root},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The root itself counts as inside, as the "TheRootItself" case requires.
    auto resolved = resolve_inside(root(), c.path);
    ASSERT_TRUE(resolved.has_value()) << resolved.error();
    EXPECT_EQ(*resolved, c.resolved);
  }
}

TEST_F(ContainedPathTest, RefusesPathsThatLeadOutside) {
  struct Case {
    std::string_view name;
    fs::path path;
    std::string_view error;
  };
  // "skill-other" starts with the same letters as "skill", so containment must compare whole path
  // components, not text prefixes. A path that does not exist fails at resolution with the
  // operating system's text instead of the outside error.
  const std::vector<Case> cases = {
      {"ClimbsOut", root() / ".." / "outside" / "secret", kOutsideSkillDirectory},
      {"ClimbsOutFromAFolder", root() / "scripts" / ".." / ".." / "outside" / "secret", kOutsideSkillDirectory},
      {"AbsoluteElsewhere", temp_.path() / "outside" / "secret", kOutsideSkillDirectory},
      {"SiblingWithSharedPrefix", temp_.path() / "skill-other", kOutsideSkillDirectory},
      {"LinkOutside", root() / "scripts" / "outer-link", kOutsideSkillDirectory},
      {"ThroughLinkedFolder", root() / "linked-folder" / "secret", kOutsideSkillDirectory},
      {"Missing", root() / "scripts" / "absent.sh", "No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto resolved = resolve_inside(root(), c.path);
    ASSERT_FALSE(resolved.has_value());
    EXPECT_EQ(resolved.error(), c.error);
  }
}

TEST_F(ContainedPathTest, ReadsTextOnlyFromInside) {
  auto inside = read_text_inside(root(), root() / "scripts" / "inner-link");
  ASSERT_TRUE(inside.has_value()) << inside.error();
  EXPECT_EQ(*inside, "echo");

  auto outside = read_text_inside(root(), root() / "scripts" / "outer-link");
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(outside.error(), kOutsideSkillDirectory);

  // A folder inside the root resolves, but it cannot be read as text.
  auto folder = read_text_inside(root(), root() / "scripts");
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error(), "Is a directory");
}

// A file of exactly the limit is read whole; one byte more is refused by its size, naming the
// path as given and the limit.
TEST_F(ContainedPathTest, ReadsAtMostOneMebibyte) {
  const fs::path at_limit = root() / "at-limit.md";
  const fs::path over = root() / "over.md";
  write_file(at_limit, std::string(kMaxTextFileBytes, 'a'));
  write_file(over, std::string(kMaxTextFileBytes + 1, 'a'));

  auto whole = read_text_inside(root(), at_limit);
  ASSERT_TRUE(whole.has_value()) << whole.error();
  // kMaxTextFileBytes is 1048576, and a file of exactly that size is read whole.
  EXPECT_EQ(whole->size(), std::size_t{1048576});

  auto refused = read_text_inside(root(), over);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), over.string() + " is larger than 1048576 bytes");
}

}  // namespace
}  // namespace agent_skills::parser
