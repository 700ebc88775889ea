/*
 * Tests load_env_file, which reads a .env file into the process environment and logs one line for
 * the outcome. The file is either the given path or one found by searching upward from the working
 * directory. A second, warning line is logged when a loaded file sits in a git working tree that
 * no .gitignore guards. Each test runs in a fresh temporary tree that the fixture makes the
 * working directory, with the test variables unset before and after. Results are read back through
 * getenv and LogCapture. find_env_file_walking_up is checked alongside, since its search differs
 * for directories.
 */
#include "env_file_loader.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace quelmo {
namespace {

namespace fs = std::filesystem;
using agent_proto::test_support::LogCapture;

// Fixed log texts; kLoaded, kFailed and kUnguarded end where the path or error is appended.
constexpr std::string_view kLoaded = "Loaded .env file env_file=";
constexpr std::string_view kNotFound = "No .env file found; relying on process environment";
constexpr std::string_view kFailed = "Failed to load .env file; relying on process environment error=";
constexpr std::string_view kUnguarded =
    "Loaded .env file inside a git working tree, but no .gitignore along the parent walk excludes `.env`. Add "
    "`.env` to .gitignore to avoid committing secrets. env_file=";

// The variables the tests define; none is set before or after a test.
const std::vector<std::string> kVariables = {"QUELMO_ENVTEST_A", "QUELMO_ENVTEST_B", "QUELMO_ENVTEST_C",
                                             "QUELMO_ENVTEST_D", "QUELMO_ENVTEST_KEPT", "QUELMO_ENVTEST_EMPTY",
                                             "QUELMO_ENVTEST_BYTES", "QUELMO_ENVTEST_TWICE"};

// Makes any missing parent directories, then writes the content in binary mode so \r\n and other
// bytes reach the file unchanged; it also writes .gitignore files.
void write_env_text(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// Nothing means unset, which the tests tell apart from set to empty.
std::optional<std::string> variable(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

struct Logged {
  agent_log::Level level;
  std::string text;
  friend bool operator==(const Logged&, const Logged&) = default;
};

void PrintTo(const Logged& line, std::ostream* out) { *out << agent_log::upper_case_name(line.level) << " " << line.text; }

// A test in a fresh temporary tree: the working directory moves there (and back afterwards),
// the test variables are unset around it and the log is captured.
class EnvFileLoaderTest : public ::testing::Test {
 protected:
  // The working directory is saved before moving. The temporary directory's canonical path is used
  // so that paths found by searching from the working directory compare equal to paths built from
  // root_.
  EnvFileLoaderTest() : previous_directory_(fs::current_path()) {
    for (const auto& name : kVariables) ::unsetenv(name.c_str());
    root_ = fs::canonical(dir_.path());
    fs::current_path(root_);
  }
  // Moving back out before the members are destroyed means dir_, destroyed last, removes a tree
  // that is no longer the working directory.
  ~EnvFileLoaderTest() override {
    fs::current_path(previous_directory_);
    for (const auto& name : kVariables) ::unsetenv(name.c_str());
  }

  // Creates the directory if needed and makes it the working directory for the searches.
  void enter(const fs::path& directory) {
    fs::create_directories(directory);
    fs::current_path(directory);
  }

  // The lines logged so far; each belongs to the program's main module.
  std::vector<Logged> logged() const {
    std::vector<Logged> lines;
    for (const auto& line : log_.lines()) {
      // A line from any other target fails the test but is still returned.
      EXPECT_EQ(line.target, "quelmo") << line.text;
      lines.push_back({line.level, line.text});
    }
    return lines;
  }

  // Declared first, so the tree exists before the constructor body uses it and is removed only
  // after the other members are gone.
  test_support::TempDir dir_;
  fs::path root_;
  // Captures the whole test's log; tests that check one call at a time use a capture of their own.
  LogCapture log_;

 private:
  fs::path previous_directory_;
};

// Variables already set keep their values, even when empty. A name defined twice keeps its first
// value. Both ${NAME} and $NAME are substituted. A relative path is resolved against the working
// directory and logged as given.
TEST_F(EnvFileLoaderTest, SetsOnlyWhatIsNotSetAndTheFirstDefinitionWins) {
  write_env_text(root_ / "custom.env",
             "QUELMO_ENVTEST_KEPT=file\n"
             "QUELMO_ENVTEST_EMPTY=file\n"
             "QUELMO_ENVTEST_BYTES=file\n"
             "QUELMO_ENVTEST_TWICE=first\n"
             "QUELMO_ENVTEST_TWICE=second\n"
             "QUELMO_ENVTEST_A=new\n"
             "QUELMO_ENVTEST_B=${QUELMO_ENVTEST_KEPT}+$QUELMO_ENVTEST_TWICE\n");
  ::setenv("QUELMO_ENVTEST_KEPT", "shell", 1);
  ::setenv("QUELMO_ENVTEST_EMPTY", "", 1);
  ::setenv("QUELMO_ENVTEST_BYTES", "\xff", 1);

  load_env_file(fs::path("custom.env"));

  EXPECT_EQ(variable("QUELMO_ENVTEST_KEPT"), "shell");
  EXPECT_EQ(variable("QUELMO_ENVTEST_EMPTY"), "");
  // A value that is not UTF-8 counts as unset.
  EXPECT_EQ(variable("QUELMO_ENVTEST_BYTES"), "file");
  EXPECT_EQ(variable("QUELMO_ENVTEST_TWICE"), "first");
  EXPECT_EQ(variable("QUELMO_ENVTEST_A"), "new");
  // Substitutions see the environment as loading has left it so far.
  EXPECT_EQ(variable("QUELMO_ENVTEST_B"), "shell+first");
  // The log line's text is its message followed by its fields; here the only field is the path as
  // given.
  EXPECT_EQ(logged(), (std::vector<Logged>{{agent_log::Level::info, std::string(kLoaded) + "custom.env"}}));
  const auto lines = log_.lines();
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_EQ(lines[0].message, "Loaded .env file");
  EXPECT_EQ(lines[0].fields, (std::map<std::string, std::string, std::less<>>{{"env_file", "custom.env"}}));
}

// With no path, the working directory's .env is found. Lines before the malformed one take effect
// and nothing from it on. The warning shows the bad line with its value replaced by ***, so the
// value never reaches the log.
TEST_F(EnvFileLoaderTest, StopsAtTheFirstMalformedLineAndLogsItMasked) {
  write_env_text(root_ / ".env",
             "QUELMO_ENVTEST_A=1\n"
             "QUELMO_ENVTEST_B=2\n"
             "QUELMO_ENVTEST_C=sk-live secret\n"
             "QUELMO_ENVTEST_D=4\n");

  load_env_file(std::nullopt);

  EXPECT_EQ(variable("QUELMO_ENVTEST_A"), "1");
  EXPECT_EQ(variable("QUELMO_ENVTEST_B"), "2");
  EXPECT_EQ(variable("QUELMO_ENVTEST_C"), std::nullopt);
  EXPECT_EQ(variable("QUELMO_ENVTEST_D"), std::nullopt);
  EXPECT_EQ(logged(), (std::vector<Logged>{{agent_log::Level::warn,
                                            std::string(kFailed) +
                                                "Error parsing line: 'QUELMO_ENVTEST_C=***', error at line index: 25"}}));
}

// Only a missing file, whether the file itself or a directory on its path is absent, counts as no
// file and logs at debug. Other open errors log a warning with the system error. A path is logged
// as given, absolute or relative, even when its variable is already set.
TEST_F(EnvFileLoaderTest, LogsEachOutcome) {
  struct Case {
    std::string name;
    std::optional<fs::path> path;
    Logged expected;
  };
  write_env_text(root_ / "good.env", "QUELMO_ENVTEST_A=1\n");
  fs::create_directories(root_ / "a-directory");
  const std::vector<Case> cases = {
      {"Loaded", fs::path("good.env"), {agent_log::Level::info, std::string(kLoaded) + "good.env"}},
      {"LoadedAsGivenAbsolute", root_ / "good.env", {agent_log::Level::info, std::string(kLoaded) + (root_ / "good.env").string()}},
      {"MissingExplicitPath", fs::path("missing.env"), {agent_log::Level::debug, std::string(kNotFound)}},
      {"MissingDirectoryOnTheWay", fs::path("nowhere/.env"), {agent_log::Level::debug, std::string(kNotFound)}},
      {"DirectoryGiven", fs::path("a-directory"), {agent_log::Level::warn, std::string(kFailed) + "Is a directory (os error 21)"}},
      {"NotADirectoryOnTheWay",
       fs::path("good.env/.env"),
       {agent_log::Level::warn, std::string(kFailed) + "Not a directory (os error 20)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A capture per case, so earlier cases' lines are not counted.
    LogCapture capture;
    load_env_file(c.path);
    std::vector<Logged> lines;
    for (const auto& line : capture.lines()) lines.push_back({line.level, line.text});
    EXPECT_EQ(lines, std::vector<Logged>{c.expected});
  }
}

// A working directory that no longer exists means no file and no error for both searches.
TEST_F(EnvFileLoaderTest, ARemovedWorkingDirectoryMeansNoFile) {
  enter(root_ / "gone");
  fs::remove(root_ / "gone");

  load_env_file(std::nullopt);

  EXPECT_EQ(logged(), (std::vector<Logged>{{agent_log::Level::debug, std::string(kNotFound)}}));
  EXPECT_EQ(find_env_file_walking_up(), std::nullopt);
}

// load_env_file's search skips a directory named .env and takes the parent's file.
// find_env_file_walking_up instead stops at the first entry named .env, even a directory.
TEST_F(EnvFileLoaderTest, SearchesPassOverDirectoriesDifferently) {
  write_env_text(root_ / ".env", "QUELMO_ENVTEST_A=parent\n");
  fs::create_directories(root_ / "sub" / ".env");
  enter(root_ / "sub");

  load_env_file(std::nullopt);

  EXPECT_EQ(variable("QUELMO_ENVTEST_A"), "parent");
  EXPECT_EQ(logged(), (std::vector<Logged>{{agent_log::Level::info, std::string(kLoaded) + (root_ / ".env").string()}}));
  EXPECT_EQ(find_env_file_walking_up(), root_ / "sub" / ".env");
}

// A link to a file is followed and logged under the link's own path, not its target; the dangling
// link in the working directory is passed over.
TEST_F(EnvFileLoaderTest, SearchesFollowSymbolicLinks) {
  write_env_text(root_ / "real.env", "QUELMO_ENVTEST_A=linked\n");
  fs::create_directories(root_ / "sub" / "inner");
  fs::create_symlink(root_ / "real.env", root_ / "sub" / ".env");
  fs::create_symlink(root_ / "missing", root_ / "sub" / "inner" / ".env");
  enter(root_ / "sub" / "inner");

  load_env_file(std::nullopt);

  EXPECT_EQ(variable("QUELMO_ENVTEST_A"), "linked");
  EXPECT_EQ(logged(), (std::vector<Logged>{{agent_log::Level::info, std::string(kLoaded) + (root_ / "sub" / ".env").string()}}));
  // A dangling link counts as no entry for both searches.
  EXPECT_EQ(find_env_file_walking_up(), root_ / "sub" / ".env");
}

TEST_F(EnvFileLoaderTest, WarnsAboutAFileThatGitDoesNotIgnore) {
  struct Case {
    std::string name;
    // Files (path relative to the case's tree, content); a path ending in "/" is a directory.
    std::vector<std::pair<std::string, std::string>> files;
    // The working directory, relative to the tree.
    std::string working_directory;
    // The `--env-file` value: relative to the working directory when `relative`, else to the tree.
    std::string env_file;
    bool warned;
    bool relative = false;
  };
  const std::vector<Case> cases = {
      {"NoGitignore", {{"repo/.git/", ""}}, "repo", "repo/.env", true},
      {"DotEnvLine", {{"repo/.git/", ""}, {"repo/.gitignore", "target\n.env\n"}}, "repo", "repo/.env", false},
      {"StarDotEnvLine", {{"repo/.git/", ""}, {"repo/.gitignore", "*.env\n"}}, "repo", "repo/.env", false},
      {"RootedDotEnvLine", {{"repo/.git/", ""}, {"repo/.gitignore", "/.env\n"}}, "repo", "repo/.env", false},
      {"DotEnvStarLine", {{"repo/.git/", ""}, {"repo/.gitignore", ".env*\n"}}, "repo", "repo/.env", false},
      {"TrimmedCrLfLine", {{"repo/.git/", ""}, {"repo/.gitignore", "x\r\n  .env \t\r\n"}}, "repo", "repo/.env", false},
      {"OnlySubdirectoryPattern", {{"repo/.git/", ""}, {"repo/.gitignore", "**/.env\n"}}, "repo", "repo/.env", true},
      {"LineWithComment", {{"repo/.git/", ""}, {"repo/.gitignore", ".env # secrets\n"}}, "repo", "repo/.env", true},
      {"GitignoreNotUtf8", {{"repo/.git/", ""}, {"repo/.gitignore", "\xff\n.env\n"}}, "repo", "repo/.env", true},
      {"GitignoreIsADirectory", {{"repo/.git/", ""}, {"repo/.gitignore/", ""}}, "repo", "repo/.env", true},
      {"GitignoreBetween",
       {{"repo/.git/", ""}, {"repo/app/.gitignore", ".env\n"}},
       "repo/app",
       "repo/app/.env",
       false},
      {"GitignoreInTheFilesDirectoryBelowTheRoot",
       {{"repo/.git/", ""}, {"repo/app/deep/.gitignore", "*.env\n"}},
       "repo",
       "repo/app/deep/.env",
       false},
      {"GitignoreAboveTheGitDirectoryNotCounted",
       {{".gitignore", ".env\n"}, {"repo/.git/", ""}},
       "repo",
       "repo/.env",
       true},
      {"GitEntryIsAFile", {{"repo/.git", "gitdir: /elsewhere\n"}}, "repo", "repo/.env", true},
      {"OutsideAnyWorkingTree", {}, "plain", "plain/.env", false},
      // A relative path is checked from the directory that holds it, up to the working tree's root.
      {"RelativePathWithoutDirectoryPart", {{"repo/.git/", ""}}, "repo/app", ".env", true, true},
      {"RelativePathInTheRoot", {{"repo/.git/", ""}}, "repo", ".env", true, true},
      {"RelativePathUpward", {{"repo/.git/", ""}}, "repo/a/b", "../.env", true, true},
      {"RelativePathOutsideAnyWorkingTree", {}, "plain", ".env", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A tree per case keeps one case's .git and .gitignore entries from affecting another.
    const fs::path tree = root_ / c.name;
    for (const auto& [path, content] : c.files) {
      if (path.ends_with('/')) {
        fs::create_directories(tree / path);
      } else {
        write_env_text(tree / path, content);
      }
    }
    enter(tree / c.working_directory);
    // A relative path stays relative, so the loader receives and logs it as a command line would
    // give it.
    const fs::path env_file = c.relative ? fs::path(c.env_file) : tree / c.env_file;
    // Written through its absolute form, resolved against the working directory just entered.
    write_env_text(fs::absolute(env_file), "QUELMO_ENVTEST_A=1\n");
    LogCapture capture;

    load_env_file(env_file);

    std::vector<Logged> lines;
    for (const auto& line : capture.lines()) lines.push_back({line.level, line.text});
    std::vector<Logged> expected{{agent_log::Level::info, std::string(kLoaded) + env_file.string()}};
    // The warning follows the load line and names the path as given.
    if (c.warned) expected.push_back({agent_log::Level::warn, std::string(kUnguarded) + env_file.string()});
    EXPECT_EQ(lines, expected);
    ::unsetenv("QUELMO_ENVTEST_A");
  }
}

// A load that fails partway keeps the lines before the failure and logs only the parse warning. It
// skips the .gitignore check even though the file lies in an unguarded tree.
TEST_F(EnvFileLoaderTest, NoGitCheckAfterAFailedLoad) {
  fs::create_directories(root_ / "repo" / ".git");
  write_env_text(root_ / "repo" / ".env", "QUELMO_ENVTEST_A=1\nbroken\n");
  enter(root_ / "repo");

  load_env_file(std::nullopt);

  EXPECT_EQ(variable("QUELMO_ENVTEST_A"), "1");
  EXPECT_EQ(logged(), (std::vector<Logged>{{agent_log::Level::warn,
                                            std::string(kFailed) + "Error parsing line: '***', error at line index: 6"}}));
}

}  // namespace
}  // namespace quelmo
