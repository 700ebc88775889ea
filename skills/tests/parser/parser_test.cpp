/*
 * Tests the SKILL.md parser. parse_frontmatter_and_body splits a text at its "---" delimiters into
 * decoded front matter and a trimmed body. parse_skill_file reads SKILL.md from a skill folder
 * through the contained-path reader and lists the files of its scripts, references and assets
 * folders. scan_directory lists skill folders under a path. Refusals are checked by kind and exact
 * text, with YAML error positions counted over the whole file. Resource files reached through
 * links that leave the skill folder are dropped with a warning.
 */
#include "agent_skills/parser/parser.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "agent_skills/parser/contained_path.hpp"
#include "support/skill_dirs.hpp"

namespace agent_skills::parser {
namespace {

namespace fs = std::filesystem;
using test_support::CapturedLog;
using test_support::TempDir;
using test_support::write_file;

// Message for a text whose first non-blank characters are not "---".
constexpr std::string_view kNoOpening =
    "Invalid SKILL.md format: SKILL.md must start with YAML frontmatter delimited by '---'";
// Message when the opening delimiter is found but no later line starts with "---".
constexpr std::string_view kNoClosing =
    "Invalid SKILL.md format: SKILL.md frontmatter is missing closing '---' delimiter";

// Each left-out resource adds this warning with its path, as given, appended.
constexpr std::string_view kOutsideLog = "[warning] Skipping path outside the skill directory path=";

// Resource lists follow directory order, which the file system does not fix, so they are sorted
// before comparing.
std::vector<fs::path> sorted(std::vector<fs::path> paths) {
  std::sort(paths.begin(), paths.end());
  return paths;
}

TEST(ParseFrontmatterAndBodyTest, SplitsAtTheDelimiters) {
  struct Case {
    std::string_view name;
    std::string text;
    std::string_view skill;
    std::string_view description;
    std::string_view body;
  };
  // The opening may follow blank lines, and front matter may begin on the opening line itself. The
  // closing delimiter is three hyphens at the start of a line, and whatever follows them on that
  // line, such as a fourth hyphen or "end", starts the body. Only the first closing counts. The
  // body is trimmed of white space at both ends, Unicode spaces included, while "\r\n" inside it
  // is kept.
  const std::vector<Case> cases = {
      {"NothingAfterClosing", "---\nname: a\ndescription: b\n---", "a", "b", ""},
      {"BodyTrimmed", "---\nname: a\ndescription: b\n---\n\n  Do this.\n\nThen that.  \n\n", "a", "b",
       "Do this.\n\nThen that."},
      {"CarriageReturns", "---\r\nname: a\r\ndescription: b\r\n---\r\nLine one\r\nLine two\r\n", "a", "b",
       "Line one\r\nLine two"},
      {"LeadingBlankLines", "\n\n \t\n---\nname: a\ndescription: b\n---\nBody", "a", "b", "Body"},
      {"FourHyphensClose", "---\nname: a\ndescription: b\n----\nBody", "a", "b", "-\nBody"},
      {"WordAfterClosing", "---\nname: a\ndescription: b\n---end\nBody", "a", "b", "end\nBody"},
      {"FrontMatterOnOpeningLine", "---name: a\ndescription: b\n---\n", "a", "b", ""},
      {"BlockScalarCutByDelimiter", "---\nname: a\ndescription: |\n  first\n---\n  more\n", "a", "first", "more"},
      {"LaterDelimitersInBody", "---\nname: a\ndescription: b\n---\nOne\n---\nTwo", "a", "b", "One\n---\nTwo"},
      {"UnicodeWhiteSpaceTrimmed", "\u3000---\nname: a\ndescription: b\n---\nBody\u00a0", "a", "b", "Body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // In BlockScalarCutByDelimiter the block scalar stops at the delimiter line. The description
    // is "first", and the indented "more" after it becomes the trimmed body.
    auto parts = parse_frontmatter_and_body(c.text);
    ASSERT_TRUE(parts.has_value()) << parts.error().text();
    EXPECT_EQ(parts->frontmatter.name, c.skill);
    EXPECT_EQ(parts->frontmatter.description, c.description);
    EXPECT_EQ(parts->body, c.body);
  }
}

TEST(ParseFrontmatterAndBodyTest, RefusesWithTheExactText) {
  struct Case {
    std::string_view name;
    std::string text;
    SkillParseErrorKind kind;
    std::string_view error;
  };
  // Nothing but white space, fewer than three hyphens, a byte order mark before the hyphens, or a
  // heading first all count as a missing opening. An indented "---" does not close. Failures
  // inside the front matter are InvalidFrontmatter, wrapping the reader's text twice over with the
  // two prefixes shown.
  const std::vector<Case> cases = {
      {"Empty", "", SkillParseErrorKind::InvalidFormat, kNoOpening},
      {"OnlyWhiteSpace", " \n\t\r\n", SkillParseErrorKind::InvalidFormat, kNoOpening},
      {"TwoHyphens", "--", SkillParseErrorKind::InvalidFormat, kNoOpening},
      {"ByteOrderMark", "\xEF\xBB\xBF---\nname: a\ndescription: b\n---\n", SkillParseErrorKind::InvalidFormat,
       kNoOpening},
      {"NoFrontMatter", "# Title\n---\n", SkillParseErrorKind::InvalidFormat, kNoOpening},
      {"OnlyOpening", "---", SkillParseErrorKind::InvalidFormat, kNoClosing},
      {"NoClosing", "---\nname: a\ndescription: b\n", SkillParseErrorKind::InvalidFormat, kNoClosing},
      {"IndentedClosing", "---\nname: a\ndescription: b\n  ---\n", SkillParseErrorKind::InvalidFormat, kNoClosing},
      {"EmptyFrontMatter", "---\n---\nBody", SkillParseErrorKind::InvalidFrontmatter,
       "Invalid frontmatter: Failed to parse YAML frontmatter: invalid type: null, expected struct SkillFrontmatter at "
       "line 1 column 4"},
      {"MissingName", "---\ndescription: b\n---\n", SkillParseErrorKind::InvalidFrontmatter,
       "Invalid frontmatter: Failed to parse YAML frontmatter: missing field `name` at line 2 column 1"},
      {"CapitalisedName", "---\nName: a\ndescription: b\n---\n", SkillParseErrorKind::InvalidFrontmatter,
       "Invalid frontmatter: Failed to parse YAML frontmatter: missing field `name` at line 2 column 1"},
      {"RepeatedKey", "---\nname: a\ndescription: b\ndescription: c\n---\n", SkillParseErrorKind::InvalidFrontmatter,
       "Invalid frontmatter: Failed to parse YAML frontmatter: duplicate field `description` at line 4 column 1"},
      {"ScalarFrontMatter", "---\njust text\n---\n", SkillParseErrorKind::InvalidFrontmatter,
       "Invalid frontmatter: Failed to parse YAML frontmatter: invalid type: string \"just text\", expected struct "
       "SkillFrontmatter at line 2 column 1"},
      {"PlaceCountsLeadingLines", "\n\r\n\n---\n\nname: a\nname: b\n---\n", SkillParseErrorKind::InvalidFrontmatter,
       "Invalid frontmatter: Failed to parse YAML frontmatter: duplicate field `name` at line 7 column 1"},
      {"PlaceOnTheOpeningLine", "--- name: [a, b]\ndescription: x\n---\n", SkillParseErrorKind::InvalidFrontmatter,
       "Invalid frontmatter: Failed to parse YAML frontmatter: invalid type: sequence, expected a string at line 1 "
       "column 11"},
      {"SyntaxError", "---\nname: [a\ndescription: b\n---\n", SkillParseErrorKind::InvalidFrontmatter,
       "Invalid frontmatter: Failed to parse YAML frontmatter: did not find expected ',' or ']' while parsing a flow "
       "sequence at line 3 column 12"},
      {"UnknownAnchor", "---\nname: *missing\ndescription: b\n---\n", SkillParseErrorKind::InvalidFrontmatter,
       "Invalid frontmatter: Failed to parse YAML frontmatter: unknown anchor `missing` at line 2 column 7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parts = parse_frontmatter_and_body(c.text);
    ASSERT_FALSE(parts.has_value());
    EXPECT_EQ(parts.error().kind(), c.kind);
    EXPECT_EQ(parts.error().text(), c.error);
  }
}

class ParseSkillFileTest : public ::testing::Test {
 protected:
  fs::path skill_dir() const { return temp_.path() / "pdf-tools"; }
  // Writes a valid SKILL.md with name "pdf-tools" and body "Read it." into temp/pdf-tools and
  // returns that folder, the same one skill_dir() names.
  fs::path write_valid() const {
    return test_support::write_skill_dir(temp_.path(), "pdf-tools",
                                         test_support::skill_text("pdf-tools", "Use when reading PDFs", "Read it."));
  }

  TempDir temp_;
};

TEST_F(ParseSkillFileTest, ReadsTheSkillAndItsResourceFolders) {
  const fs::path dir = write_valid();
  fs::create_directories(dir / "scripts" / "nested");
  write_file(dir / "scripts" / "run.py", "print(1)");
  write_file(dir / "scripts" / "nested" / "deep.py", "");
  fs::create_directories(dir / "references");
  write_file(dir / "references" / "guide.md", "guide");
  fs::create_directories(dir / "assets");
  write_file(dir / "assets" / "logo.png", "png");
  fs::create_symlink("run.py", dir / "scripts" / "linked.py");
  fs::create_directory_symlink("nested", dir / "scripts" / "linked-folder");

  auto skill = parse_skill_file(dir);
  ASSERT_TRUE(skill.has_value()) << skill.error().text();
  EXPECT_EQ(skill->frontmatter.name, "pdf-tools");
  EXPECT_EQ(skill->body, "Read it.");
  // The returned path is the folder passed in.
  EXPECT_EQ(skill->path, dir);
  // Only files directly inside scripts are listed. The file link linked.py counts, while the
  // nested folder, its file and the folder link do not.
  EXPECT_EQ(sorted(skill->scripts), (std::vector<fs::path>{dir / "scripts" / "linked.py", dir / "scripts" / "run.py"}));
  EXPECT_EQ(skill->references, (std::vector<fs::path>{dir / "references" / "guide.md"}));
  EXPECT_EQ(skill->assets, (std::vector<fs::path>{dir / "assets" / "logo.png"}));
}

TEST_F(ParseSkillFileTest, KeepsThePathAsGiven) {
  write_valid();
  // The "." element and the trailing slash must survive, because the path is kept exactly as
  // passed, not normalised.
  const fs::path given = temp_.path() / "." / "pdf-tools/";
  auto skill = parse_skill_file(given);
  ASSERT_TRUE(skill.has_value()) << skill.error().text();
  EXPECT_EQ(skill->path.native(), given.native());
  // A skill without a scripts folder gets an empty list, not an error.
  EXPECT_TRUE(skill->scripts.empty());
}

TEST_F(ParseSkillFileTest, RefusesMissingOrUnreadableSkillFiles) {
  const fs::path dir = skill_dir();
  const fs::path file = dir / "SKILL.md";
  const fs::path outside = temp_.path() / "elsewhere.md";
  write_file(outside, test_support::skill_text("pdf-tools", "Use when reading PDFs", ""));

  struct Case {
    std::string_view name;
    std::function<void()> arrange;
    std::string error;
  };
  // A missing folder, a missing file or a dangling link gives MissingSkillMd naming the folder. A
  // file that exists but cannot be read as text gives a read error naming SKILL.md and the reason.
  // For the oversized file, the reason itself already names the path, so the path appears twice.
  const std::vector<Case> cases = {
      {"MissingDirectory", [] {}, "SKILL.md not found in directory: " + dir.string()},
      {"NoSkillFile", [&] { fs::create_directories(dir); }, "SKILL.md not found in directory: " + dir.string()},
      {"DanglingLink", [&] { fs::create_symlink(dir / "gone.md", file); },
       "SKILL.md not found in directory: " + dir.string()},
      {"SkillFileIsAFolder", [&] { fs::create_directories(file); },
       "Failed to read file " + file.string() + ": Is a directory"},
      {"NotUtf8", [&] { write_file(file, "---\nname: caf\xE9\ndescription: b\n---\n"); },
       "Failed to read file " + file.string() + ": file is not valid UTF-8"},
      {"LinkLeadingOutside", [&] { fs::create_symlink(outside, file); },
       "Failed to read file " + file.string() + ": path leads outside the skill directory"},
      {"Pipe", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); },
       "Failed to read file " + file.string() + ": not a regular file"},
      {"OverOneMebibyte",
       [&] {
         // The front matter plus kMaxTextFileBytes more bytes puts the file just over the limit.
         write_file(file, test_support::skill_text("pdf-tools", "Use when reading PDFs", "") +
                              std::string(kMaxTextFileBytes, 'x'));
       },
       "Failed to read file " + file.string() + ": " + file.string() + " is larger than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh, empty folder; MissingDirectory removes it again so that its
    // arrange step finds no folder at all.
    fs::remove_all(dir);
    fs::create_directories(dir);
    if (std::string_view(c.name) == "MissingDirectory") fs::remove_all(dir);
    c.arrange();
    auto skill = parse_skill_file(dir);
    ASSERT_FALSE(skill.has_value());
    EXPECT_EQ(skill.error().text(), c.error);
  }
}

TEST_F(ParseSkillFileTest, FollowsALinkThatStaysInside) {
  const fs::path dir = skill_dir();
  fs::create_directories(dir / "docs");
  write_file(dir / "docs" / "skill.md", test_support::skill_text("pdf-tools", "Use when reading PDFs", "Inside."));
  // The relative target resolves from the skill folder and stays inside, so the parse follows it.
  fs::create_symlink("docs/skill.md", dir / "SKILL.md");
  auto skill = parse_skill_file(dir);
  ASSERT_TRUE(skill.has_value()) << skill.error().text();
  EXPECT_EQ(skill->body, "Inside.");
}

TEST_F(ParseSkillFileTest, PassesFrontMatterErrorsOnUnchanged) {
  test_support::write_skill_dir(temp_.path(), "pdf-tools", "no front matter");
  auto skill = parse_skill_file(skill_dir());
  ASSERT_FALSE(skill.has_value());
  // The front matter split's error comes back as it was, not wrapped as a read error.
  EXPECT_EQ(skill.error().text(), kNoOpening);
}

TEST_F(ParseSkillFileTest, LeavesOutResourcesThatLeadOutside) {
  const fs::path dir = write_valid();
  const fs::path outside = temp_.path() / "outside";
  fs::create_directories(outside);
  write_file(outside / "tool.sh", "echo");
  // The scripts folder itself is a link to an outside folder, so its whole content is left out.
  fs::create_directory_symlink(outside, dir / "scripts");
  fs::create_directories(dir / "references");
  fs::create_symlink(outside / "tool.sh", dir / "references" / "escape.md");
  // This link points back to SKILL.md in the same skill folder, so it stays inside and is listed
  // under its link path.
  fs::create_symlink("../SKILL.md", dir / "references" / "skill.md");

  CapturedLog log;
  auto skill = parse_skill_file(dir);
  ASSERT_TRUE(skill.has_value()) << skill.error().text();
  EXPECT_TRUE(skill->scripts.empty());
  EXPECT_EQ(skill->references, (std::vector<fs::path>{dir / "references" / "skill.md"}));
  // Two warnings in this order: the scripts folder as one entry, then the single outside
  // reference.
  EXPECT_EQ(test_support::log_lines(log),
            (std::vector<std::string>{
                std::string(kOutsideLog) + (dir / "scripts").string(),
                std::string(kOutsideLog) + (dir / "references" / "escape.md").string(),
            }));
}

TEST(ScanDirectoryTest, GivesNothingForWhatIsNotAFolder) {
  TempDir temp;
  write_file(temp.path() / "file", "x");
  // A missing path, a plain file and an empty folder each give an empty list rather than an error.
  EXPECT_TRUE(scan_directory(temp.path() / "missing", temp.path()).empty());
  EXPECT_TRUE(scan_directory(temp.path() / "file", temp.path()).empty());
  fs::create_directories(temp.path() / "empty");
  EXPECT_TRUE(scan_directory(temp.path() / "empty", temp.path()).empty());
}

}  // namespace
}  // namespace agent_skills::parser
