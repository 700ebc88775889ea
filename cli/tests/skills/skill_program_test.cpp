// The built program's skill commands: installing from a local directory and, through a stand-in
// `git` first on PATH, from a repository; uninstalling from the configured directories; and the
// validation report with its exit status.

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "skills/skill_fixture.hpp"
#include "support/program_runner.hpp"
#include "support/temp_dir.hpp"

namespace quelmo {
namespace {

namespace fs = std::filesystem;
using test_support::entries_of;
using test_support::ProgramResult;
using test_support::read_file;
using test_support::SkillSpec;
using test_support::TempDir;
using test_support::write_file;
using test_support::write_skill;

const std::string kNoCapabilities =
    "Error: Skill 'pdf-tools' has no `capabilities:` block in SKILL.md. Re-run with --allow-undeclared if you accept "
    "the risk; otherwise ask the skill author to add a capabilities: block.\n";

// A home, a temporary directory on the target's file system, a bin directory first on PATH and
// the working directory, all under one test directory.
class SkillProgramTest : public ::testing::Test {
 protected:
  // Declared before every path member because their initializers call root_.path(), and members
  // are initialized in declaration order.
  TempDir root_;
  fs::path home_ = root_.path() / "home";
  fs::path tmp_ = root_.path() / "tmp";
  fs::path bin_ = root_.path() / "bin";
  fs::path work_ = root_.path() / "work";
  fs::path record_ = root_.path() / "record";
  // Not made in SetUp: the program is expected to create it, and entries_of gives an empty set
  // while it is absent.
  fs::path target_ = root_.path() / "target";

  void SetUp() override {
    for (const fs::path& directory : {home_, tmp_, bin_, work_}) fs::create_directories(directory);
  }

  // Runs the built program in work_ with a minimal environment, then applies the changes below;
  // `extra` is applied last, so it can override PATH, TMPDIR or HOME.
  ProgramResult quelmo(std::vector<std::string> args, std::map<std::string, std::string> extra = {},
                       bool with_home = true) {
    test_support::ProgramRun run;
    run.program = QUELMO_PROGRAM;
    run.args = std::move(args);
    run.environment = test_support::minimal_environment();
    run.environment["PATH"] = bin_.string() + ":" + run.environment["PATH"];
    // Clone directories then land in tmp_. This lets the git tests check where a clone went and
    // that tmp_ is empty afterwards.
    run.environment["TMPDIR"] = tmp_.string();
    // When with_home is false, HOME is whatever minimal_environment gives. The tilde tests expect
    // the program to report it as unset.
    if (with_home) run.environment["HOME"] = home_.string();
    for (auto& [name, value] : extra) run.environment[name] = value;
    // Relative sources such as "absent", "plain.txt" or "renamed" resolve against work_, where
    // local_skill writes.
    run.working_directory = work_;
    return run_program(run);
  }

  // A valid skill named after its directory, under the work directory.
  fs::path local_skill(const SkillSpec& spec = {}) {
    const fs::path directory = work_ / spec.name;
    write_skill(directory, spec);
    return directory;
  }

  // The stand-in git, which clones the skill `spec` (in a directory of that name) or fails with
  // `status`.
  void stand_in_git(const SkillSpec& spec, int status = 0) {
    const fs::path fixture = root_.path() / "fixture" / spec.name;
    write_skill(fixture, spec);
    // Each call rewrites the script with a new status and fixture, so every loop iteration can
    // change how git behaves.
    test_support::write_stand_in_git(bin_, record_, fixture, status);
  }

  std::optional<std::vector<std::string>> git_arguments() const {
    if (!fs::exists(record_ / "args")) return std::nullopt;
    std::vector<std::string> lines;
    std::string text = read_file(record_ / "args");
    for (std::size_t start = 0; start < text.size();) {
      const std::size_t end = text.find('\n', start);
      lines.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return lines;
  }
};

// The copy must keep the script's 0755 mode. A second install into the same target is refused with
// status 1 instead of overwriting.
TEST_F(SkillProgramTest, InstallsALocalSkillOnceUnderItsName) {
  const fs::path source = local_skill();
  write_file(source / "scripts" / "run.sh", "#!/bin/sh\n");
  ::chmod((source / "scripts" / "run.sh").c_str(), 0755);

  const auto first = quelmo({"install-skill", source.string(), "--target", target_.string()});
  EXPECT_EQ(first.status, 0) << first.standard_error;
  EXPECT_EQ(first.standard_output, "Installed skill 'pdf-tools' from " + source.string() + " into " +
                                       (target_ / "pdf-tools").string() + "\n");
  EXPECT_EQ(read_file(target_ / "pdf-tools" / "SKILL.md"), read_file(source / "SKILL.md"));
  EXPECT_TRUE(fs::status(target_ / "pdf-tools" / "scripts" / "run.sh").permissions() == fs::perms(0755));

  const auto second = quelmo({"install-skill", source.string(), "--target", target_.string()});
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.standard_error, "Error: Skill 'pdf-tools' is already installed at " +
                                       (target_ / "pdf-tools").string() + "; run uninstall-skill first\n");
}

TEST_F(SkillProgramTest, TheDefaultTargetLiesUnderHome) {
  // With no --target, the install goes under HOME/.config, which is home_ here.
  const auto installed = quelmo({"install-skill", local_skill().string()});
  EXPECT_EQ(installed.status, 0) << installed.standard_error;
  EXPECT_TRUE(fs::exists(home_ / ".config" / "quelmo" / "skills" / "pdf-tools" / "SKILL.md"));
}

// The explicit "~/x" target and the default target both need HOME. Neither may create anything in
// work_, which must hold only the source.
TEST_F(SkillProgramTest, WithoutHomeATildeTargetIsRefusedAndNothingIsCreated) {
  const fs::path source = local_skill();
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"install-skill", source.string(), "--target", "~/x"},
        std::vector<std::string>{"install-skill", source.string()}}) {
    // The two cases differ by argument count, 4 and 2, so the size tells them apart in failure
    // output.
    SCOPED_TRACE(args.size());
    const auto refused = quelmo(args, {}, /*with_home=*/false);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.standard_error, "Error: HOME is not set; cannot expand '~/' in the skills target\n");
    EXPECT_EQ(entries_of(work_), std::set<std::string>{"pdf-tools"});
  }
}

// The refusal also applies to a dry run. The target must stay absent or empty, which entries_of
// reports the same way.
TEST_F(SkillProgramTest, ASkillWithoutCapabilitiesIsRefusedUnlessAccepted) {
  const fs::path source = local_skill({.capabilities = ""});
  for (const bool dry_run : {false, true}) {
    SCOPED_TRACE(dry_run);
    std::vector<std::string> args = {"install-skill", source.string(), "--target", target_.string()};
    if (dry_run) args.push_back("--dry-run");
    const auto refused = quelmo(args);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.standard_error, kNoCapabilities);
    EXPECT_EQ(entries_of(target_), std::set<std::string>{});
  }

  const auto accepted = quelmo({"install-skill", source.string(), "--target", target_.string(), "--allow-undeclared"});
  EXPECT_EQ(accepted.status, 0) << accepted.standard_error;
  // Each expected text is searched for on its own, since other lines may sit around the warning
  // and the audit message on standard error.
  EXPECT_NE(accepted.standard_error.find(
                "WARNING: skill 'pdf-tools' has no `capabilities:` block. The runtime will reject every dispatch in "
                "production until the skill author adds one. Audit-logged.\n"),
            std::string::npos)
      << accepted.standard_error;
  EXPECT_NE(accepted.standard_error.find("skill installed without `capabilities:` block (--allow-undeclared)"),
            std::string::npos)
      << accepted.standard_error;
  EXPECT_TRUE(fs::exists(target_ / "pdf-tools" / "SKILL.md"));
}

TEST_F(SkillProgramTest, ADryRunCreatesOnlyTheTarget) {
  // The listing flattens each capability list: "[/data, /tmp]" is shown as "/data, /tmp", one
  // capability per line, followed by a blank line.
  const fs::path source = local_skill({.capabilities = "capabilities:\n  fs_read: [/data, /tmp]\n  exec: [python3]\n"});
  const fs::path target = target_ / "nested";
  const auto shown = quelmo({"install-skill", source.string(), "--target", target.string(), "--dry-run"});
  EXPECT_EQ(shown.status, 0) << shown.standard_error;
  EXPECT_EQ(shown.standard_output, "Dry run: skill 'pdf-tools' from " + source.string() +
                                       " would install with capabilities:\n"
                                       "  fs_read: /data, /tmp\n  exec: python3\n\n");
  // A dry run still creates the nested target directory but copies nothing into it.
  EXPECT_TRUE(fs::is_directory(target));
  EXPECT_EQ(entries_of(target), std::set<std::string>{});
}

TEST_F(SkillProgramTest, LocalSourcesThatCannotBeInstalledLeaveTheTargetAsItWas) {
  // Skills with different names sit side by side under work_, so each case below names its own
  // source directory.
  local_skill({.name = "Bad_Name"});
  write_file(work_ / "plain.txt", "not a skill");
  const fs::path linked = local_skill({.name = "linked"});
  fs::create_directories(linked / "references");
  // A link inside the skill is refused too: a copy holds files, not links.
  fs::create_symlink("../SKILL.md", linked / "references" / "host");
  const fs::path piped = local_skill({.name = "piped"});
  fs::create_directories(piped / "assets");
  ::mkfifo((piped / "assets" / "pipe").c_str(), 0600);
  // An unrelated existing entry must survive every failed install, so the check below expects
  // exactly {"other"}.
  write_file(target_ / "other" / "SKILL.md", "kept");

  struct Case {
    std::string source;
    std::string error;
  };
  // Only the lowercase "git:" prefix marks a git source: "GIT:..." and an https URL are treated as
  // local paths that do not exist. Bad_Name breaks two name rules, and both messages are joined
  // with "; ".
  const std::vector<Case> cases = {
      {"absent", "Source path does not exist: absent"},
      {"GIT:example.com/x", "Source path does not exist: GIT:example.com/x"},
      {"https://example.com/x", "Source path does not exist: https://example.com/x"},
      {"plain.txt", "Failed to parse skill at plain.txt: SKILL.md not found in directory: plain.txt"},
      {"Bad_Name",
       "Skill validation failed: Name must contain only lowercase letters, numbers, and hyphens. Must not start or end "
       "with a hyphen.; Name must not contain uppercase letters"},
      {"linked", "Cannot copy linked/references/host: a symbolic link (only directories and regular files are copied)"},
      {"piped", "Cannot copy piped/assets/pipe: a FIFO (only directories and regular files are copied)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    const auto failed = quelmo({"install-skill", c.source, "--target", target_.string()});
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.standard_error, "Error: " + c.error + "\n");
    // Holds after every case, so no failure path may leave a partial copy or remove existing
    // entries.
    EXPECT_EQ(entries_of(target_), std::set<std::string>{"other"});
  }
}

TEST_F(SkillProgramTest, GitSourcesNameTheAddressAndTheDestination) {
  struct Case {
    std::string source;
    std::string address;
    std::string name;
  };
  const std::vector<Case> cases = {
      {"git:example.com/org/pdf-tools.git", "https://example.com/org/pdf-tools.git", "pdf-tools"},
      {"git:example.com/org/two.git.git", "https://example.com/org/two.git.git", "two"},
      {"git:https://example.com/org/plain", "https://example.com/org/plain", "plain"},
      {"git:http://127.0.0.1:8080/org/local.git", "http://127.0.0.1:8080/org/local.git", "local"},
      {"git:solo", "https://solo", "solo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    stand_in_git({.name = c.name});
    const auto installed =
        quelmo({"install-skill", c.source, "--target", target_.string()},
               {{"QUELMO_MASTER_KEY", "secret-1"}, {"QUELMO_ADMIN_API_KEY", "secret-2"},
                {"QUELMO_DATABASE_URL", "postgres://u:secret-3@h/db"}, {"KEPT_VARIABLE", "kept"}});
    EXPECT_EQ(installed.status, 0) << installed.standard_error;
    EXPECT_EQ(installed.standard_output, "Installed skill '" + c.name + "' from " + c.address + " into " +
                                             (target_ / c.name).string() + "\n");
    EXPECT_EQ(installed.standard_error.find("WARNING"), std::string::npos) << installed.standard_error;
    EXPECT_TRUE(fs::exists(target_ / c.name / "SKILL.md"));

    const auto args = git_arguments();
    ASSERT_TRUE(args.has_value());
    ASSERT_EQ(args->size(), 5U);
    EXPECT_EQ((std::vector<std::string>(args->begin(), args->begin() + 4)),
              (std::vector<std::string>{"clone", "--depth", "1", c.address}));
    const fs::path clone((*args)[4]);
    EXPECT_EQ(clone.filename(), c.name);
    // The destination is tmp_/<prefixed clone directory>/<skill name>. Only the clone directory
    // between tmp_ and the name is created by the program.
    EXPECT_EQ(clone.parent_path().parent_path(), tmp_);
    EXPECT_TRUE(clone.parent_path().filename().string().starts_with("quelmo-skill-clone-"));
    EXPECT_EQ(read_file(record_ / "parent_mode"), "700\n");
    const std::string environment = read_file(record_ / "env");
    EXPECT_EQ(environment.find("secret-"), std::string::npos) << environment;
    EXPECT_NE(environment.find("KEPT_VARIABLE=kept"), std::string::npos);
    // The clone directory must be gone once the install finishes.
    EXPECT_EQ(entries_of(tmp_), std::set<std::string>{});
  }
}

TEST_F(SkillProgramTest, GitInstallsThatFailLeaveNoCloneBehind) {
  struct Case {
    std::string label;
    SkillSpec fetched;
    int git_status;
    std::vector<std::string> extra_args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"clone fails", {}, 3, {}, "git clone exited with status exit status: 3"},
      {"no capabilities", {.capabilities = ""}, 0, {"--dry-run"},
       kNoCapabilities.substr(7, kNoCapabilities.size() - 8)},
      {"breaks a rule", {.description = ""}, 0, {},
       "Skill validation failed: Description is required and must not be empty"},
      {"named otherwise", {.name = "other-tool"}, 0, {},
       "Skill validation failed: Directory name 'pdf-tools' must match skill name 'other-tool'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    stand_in_git(c.fetched, c.git_status);
    std::vector<std::string> args = {"install-skill", "git:example.com/org/pdf-tools.git", "--target",
                                     target_.string()};
    args.insert(args.end(), c.extra_args.begin(), c.extra_args.end());
    const auto failed = quelmo(args);
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.standard_error, "Error: " + c.error + "\n");
    // After any of these failures, neither the target nor the temporary directory keeps anything.
    EXPECT_EQ(entries_of(target_), std::set<std::string>{});
    EXPECT_EQ(entries_of(tmp_), std::set<std::string>{});
  }
}

TEST_F(SkillProgramTest, AGitDryRunShowsTheCapabilitiesAndKeepsNothing) {
  stand_in_git({});
  const auto shown =
      quelmo({"install-skill", "git:example.com/org/pdf-tools", "--target", target_.string(), "--dry-run"});
  EXPECT_EQ(shown.status, 0) << shown.standard_error;
  EXPECT_EQ(shown.standard_output,
            "Dry run: skill 'pdf-tools' from https://example.com/org/pdf-tools would install with capabilities:\n"
            "  fs_read: /data\n\n");
  // A git dry run clones in order to read the capabilities, but keeps neither the clone nor any
  // target entry.
  EXPECT_EQ(entries_of(target_), std::set<std::string>{});
  EXPECT_EQ(entries_of(tmp_), std::set<std::string>{});
}

TEST_F(SkillProgramTest, AnExistingGitDestinationFailsBeforeGitRuns) {
  stand_in_git({});
  // An existing destination directory, even one holding an unrelated SKILL.md, must stop the
  // install before git runs and stay untouched.
  write_file(target_ / "pdf-tools" / "SKILL.md", "kept");
  const auto failed = quelmo({"install-skill", "git:example.com/org/pdf-tools.git", "--target", target_.string()});
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.standard_error, "Error: Target '" + (target_ / "pdf-tools").string() +
                                       "' already exists, uninstall first or pick another target\n");
  EXPECT_FALSE(git_arguments().has_value());
  EXPECT_EQ(read_file(target_ / "pdf-tools" / "SKILL.md"), "kept");
}

TEST_F(SkillProgramTest, GitSourcesWithoutADirectoryNameAreRefusedBeforeGitRuns) {
  stand_in_git({});
  // Every one of these leaves no usable last segment: a trailing slash, "..", a bare ".git" that
  // strips to nothing, and ".".
  for (const char* rest : {"example.com/org/", "example.com/..", "example.com/org/.git", "."}) {
    SCOPED_TRACE(rest);
    const auto refused = quelmo({"install-skill", std::string("git:") + rest, "--target", target_.string()});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.standard_error,
              "Error: Cannot take a skill directory name from the git source '" + std::string(rest) + "'\n");
    EXPECT_FALSE(git_arguments().has_value());
    // The root may hold only the fixture's own directories plus what stand_in_git made. No clone
    // or other entry may appear at the top level.
    EXPECT_EQ(entries_of(root_.path()),
              (std::set<std::string>{"bin", "fixture", "home", "record", "target", "tmp", "work"}));
  }
}

TEST_F(SkillProgramTest, PlainHttpToARemoteHostIsClonedWithAWarning) {
  const std::string warning =
      "WARNING: cloning http://example.com/org/pdf-tools over plain http; the skill's code travels unauthenticated and "
      "can be altered on the way.\n";
  // Only example.com is remote. The IPv6 loopback, localhost and any 127.x address are cloned over
  // plain http without a warning.
  for (const std::string_view host_text : {"example.com", "[::1]", "localhost", "127.1.2.3"}) {
    const std::string host(host_text);
    SCOPED_TRACE(host);
    stand_in_git({});
    fs::remove_all(target_);
    const auto installed =
        quelmo({"install-skill", "git:http://" + host + "/org/pdf-tools", "--target", target_.string()});
    EXPECT_EQ(installed.status, 0) << installed.standard_error;
    const bool warned = installed.standard_error.find("over plain http") != std::string::npos;
    EXPECT_EQ(warned, host == "example.com") << installed.standard_error;
    if (host == "example.com") {
      EXPECT_NE(installed.standard_error.find(warning), std::string::npos);
      EXPECT_NE(installed.standard_error.find("skill cloned over plain http"), std::string::npos);
    }
  }
}

TEST_F(SkillProgramTest, UninstallRemovesTheSkillFromEveryConfiguredDirectory) {
  const fs::path config = work_ / "framework.toml";
  // The second directory uses "~/b", which expands with HOME to home_/b. foo exists in both
  // directories, so the count below is 2 and bar must stay.
  write_file(config, "[skills]\ndirectories = [\"" + (root_.path() / "a").string() + "\", \"~/b\"]\n");
  write_file(root_.path() / "a" / "foo" / "SKILL.md", "a");
  write_file(home_ / "b" / "foo" / "SKILL.md", "b");
  write_file(home_ / "b" / "bar" / "SKILL.md", "b");

  const auto removed = quelmo({"--config", config.string(), "uninstall-skill", "foo"});
  EXPECT_EQ(removed.status, 0) << removed.standard_error;
  EXPECT_EQ(removed.standard_output, "Removed skill 'foo' from 2 locations\n");
  EXPECT_EQ(entries_of(home_ / "b"), std::set<std::string>{"bar"});

  // Once foo is gone everywhere, a repeat run exits 1 with a not-found error.
  const auto absent = quelmo({"--config", config.string(), "uninstall-skill", "foo"});
  EXPECT_EQ(absent.status, 1);
  EXPECT_EQ(absent.standard_error, "Error: Skill 'foo' not found in any configured skills directory\n");
}

TEST_F(SkillProgramTest, ValidateReportsAValidSkillWithItsWarnings) {
  // The capabilities field is used here to write license and compatibility lines, so the skill has
  // no capabilities block. Validation still calls it valid. The description lacks "Use when",
  // which brings the warning. The three-line body without a final newline counts as 3.
  const fs::path skill = local_skill({.description = "Summarises PDF documents",
                                      .capabilities = "license: MIT\ncompatibility: linux\n",
                                      .body = "one\ntwo\nthree"});
  // Two scripts, no references and one asset give the counts in the report.
  write_file(skill / "scripts" / "a.sh", "a");
  write_file(skill / "scripts" / "b.sh", "b");
  write_file(skill / "assets" / "logo.png", "png");
  const auto report = quelmo({"validate-skill", skill.string()});
  EXPECT_EQ(report.status, 0) << report.standard_error;
  EXPECT_EQ(report.standard_output,
            "Validating skill at: " + skill.string() +
                "\n"
                "Skill 'pdf-tools' is valid\n"
                "  WARNING: Description should explain when to use this skill (e.g., 'Use when working with PDF "
                "documents')\n"
                "\n"
                "Name:        pdf-tools\n"
                "Description: Summarises PDF documents\n"
                "Compatibility: linux\n"
                "License: MIT\n"
                "Body:      3 lines\n"
                "Scripts:   2\n"
                "References: 0\n"
                "Assets:    1\n");
}

TEST_F(SkillProgramTest, ValidateReportsErrorsInFullAndExitsWithOne) {
  // Renaming the directory below breaks the name rule, and the empty body adds a second warning.
  // The default capabilities carry no license or compatibility, so those lines are absent from the
  // report.
  const fs::path skill = local_skill({.description = "Summarises PDF documents", .body = ""});
  fs::rename(skill, work_ / "renamed");
  const auto report = quelmo({"validate-skill", "renamed"});
  EXPECT_EQ(report.status, 1);
  // Validation errors go to standard output as part of the report. Only the exit status, 1,
  // signals them.
  EXPECT_EQ(report.standard_error, "");
  EXPECT_EQ(report.standard_output,
            "Validating skill at: renamed\n"
            "Skill 'pdf-tools' has errors:\n"
            "  ERROR: Directory name 'renamed' must match skill name 'pdf-tools'\n"
            "  WARNING: Description should explain when to use this skill (e.g., 'Use when working with PDF "
            "documents')\n"
            "  WARNING: SKILL.md body is empty, consider adding instructions\n"
            "\n"
            "Name:        pdf-tools\n"
            "Description: Summarises PDF documents\n"
            "Body:      0 lines\n"
            "Scripts:   0\n"
            "References: 0\n"
            "Assets:    0\n");
}

// Without SKILL.md, the report stops after its first line, and the error goes to standard error
// instead.
TEST_F(SkillProgramTest, ValidateOfADirectoryWithoutSkillFileFailsAfterTheFirstLine) {
  fs::create_directories(work_ / "empty");
  const auto report = quelmo({"validate-skill", "empty"});
  EXPECT_EQ(report.status, 1);
  EXPECT_EQ(report.standard_output, "Validating skill at: empty\n");
  EXPECT_EQ(report.standard_error, "Error: SKILL.md not found in directory: empty\n");
}

}  // namespace
}  // namespace quelmo
