/*
 * Tests SkillRegistry: scanning skill folders, source precedence, lookups, search, activation
 * under a maximum, lazy body loading, removal by source and concurrent use. Skills come either
 * from scan_directory over real folders in a temporary directory, or from register_skill with a
 * ParsedSkill from parsed(), whose paths point nowhere. A skill registered with a non-empty body
 * keeps that body. One registered with an empty body reads SKILL.md on its first activation and
 * keeps the result from then on.
 */
#include "agent_skills/registry/skill_registry.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/skill_dirs.hpp"

namespace agent_skills::registry {
namespace {

namespace fs = std::filesystem;
using test_support::CapturedLog;
using test_support::log_lines;
using test_support::TempDir;
using test_support::write_file;
using test_support::write_skill;
using Lines = std::vector<std::string>;

// Builds a valid ParsedSkill under the relative path "skills/<name>" with one script, one
// reference and one asset. Nothing exists on disk there, so the body given here is the only one
// the registry can use.
parser::ParsedSkill parsed(std::string name, std::string body = "Body of the skill.",
                           std::string description = "Use when testing") {
  parser::ParsedSkill skill;
  skill.frontmatter.name = name;
  skill.frontmatter.description = std::move(description);
  skill.path = "skills/" + name;
  skill.body = std::move(body);
  skill.scripts = {"skills/" + name + "/scripts/run.py"};
  skill.references = {"skills/" + name + "/references/guide.md"};
  skill.assets = {"skills/" + name + "/assets/logo.png"};
  return skill;
}

// Returns the names sorted, so tests do not depend on the order lists and searches return.
std::vector<std::string> names_of(std::vector<SkillMetadata> list) {
  std::vector<std::string> names;
  for (const auto& item : list) names.push_back(item.name);
  std::sort(names.begin(), names.end());
  return names;
}

class SkillRegistryTest : public ::testing::Test {
 protected:
  TempDir temp_;
};

TEST_F(SkillRegistryTest, ScanRegistersValidSkillsAndLogsWhatItSkips) {
  const fs::path dir = temp_.path() / "skills";
  write_skill(dir, "pdf-tools");
  fs::create_directories(dir / "no-skill-file");
  write_file(dir / "notes.txt", "not a skill");
  // Front matter without a description fails to parse, so this folder is skipped with a warning.
  test_support::write_skill_dir(dir, "broken", "---\nname: broken\n---\n");

  CapturedLog log;
  SkillRegistry registry(20);
  auto count = registry.scan_directory(dir, SkillSource::user());
  ASSERT_TRUE(count.has_value());
  EXPECT_EQ(*count, 1u);
  EXPECT_EQ(registry.skill_count(), 1u);
  Lines lines = log_lines(log);
  // Registration lines follow directory order, which is not fixed, so every line but the final
  // summary is sorted. The folder without SKILL.md and the plain file leave no line at all.
  std::sort(lines.begin(), lines.end() - 1);
  EXPECT_EQ(lines, (Lines{
                       "[info] Registered skill skill=pdf-tools",
                       "[warning] Failed to parse skill, skipping path=" + (dir / "broken").string() +
                           " error=Invalid frontmatter: Failed to parse YAML frontmatter: missing field "
                           "`description` at line 2 column 1",
                       "[info] Scanned skill directory directory=" + dir.string() + " skills_loaded=1",
                   }));
}

TEST_F(SkillRegistryTest, ScanSkipsInvalidSkillsAndLogsWarningsOfValidOnes) {
  const fs::path dir = temp_.path() / "skills";
  // "Bad" uses uppercase letters, which fail name validation with two errors, so it is skipped.
  test_support::write_skill_dir(dir, "Bad", test_support::skill_text("Bad", "Use when failing", "Body"));
  // "quiet" is registered despite two warnings, one about its description and one about its empty
  // body.
  test_support::write_skill_dir(dir, "quiet", test_support::skill_text("quiet", "Extracts tables", ""));

  CapturedLog log;
  SkillRegistry registry(20);
  auto count = registry.scan_directory(dir, SkillSource::user());
  ASSERT_TRUE(count.has_value());
  EXPECT_EQ(*count, 1u);
  Lines lines = log_lines(log);
  std::sort(lines.begin(), lines.end() - 1);
  EXPECT_EQ(lines, (Lines{
                       "[info] Registered skill skill=quiet",
                       "[warning] Skill validation failed, skipping skill=Bad errors=[\"Name must contain only "
                       "lowercase letters, numbers, and hyphens. Must not start or end with a hyphen.\", \"Name must "
                       "not contain uppercase letters\"]",
                       "[warning] skill=quiet warning=Description should explain when to use this skill (e.g., 'Use "
                       "when working with PDF documents')",
                       "[warning] skill=quiet warning=SKILL.md body is empty, consider adding instructions",
                       "[info] Scanned skill directory directory=" + dir.string() + " skills_loaded=1",
                   }));
}

TEST_F(SkillRegistryTest, ScanOfWhatIsNotADirectoryGivesZeroSilently) {
  write_file(temp_.path() / "file", "x");
  CapturedLog log;
  SkillRegistry registry(20);
  for (const fs::path& path : {temp_.path() / "missing", temp_.path() / "file"}) {
    SCOPED_TRACE(path.string());
    auto count = registry.scan_directory(path, SkillSource::user());
    ASSERT_TRUE(count.has_value());
    EXPECT_EQ(*count, 0u);
  }
  // Neither a missing path nor a plain file logs anything.
  EXPECT_EQ(log.text(), "");
}

TEST_F(SkillRegistryTest, ScanOfAnUnlistableDirectoryFails) {
  const fs::path dir = temp_.path() / "locked";
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms::none);
  SkillRegistry registry(20);
  // The variable is declared outside the block so the scan can run while PermissionsHold lives.
  // Permissions are then restored before any assertion can return early.
  std::expected<std::size_t, SkillScanError> count = 0;
  {
    test_support::PermissionsHold hold;
    count = registry.scan_directory(dir, SkillSource::user());
  }
  fs::permissions(dir, fs::perms::owner_all);
  ASSERT_FALSE(count.has_value());
  // The scan error carries the folder's path and the operating system's reason.
  EXPECT_EQ(count.error(), (SkillScanError{dir.string(), "Permission denied"}));
}

TEST_F(SkillRegistryTest, ScanFollowsLinkedSkillFolders) {
  const fs::path dir = temp_.path() / "skills";
  write_skill(temp_.path() / "store", "linked");
  fs::create_directories(dir);
  // The skill folder is only a link to one elsewhere, and the scan follows it.
  fs::create_directory_symlink(temp_.path() / "store" / "linked", dir / "linked");
  SkillRegistry registry(20);
  auto count = registry.scan_directory(dir, SkillSource::user());
  ASSERT_TRUE(count.has_value());
  EXPECT_EQ(*count, 1u);
  EXPECT_TRUE(registry.get_metadata("linked").has_value());
}

TEST_F(SkillRegistryTest, TheLastScanOfANameWinsAndBothCount) {
  write_skill(temp_.path() / "first", "pdf-tools", "First body.");
  write_skill(temp_.path() / "second", "pdf-tools", "Second body.");
  SkillRegistry registry(20);
  auto first = registry.scan_directory(temp_.path() / "first", SkillSource::built_in());
  auto second = registry.scan_directory(temp_.path() / "second", SkillSource::user());
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());
  // Each scan counts its own registration even though the second replaces the first. The counts
  // add up to two while one skill remains, and it comes from the later source.
  EXPECT_EQ(*first + *second, 2u);
  EXPECT_EQ(registry.skill_count(), 1u);
  EXPECT_EQ(registry.get_metadata("pdf-tools")->source, SkillSource::user());
  EXPECT_EQ(registry.activate("pdf-tools"), "Second body.");
}

TEST_F(SkillRegistryTest, AnExtensionNeverReplacesAnOperatorSkill) {
  struct Case {
    std::string_view name;
    SkillSource first;
    SkillSource second;
    bool replaced;
  };
  // A package source cannot replace a skill from a user, built-in or project source. A package can
  // replace another package, and any non-package source can replace a package. register_skill
  // returns whether the new skill was taken.
  const std::vector<Case> cases = {
      {"PackageOverUser", SkillSource::user(), SkillSource::package("ext"), false},
      {"PackageOverBuiltIn", SkillSource::built_in(), SkillSource::package("ext"), false},
      {"PackageOverProject", SkillSource::project(), SkillSource::package("ext"), false},
      {"PackageOverPackage", SkillSource::package("a"), SkillSource::package("b"), true},
      {"UserOverPackage", SkillSource::package("ext"), SkillSource::user(), true},
      {"UserOverUser", SkillSource::user(), SkillSource::user(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SkillRegistry registry(20);
    ASSERT_TRUE(registry.register_skill(parsed("pdf", "first"), c.first));
    // The log is captured only after the first registration, so front() is the second
    // registration's line.
    CapturedLog log;
    EXPECT_EQ(registry.register_skill(parsed("pdf", "second"), c.second), c.replaced);
    EXPECT_EQ(registry.get_metadata("pdf")->source, c.replaced ? c.second : c.first);
    EXPECT_EQ(registry.activate("pdf"), c.replaced ? "second" : "first");
    const Lines lines = log_lines(log);
    ASSERT_FALSE(lines.empty());
    // The refusal warning names both sources by their to_text() spelling.
    const std::string refused = "[warning] Refused extension skill: an operator skill has this name skill=pdf source=" +
                                c.second.to_text() + " registered_source=" + c.first.to_text();
    EXPECT_EQ(lines.front(), c.replaced ? "[info] Registered skill skill=pdf" : refused);
  }
}

TEST_F(SkillRegistryTest, ARefusedExtensionSkillDoesNotCountInTheScan) {
  write_skill(temp_.path() / "ext", "pdf-tools");
  write_skill(temp_.path() / "ext", "own-tool");
  SkillRegistry registry(20);
  ASSERT_TRUE(registry.register_skill(parsed("pdf-tools"), SkillSource::user()));
  // Of the two skills in "ext", "pdf-tools" is refused because a user skill holds that name, so
  // only "own-tool" counts.
  auto count = registry.scan_directory(temp_.path() / "ext", SkillSource::package("ext"));
  ASSERT_TRUE(count.has_value());
  EXPECT_EQ(*count, 1u);
  EXPECT_EQ(registry.get_metadata("pdf-tools")->source, SkillSource::user());
  EXPECT_EQ(registry.get_metadata("own-tool")->source, SkillSource::package("ext"));
}

TEST_F(SkillRegistryTest, HandsOutCopiesOfWhatItHolds) {
  SkillRegistry registry(20);
  parser::ParsedSkill skill = parsed("pdf");
  skill.frontmatter.license = "MIT";
  skill.frontmatter.compatibility = "Linux";
  skill.frontmatter.allowed_tools = "Read";
  skill.frontmatter.metadata = {{"author", "ann"}};
  skill.frontmatter.requires_approval = true;
  skill.frontmatter.capabilities = agent_proto::Sandbox{{"/data"}, {}, {}, {"python3"}, {}};
  ASSERT_TRUE(registry.register_skill(skill, SkillSource::package("ext")));

  EXPECT_EQ(registry.get_scripts("pdf"), (std::vector<fs::path>{"skills/pdf/scripts/run.py"}));
  EXPECT_EQ(registry.get_capabilities("pdf"), skill.frontmatter.capabilities);
  // Metadata is built from name, description, compatibility, source and activated state. The
  // details also carry license, allowed tools, metadata, the approval flag and the skill path.
  EXPECT_EQ(registry.get_metadata("pdf"),
            (SkillMetadata{"pdf", "Use when testing", "Linux", SkillSource::package("ext"), false}));
  EXPECT_EQ(registry.get_details("pdf"),
            (SkillDetails{"pdf", "Use when testing", "MIT", "Linux", "Read", {{"author", "ann"}}, true, "skills/pdf"}));

  // Unknown names give an empty list or no value, not an error.
  EXPECT_TRUE(registry.get_scripts("other").empty());
  EXPECT_FALSE(registry.get_capabilities("other").has_value());
  EXPECT_FALSE(registry.get_metadata("other").has_value());
  EXPECT_FALSE(registry.get_details("other").has_value());
  ASSERT_TRUE(registry.register_skill(parsed("plain"), SkillSource::user()));
  // A skill without capabilities gives no value, not an empty Sandbox.
  EXPECT_FALSE(registry.get_capabilities("plain").has_value());
  EXPECT_EQ(registry.skill_count(), 2u);
}

TEST_F(SkillRegistryTest, ListReportsNothingActivatedWhileSearchDoes) {
  SkillRegistry registry(20);
  ASSERT_TRUE(registry.register_skill(parsed("pdf-tools"), SkillSource::user()));
  ASSERT_TRUE(registry.register_skill(parsed("other"), SkillSource::user()));
  ASSERT_TRUE(registry.activate("pdf-tools").has_value());

  // list() and get_metadata() report activated as false even for an active skill. Only search()
  // reports the real state.
  for (const auto& item : registry.list()) EXPECT_FALSE(item.activated) << item.name;
  EXPECT_FALSE(registry.get_metadata("pdf-tools")->activated);
  const auto found = registry.search("pdf");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0], (SkillMetadata{"pdf-tools", "Use when testing", std::nullopt, SkillSource::user(), true}));
  const auto other = registry.search("other");
  ASSERT_EQ(other.size(), 1u);
  EXPECT_FALSE(other[0].activated);
}

TEST_F(SkillRegistryTest, SearchMatchesNameOrDescriptionInAnyCase) {
  SkillRegistry registry(20);
  ASSERT_TRUE(registry.register_skill(parsed("pdf-tools", "b", "Use when testing"), SkillSource::user()));
  ASSERT_TRUE(registry.register_skill(parsed("reader", "b", "Reads pDf files"), SkillSource::user()));
  ASSERT_TRUE(registry.register_skill(parsed("sheets", "b", "Use for spreadsheets"), SkillSource::user()));
  ASSERT_TRUE(registry.register_skill(parsed("strasse", "b", "Für STRASSE"), SkillSource::user()));
  struct Case {
    std::string_view name;
    std::string_view query;
    std::vector<std::string> found;
  };
  // Matching ignores case, non-ASCII letters included ("FÜR" finds "Für"), and looks in both name
  // and description. An empty query matches every skill.
  const std::vector<Case> cases = {
      {"UpperQuery", "PDF", {"pdf-tools", "reader"}},
      {"MixedQuery", "pDf", {"pdf-tools", "reader"}},
      {"Description", "spreadsheet", {"sheets"}},
      {"NonAscii", "FÜR", {"strasse"}},
      {"EmptyKeepsAll", "", {"pdf-tools", "reader", "sheets", "strasse"}},
      {"NoMatch", "docx", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(names_of(registry.search(c.query)), c.found);
  }
}

TEST_F(SkillRegistryTest, ActivationStopsAtTheMaximum) {
  SkillRegistry registry(2);
  for (const std::string name : {"a", "b", "c"}) {
    ASSERT_TRUE(registry.register_skill(parsed(name, "body " + name), SkillSource::user()));
  }
  EXPECT_EQ(registry.activate("a"), "body a");
  EXPECT_EQ(registry.activate("b"), "body b");
  auto third = registry.activate("c");
  ASSERT_FALSE(third.has_value());
  EXPECT_EQ(third.error(), SkillRegistryError::max_activated(2));
  EXPECT_EQ(third.error().text(), "Maximum activated skills (2) reached, deactivate a skill first");
  CapturedLog log;
  // Activating an already active skill returns its body again, takes no new slot and logs nothing.
  EXPECT_EQ(registry.activate("a"), "body a");
  EXPECT_EQ(log.text(), "");
  registry.deactivate("b");
  // Deactivating "b" freed a slot, so "c" now fits under the maximum of two.
  EXPECT_EQ(registry.activate("c"), "body c");
}

TEST_F(SkillRegistryTest, ActivationChecksTheMaximumBeforeTheName) {
  struct Case {
    std::string_view name;
    std::size_t maximum;
    std::string_view skill;
    std::string error;
  };
  // The maximum is checked first. With zero allowed, even an unknown name gets the maximum error;
  // the not-found error appears only when there is room.
  const std::vector<Case> cases = {
      {"ZeroRefusesKnown", 0, "a", "Maximum activated skills (0) reached, deactivate a skill first"},
      {"ZeroRefusesUnknown", 0, "zzz", "Maximum activated skills (0) reached, deactivate a skill first"},
      {"UnknownName", 1, "zzz", "Skill 'zzz' not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SkillRegistry registry(c.maximum);
    ASSERT_TRUE(registry.register_skill(parsed("a"), SkillSource::user()));
    auto body = registry.activate(c.skill);
    ASSERT_FALSE(body.has_value());
    EXPECT_EQ(body.error().text(), c.error);
  }
}

TEST_F(SkillRegistryTest, ActivationLogsOnlyANewName) {
  SkillRegistry registry(5);
  ASSERT_TRUE(registry.register_skill(parsed("a"), SkillSource::user()));
  CapturedLog log;
  ASSERT_TRUE(registry.activate("a").has_value());
  ASSERT_TRUE(registry.activate("a").has_value());
  registry.deactivate("a");
  registry.deactivate("never-active");
  // Deactivation logs on every call, even for a name that was never active.
  EXPECT_EQ(log_lines(log), (Lines{"[info] Skill activated skill=a", "[info] Skill deactivated skill=a",
                                   "[info] Skill deactivated skill=never-active"}));
}

TEST_F(SkillRegistryTest, LoadsAnEmptyBodyOnceOnActivation) {
  // The body is empty at scan time, so reading it is left to the first activation.
  const fs::path dir = write_skill(temp_.path() / "skills", "lazy", "");
  SkillRegistry registry(5);
  ASSERT_EQ(registry.scan_directory(temp_.path() / "skills", SkillSource::user()), 1u);
  // The file gains a body after registration: the first activation reads it.
  write_file(dir / "SKILL.md", test_support::skill_text("lazy", "Use when lazy", "Loaded later."));
  EXPECT_EQ(registry.activate("lazy"), "Loaded later.");
  // Once loaded, the body is not read again.
  write_file(dir / "SKILL.md", test_support::skill_text("lazy", "Use when lazy", "Changed again."));
  registry.deactivate("lazy");
  EXPECT_EQ(registry.activate("lazy"), "Loaded later.");
  fs::remove_all(dir);
  // Removing the folder shows the loaded body is now held in memory.
  EXPECT_EQ(registry.activate("lazy"), "Loaded later.");
}

TEST_F(SkillRegistryTest, AnEmptyBodyStaysEmptyAfterLoading) {
  const fs::path dir = write_skill(temp_.path() / "skills", "lazy", "");
  SkillRegistry registry(5);
  ASSERT_EQ(registry.scan_directory(temp_.path() / "skills", SkillSource::user()), 1u);
  EXPECT_EQ(registry.activate("lazy"), "");
  // Once loaded, an empty body still counts as loaded and is not read again, so removing the
  // folder changes nothing.
  fs::remove_all(dir);
  registry.deactivate("lazy");
  EXPECT_EQ(registry.activate("lazy"), "");
}

TEST_F(SkillRegistryTest, ABodyThatCannotBeLoadedFailsTheActivation) {
  const fs::path skills = temp_.path() / "skills";
  struct Case {
    std::string_view name;
    std::function<void(const fs::path&)> damage;
    std::string error;
  };
  // Every failed load is a LoadError wrapping the inner reason: the operating system's text for a
  // missing folder, the parser's text for broken front matter, and the contained-path text for a
  // link outside.
  const std::vector<Case> cases = {
      {"DirectoryDeleted", [](const fs::path& dir) { fs::remove_all(dir); },
       "Failed to load skill 'lazy': No such file or directory"},
      {"FrontMatterBroken", [](const fs::path& dir) { write_file(dir / "SKILL.md", "no front matter"); },
       "Failed to load skill 'lazy': Invalid SKILL.md format: SKILL.md must start with YAML frontmatter "
       "delimited by '---'"},
      {"LinkedOutside",
       [this](const fs::path& dir) {
         write_file(temp_.path() / "outside.md", test_support::skill_text("lazy", "Use when", "x"));
         fs::remove(dir / "SKILL.md");
         fs::create_symlink(temp_.path() / "outside.md", dir / "SKILL.md");
       },
       "Failed to load skill 'lazy': path leads outside the skill directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(skills);
    const fs::path dir = write_skill(skills, "lazy", "");
    SkillRegistry registry(5);
    ASSERT_EQ(registry.scan_directory(skills, SkillSource::user()), 1u);
    c.damage(dir);
    CapturedLog log;
    auto body = registry.activate("lazy");
    ASSERT_FALSE(body.has_value());
    EXPECT_EQ(body.error().kind(), SkillRegistryErrorKind::LoadError);
    EXPECT_EQ(body.error().text(), c.error);
    EXPECT_EQ(log.text(), "");
    // A failed load logs nothing and leaves the skill inactive.
    EXPECT_FALSE(registry.search("lazy").front().activated);
  }
}

TEST_F(SkillRegistryTest, AFailedLoadLeavesTheActivatedListAsItWas) {
  const fs::path dir = write_skill(temp_.path() / "skills", "lazy", "");
  // Only one skill may be active, so the failed attempt must not hold that slot, or "other" would
  // be refused.
  SkillRegistry registry(1);
  ASSERT_EQ(registry.scan_directory(temp_.path() / "skills", SkillSource::user()), 1u);
  ASSERT_TRUE(registry.register_skill(parsed("other"), SkillSource::user()));
  fs::remove_all(dir);
  ASSERT_FALSE(registry.activate("lazy").has_value());
  EXPECT_EQ(registry.activate("other"), "Body of the skill.");
}

TEST_F(SkillRegistryTest, ABodyLoadedAtRegistrationSurvivesItsDirectory) {
  const fs::path dir = write_skill(temp_.path() / "skills", "kept", "Kept body.");
  SkillRegistry registry(5);
  ASSERT_EQ(registry.scan_directory(temp_.path() / "skills", SkillSource::user()), 1u);
  // A body present at scan time was kept at registration, so deleting the folder does not affect
  // activation.
  fs::remove_all(dir);
  EXPECT_EQ(registry.activate("kept"), "Kept body.");
}

TEST_F(SkillRegistryTest, UnregisteringASourceRemovesItsSkillsAndTheirActivations) {
  SkillRegistry registry(2);
  ASSERT_TRUE(registry.register_skill(parsed("ext-a"), SkillSource::package("ext")));
  ASSERT_TRUE(registry.register_skill(parsed("ext-b"), SkillSource::package("ext")));
  ASSERT_TRUE(registry.register_skill(parsed("other-ext"), SkillSource::package("other")));
  ASSERT_TRUE(registry.register_skill(parsed("mine"), SkillSource::user()));
  ASSERT_TRUE(registry.activate("ext-a").has_value());
  ASSERT_TRUE(registry.activate("mine").has_value());

  CapturedLog log;
  // Only the two skills of package "ext" go. "other-ext" from another package and the user's
  // "mine" stay.
  EXPECT_EQ(registry.unregister_by_source(SkillSource::package("ext")), 2u);
  EXPECT_EQ(log_lines(log), (Lines{"[info] Unregistered skills by source dropped=2 source=Package(\"ext\")"}));
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_EQ(lines[0].target, "agent_skills::registry");
  EXPECT_EQ(lines[0].message, "Unregistered skills by source");
  ASSERT_EQ(lines[0].values.size(), 2U);
  EXPECT_EQ(lines[0].values[0].name, "dropped");
  // Log fields keep their types: the count is an unsigned 64-bit number and the source is its
  // text.
  EXPECT_EQ(lines[0].values[0].value, agent_log::OwnedFieldValue(std::uint64_t{2}));
  EXPECT_EQ(lines[0].values[1].name, "source");
  EXPECT_EQ(lines[0].values[1].value, agent_log::OwnedFieldValue(std::string("Package(\"ext\")")));
  EXPECT_EQ(names_of(registry.list()), (std::vector<std::string>{"mine", "other-ext"}));
  // "ext-a" left the activated list, so a second skill fits under the maximum of two.
  EXPECT_TRUE(registry.activate("other-ext").has_value());
  // The user's skill keeps its activation.
  EXPECT_TRUE(registry.search("mine").front().activated);
}

TEST_F(SkillRegistryTest, UnregisteringASourceWithoutSkillsIsSilent) {
  SkillRegistry registry(2);
  ASSERT_TRUE(registry.register_skill(parsed("mine"), SkillSource::user()));
  CapturedLog log;
  EXPECT_EQ(registry.unregister_by_source(SkillSource::package("nobody")), 0u);
  EXPECT_EQ(log.text(), "");
  EXPECT_EQ(registry.skill_count(), 1u);
}

TEST_F(SkillRegistryTest, AReplacedExtensionSkillStaysWhenTheFirstExtensionLeaves) {
  SkillRegistry registry(2);
  ASSERT_TRUE(registry.register_skill(parsed("shared", "from a"), SkillSource::package("a")));
  ASSERT_TRUE(registry.register_skill(parsed("shared", "from b"), SkillSource::package("b")));
  ASSERT_TRUE(registry.activate("shared").has_value());
  // "shared" now belongs to package "b", so removing "a" drops nothing and the activation stays.
  EXPECT_EQ(registry.unregister_by_source(SkillSource::package("a")), 0u);
  EXPECT_TRUE(registry.search("shared").front().activated);
}

TEST_F(SkillRegistryTest, ConcurrentCallersSeeAConsistentRegistry) {
  const fs::path skills = temp_.path() / "skills";
  // Eight skills with empty bodies, so each first activation, and each one after a
  // re-registration, reads its file.
  for (int i = 0; i < 8; ++i) write_skill(skills, "lazy-" + std::to_string(i), "");
  SkillRegistry registry(4);
  ASSERT_EQ(registry.scan_directory(skills, SkillSource::user()), 8u);
  std::atomic<int> activated{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        // The names spread over all eight skills from different starting points. For example,
        // thread 3 in round 6 uses "lazy-1".
        const std::string name = "lazy-" + std::to_string((t + round) % 8);
        auto body = registry.activate(name);
        if (body) {
          EXPECT_EQ(*body, "");
          ++activated;
        } else {
          // A body load that keeps losing the race against replacements gives up after three reads.
          const bool expected =
              body.error() == SkillRegistryError::max_activated(4) ||
              body.error() == SkillRegistryError::load_error(name, "the skill changed while its body was loading");
          EXPECT_TRUE(expected) << body.error().text();
          ++refused;
        }
        // Rounds 0, 3, 6 and so on deactivate, so activations both succeed and get refused.
        if (round % 3 == 0) registry.deactivate(name);
        if (round % 5 == 0) {
          // A registration replaces the entry, so a body load running meanwhile must start over.
          parser::ParsedSkill again = parsed("lazy-" + std::to_string(t), "");
          // The path points at the real folder, so a later activation can load the empty body from
          // disk.
          again.path = skills / again.frontmatter.name;
          EXPECT_TRUE(registry.register_skill(std::move(again), SkillSource::user()));
        }
        static_cast<void>(registry.search("lazy"));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // 8 threads times 20 rounds is 160 attempts, each counted once as activated or refused.
  EXPECT_EQ(activated + refused, 160);
  std::size_t active = 0;
  for (const auto& item : registry.search("")) active += item.activated ? 1 : 0;
  // The maximum of four still holds after all the racing.
  EXPECT_LE(active, 4u);
  // Re-registration replaces by name, so the count stays eight.
  EXPECT_EQ(registry.skill_count(), 8u);
}

}  // namespace
}  // namespace agent_skills::registry
