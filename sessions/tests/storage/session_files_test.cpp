/*
 * Tests the synchronous file layer that stores each session as '<id>.json' inside a given
 * directory: save_session_file, load_session_file, list_session_files and delete_session_file. A
 * save writes the indented JSON to '.<id>.tmp.' plus 32 hex digits and renames it onto the target,
 * creating missing directories with mode 0700 and the file with 0600. Loads refuse unsafe ids,
 * non-regular files and files over the frame size limit. Listing skips corrupt or unreadable files
 * with a logged warning and sorts by id bytes. The last test kills a saving child process at
 * varied points and checks that a whole version remains.
 */
#include "storage/session_files.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "agent_proto/json/text_writer.hpp"
#include "agent_sessions/model/session_json.hpp"
#include "support/sessions.hpp"
#include "support/size_limit.hpp"
#include "support/temp_dir.hpp"

namespace agent_sessions::storage::files {
namespace {

using namespace std::string_literals;
using agent_proto::FrameworkError;
using agent_proto::FrameworkErrorCode;
using agent_proto::Json;
using model::Session;
using model::SessionMeta;
using test_support::CapturedLog;
using test_support::chain_session;
using test_support::mode_of;
using test_support::names_in;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

Session named(std::string id, std::size_t nodes = 1) { return chain_session(std::move(id), nodes); }

std::vector<std::string> ids_of(const std::vector<SessionMeta>& list) {
  std::vector<std::string> ids;
  for (const auto& meta : list) ids.push_back(meta.id);
  return ids;
}

// Every error here must be non-retryable with no partial output. details defaults to none, so a
// caller that omits it also checks that none are attached.
void expect_error(const FrameworkError& error, FrameworkErrorCode code, std::string_view message,
                  const std::optional<Json>& details = std::nullopt) {
  EXPECT_EQ(error.code, code);
  EXPECT_EQ(error.message, message);
  EXPECT_EQ(error.details, details);
  EXPECT_FALSE(error.retryable);
  EXPECT_FALSE(error.partial_output.has_value());
}

// Each unsafe id is refused by save, load and delete with one message, before anything on disk is
// touched.
TEST(SessionFilesTest, RefusedIdsTouchNoFile) {
  const TempDir temp;
  const std::filesystem::path dir = temp.path() / "sessions";
  const std::filesystem::path outside = temp.path() / "x.json";
  // '../x' joined under 'sessions' would name this file, so its survival, together with the
  // missing 'sessions' directory, shows the id was refused before any path use.
  write_file(outside, model::write_session_indented(named("x")));
  for (const std::string& id : {""s, "."s, ".."s, "../x"s, "a/b"s, "a\\b"s, "a\0b"s}) {
    SCOPED_TRACE(id);
    const std::string message = "Invalid session id '" + id + "'";
    auto saved = save_session_file(dir, named(id));
    ASSERT_FALSE(saved.has_value());
    expect_error(saved.error(), FrameworkErrorCode::SessionStorageError, message);
    auto loaded = load_session_file(dir, id);
    ASSERT_FALSE(loaded.has_value());
    expect_error(loaded.error(), FrameworkErrorCode::SessionStorageError, message);
    auto deleted = delete_session_file(dir, id);
    ASSERT_FALSE(deleted.has_value());
    expect_error(deleted.error(), FrameworkErrorCode::SessionStorageError, message);
  }
  // The directory was not created and the file one level up is still there.
  EXPECT_EQ(names_in(temp.path()), (std::set<std::string>{"x.json"}));
}

// Accepted ids map to '<id>.json' verbatim, load back equal and list in byte order. '.' (0x2E)
// sorts before ':' (0x3A), so 'a.json' comes before 'a:b', and 'ü', whose UTF-8 begins with 0xC3,
// sorts last.
TEST(SessionFilesTest, UnusualButSafeIdsAreStoredUnderTheirOwnNames) {
  const TempDir temp;
  const std::vector<std::string> ids = {".x", "a..b", "a.json", "with space", "a:b", "\u00fcber"};
  for (const auto& id : ids) {
    SCOPED_TRACE(id);
    const Session session = named(id, 2);
    ASSERT_TRUE(save_session_file(temp.path(), session).has_value());
    EXPECT_TRUE(std::filesystem::exists(temp.path() / (id + ".json")));
    auto loaded = load_session_file(temp.path(), id);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
    EXPECT_EQ(*loaded, session);
  }
  auto listed = list_session_files(temp.path());
  ASSERT_TRUE(listed.has_value()) << listed.error().message;
  EXPECT_EQ(ids_of(*listed), (std::vector<std::string>{".x", "a..b", "a.json", "a:b", "with space", "\u00fcber"}));
  for (const auto& id : ids) EXPECT_TRUE(delete_session_file(temp.path(), id).has_value()) << id;
  EXPECT_TRUE(names_in(temp.path()).empty());
}

// A missing directory lists as empty rather than as an error, while load and delete report
// SessionNotFound; none of the three creates the directory.
TEST(SessionFilesTest, WithoutADirectoryNothingIsStoredAndTheFirstSaveCreatesIt) {
  const TempDir temp;
  const std::filesystem::path dir = temp.path() / "a" / "b" / "c";
  auto listed = list_session_files(dir);
  ASSERT_TRUE(listed.has_value());
  EXPECT_TRUE(listed->empty());
  auto loaded = load_session_file(dir, "s");
  ASSERT_FALSE(loaded.has_value());
  expect_error(loaded.error(), FrameworkErrorCode::SessionNotFound, "Session 's' not found", Json{{"id", "s"}});
  auto deleted = delete_session_file(dir, "s");
  ASSERT_FALSE(deleted.has_value());
  expect_error(deleted.error(), FrameworkErrorCode::SessionNotFound, "Session 's' not found");
  EXPECT_FALSE(std::filesystem::exists(temp.path() / "a"));

  // A permissive umask of 022 ensures the 0700 and 0600 checked below come from the save itself
  // rather than from a restrictive umask. The old umask is put back right after.
  const mode_t previous = ::umask(022);
  auto saved = save_session_file(dir, named("s"));
  ::umask(previous);
  ASSERT_TRUE(saved.has_value()) << saved.error().message;
  // Each directory the save had to create gets 0700, not only the last one.
  for (const auto& made : {temp.path() / "a", temp.path() / "a" / "b", dir}) EXPECT_EQ(mode_of(made), 0700u) << made;
  EXPECT_EQ(mode_of(dir / "s.json"), 0600u);
}

// An existing directory is not changed to 0700; only the new file gets 0600.
TEST(SessionFilesTest, AnExistingDirectoryKeepsItsMode) {
  const TempDir temp;
  const std::filesystem::path dir = temp.path() / "shared";
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  // mkdir's mode is reduced by the umask, so chmod pins the directory at exactly 0755.
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  ASSERT_TRUE(save_session_file(dir, named("s")).has_value());
  EXPECT_EQ(mode_of(dir), 0755u);
  EXPECT_EQ(mode_of(dir / "s.json"), 0600u);
}

// The file's bytes equal write_session_indented's output, ending at the closing brace with no
// trailing newline. The first 14 bytes are '{', a newline, two spaces and the id field.
TEST(SessionFilesTest, SavedFileIsTheIndentedSessionExactly) {
  const TempDir temp;
  Session session = named("s", 3);
  session.checkpoints.emplace("cp", "n1");
  ASSERT_TRUE(save_session_file(temp.path(), session).has_value());
  const std::string bytes = read_file(temp.path() / "s.json");
  EXPECT_EQ(bytes, model::write_session_indented(session));
  // Checked before back(), so an empty file fails here instead of calling back() on an empty
  // string.
  ASSERT_FALSE(bytes.empty());
  EXPECT_EQ(bytes.back(), '}');
  EXPECT_EQ(bytes.substr(0, 14), "{\n  \"id\": \"s\",");
  // Saving stamps nothing: what is loaded equals what was saved, updated_at included.
  auto loaded = load_session_file(temp.path(), "s");
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(*loaded, session);
  // No temporary file remains after a save.
  EXPECT_EQ(names_in(temp.path()), (std::set<std::string>{"s.json"}));
}

// A second save of the same id replaces the file; the directory still holds only 's.json'.
TEST(SessionFilesTest, ASecondSaveReplacesTheFirst) {
  const TempDir temp;
  ASSERT_TRUE(save_session_file(temp.path(), named("s", 1)).has_value());
  const Session second = named("s", 5);
  ASSERT_TRUE(save_session_file(temp.path(), second).has_value());
  auto loaded = load_session_file(temp.path(), "s");
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(*loaded, second);
  EXPECT_EQ(names_in(temp.path()), (std::set<std::string>{"s.json"}));
}

// Load reports bad JSON as SessionCorrupted, with id, path and parse error in details. It reports
// read failures as SessionStorageError without details. List skips both kinds, logging a corrupt
// or unreadable warning for each.
TEST(SessionFilesTest, CorruptAndUnreadableFilesFailLoadAndAreSkippedByList) {
  const TempDir temp;
  const std::filesystem::path& dir = temp.path();
  ASSERT_TRUE(save_session_file(dir, named("good")).has_value());
  write_file(dir / "bad.json", "<session/>");
  // Well-formed JSON without updated_at. The text is 49 characters long, so column 49 in the
  // expected error is its closing brace, where the object ends.
  write_file(dir / "half.json", R"({"id":"half","created_at":"2025-01-02T03:04:05Z"})");
  // Tests may run as root, which reads any file whatever its mode: a directory is what cannot
  // be read as a file.
  ASSERT_TRUE(std::filesystem::create_directory(dir / "x.json"));
  // Neither a FIFO (whose open would wait for a writer) nor a device (endless or empty) is read.
  ASSERT_EQ(::mkfifo((dir / "f.json").c_str(), 0600), 0);
  // The link leads to a device, which load refuses as not a regular file, the same as the FIFO.
  std::filesystem::create_symlink("/dev/null", dir / "z.json");

  struct Case {
    std::string id;
    FrameworkErrorCode code;
    std::string message;
    std::optional<Json> details;
  };
  const std::string bad_path = (dir / "bad.json").string();
  const std::string half_path = (dir / "half.json").string();
  const std::vector<Case> cases = {
      {"bad", FrameworkErrorCode::SessionCorrupted,
       "Session 'bad' is corrupt: expected value at line 1 column 1",
       Json{{"id", "bad"}, {"path", bad_path}, {"parse_error", "expected value at line 1 column 1"}}},
      {"half", FrameworkErrorCode::SessionCorrupted,
       "Session 'half' is corrupt: missing field `updated_at` at line 1 column 49",
       Json{{"id", "half"}, {"path", half_path}, {"parse_error", "missing field `updated_at` at line 1 column 49"}}},
      {"x", FrameworkErrorCode::SessionStorageError,
       "Failed to read session file '" + (dir / "x.json").string() + "': Is a directory", std::nullopt},
      {"f", FrameworkErrorCode::SessionStorageError,
       "Failed to read session file '" + (dir / "f.json").string() + "': not a regular file", std::nullopt},
      {"z", FrameworkErrorCode::SessionStorageError,
       "Failed to read session file '" + (dir / "z.json").string() + "': not a regular file", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto loaded = load_session_file(dir, c.id);
    ASSERT_FALSE(loaded.has_value());
    expect_error(loaded.error(), c.code, c.message, c.details);
  }

  // Warnings written while list runs are read back through log.text().
  const CapturedLog log;
  auto listed = list_session_files(dir);
  ASSERT_TRUE(listed.has_value()) << listed.error().message;
  EXPECT_EQ(ids_of(*listed), std::vector<std::string>{"good"});
  const std::string text = log.text();
  EXPECT_NE(text.find("[warning] Skipping corrupt session file in list id=bad path=" + bad_path +
                      " error=expected value at line 1 column 1\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("[warning] Skipping corrupt session file in list id=half path=" + half_path +
                      " error=missing field `updated_at` at line 1 column 49\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("[warning] Skipping unreadable session file in list id=x path=" + (dir / "x.json").string() +
                      " error=Is a directory\n"),
            std::string::npos)
      << text;
  for (const std::string id : {"f", "z"}) {
    EXPECT_NE(text.find("[warning] Skipping unreadable session file in list id=" + id +
                        " path=" + (dir / (id + ".json")).string() + " error=not a regular file\n"),
              std::string::npos)
        << text;
  }
}

// The limit is set to the exact size of edge.json. edge, at the limit, loads, while big and the
// proc file are refused, and list skips both with an unreadable warning carrying the same reason.
TEST(SessionFilesTest, FilesLargerThanTheFrameSizeLimitAreNotRead) {
  const TempDir temp;
  const std::filesystem::path& dir = temp.path();
  ASSERT_TRUE(save_session_file(dir, named("edge", 2)).has_value());
  ASSERT_TRUE(save_session_file(dir, named("big", 3)).has_value());
  // The limit comes from a real file's size, so the boundary case is exact equality.
  const std::uintmax_t limit = std::filesystem::file_size(dir / "edge.json");
  ASSERT_GT(std::filesystem::file_size(dir / "big.json"), limit);
  // A file of the proc file system reports the size 0 and holds more: the read itself is bounded,
  // not only the size looked at before it.
  std::filesystem::create_symlink("/proc/self/status", dir / "proc.json");
  ASSERT_GT(read_file("/proc/self/status").size(), limit);
  const agent_proto::test_support::ScopedSizeLimit scoped(limit);

  // A file of exactly the limit is read.
  auto edge = load_session_file(dir, "edge");
  ASSERT_TRUE(edge.has_value()) << edge.error().message;
  EXPECT_EQ(*edge, named("edge", 2));

  const std::string reason = "file is larger than the frame size limit of " + std::to_string(limit) + " bytes";
  for (const std::string id : {"big", "proc"}) {
    SCOPED_TRACE(id);
    const std::string path = (dir / (id + ".json")).string();
    auto loaded = load_session_file(dir, id);
    ASSERT_FALSE(loaded.has_value());
    expect_error(loaded.error(), FrameworkErrorCode::SessionStorageError,
                 "Failed to read session file '" + path + "': " + reason);
  }

  const CapturedLog log;
  auto listed = list_session_files(dir);
  ASSERT_TRUE(listed.has_value()) << listed.error().message;
  EXPECT_EQ(ids_of(*listed), std::vector<std::string>{"edge"});
  const std::string text = log.text();
  for (const std::string id : {"big", "proc"}) {
    EXPECT_NE(text.find("[warning] Skipping unreadable session file in list id=" + id +
                        " path=" + (dir / (id + ".json")).string() + " error=" + reason + "\n"),
              std::string::npos)
        << text;
  }
}

// The file name decides what load finds, and the id inside is not compared with it. 'a.json'
// holding session 'b' loads under 'a' with id 'b' and lists as 'b', while load of 'b' finds
// nothing.
TEST(SessionFilesTest, FileNameAndContentIdAreIndependent) {
  const TempDir temp;
  const Session b = named("b", 2);
  write_file(temp.path() / "a.json", model::write_session_indented(b));
  auto listed = list_session_files(temp.path());
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(*listed, std::vector<SessionMeta>{model::summary_of(b)});
  auto loaded = load_session_file(temp.path(), "a");
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->id, "b");
  auto missing = load_session_file(temp.path(), "b");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, FrameworkErrorCode::SessionNotFound);
}

// Two files whose content carries the same id are both listed, next to each other in id order. The
// test compares their node counts as a set, so it does not depend on their relative order.
TEST(SessionFilesTest, FilesCarryingOneIdAreListedNextToEachOther) {
  const TempDir temp;
  Session first = named("same", 1);
  Session second = named("same", 3);
  write_file(temp.path() / "one.json", model::write_session_indented(first));
  write_file(temp.path() / "two.json", model::write_session_indented(second));
  ASSERT_TRUE(save_session_file(temp.path(), named("a")).has_value());
  ASSERT_TRUE(save_session_file(temp.path(), named("z")).has_value());
  auto listed = list_session_files(temp.path());
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(ids_of(*listed), (std::vector<std::string>{"a", "same", "same", "z"}));
  const std::set<std::uint64_t> counts = {(*listed)[1].node_count, (*listed)[2].node_count};
  EXPECT_EQ(counts, (std::set<std::uint64_t>{1, 3}));
}

// Order is by raw id bytes, with no case folding or locale. 'A' and 'B' (0x41, 0x42) come before
// '_' (0x5F), which comes before lowercase. 'a' precedes 'a1' as its prefix, and 'é', starting
// with 0xC3, is last.
TEST(SessionFilesTest, ListIsInByteOrderOfIds) {
  const TempDir temp;
  for (const std::string_view id : {"a1", "\u00e9", "B", "a", "_", "A", "b"}) {
    ASSERT_TRUE(save_session_file(temp.path(), named(std::string(id))).has_value()) << id;
  }
  auto listed = list_session_files(temp.path());
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(ids_of(*listed), (std::vector<std::string>{"A", "B", "_", "a", "a1", "b", "\u00e9"}));
}

// Only names ending in exactly '.json' are read, and each is listed under the id its content
// carries. The uppercase extension, '.json.bak', '.js', bare 'json', a save's temporary file and a
// name that is not valid UTF-8 are all skipped.
TEST(SessionFilesTest, OnlyNamesEndingInJsonAreListed) {
  const TempDir temp;
  const auto put = [&](const std::string& file, const std::string& id) {
    write_file(temp.path() / file, model::write_session_indented(named(id)));
  };
  put(".dot.json", "dot-id");                                   // a session whose id begins with a dot
  put("x.json.json", "inner");                                  // listed under the id it carries
  put(".s.tmp.0123456789abcdef0123456789abcdef", "temporary");  // a save's temporary file
  put("upper.JSON", "upper");
  put("backup.json.bak", "backup");
  put("x.js", "short");
  put("json", "bare");
  put("\xff\xfe.json", "not-utf8");
  auto listed = list_session_files(temp.path());
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(ids_of(*listed), (std::vector<std::string>{"dot-id", "inner"}));
}

// A truncated temporary file from an earlier save is not listed and does not stop a new save of
// the same id.
TEST(SessionFilesTest, LeftoverTemporaryFileIsIgnoredAndDoesNotStopASave) {
  const TempDir temp;
  write_file(temp.path() / ".s.tmp.00000000000000000000000000000000", "{\"id\": \"s\", \"cre");
  auto listed = list_session_files(temp.path());
  ASSERT_TRUE(listed.has_value());
  EXPECT_TRUE(listed->empty());
  ASSERT_TRUE(save_session_file(temp.path(), named("s")).has_value());
  auto loaded = load_session_file(temp.path(), "s");
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->id, "s");
}

// Each file-system failure names the path involved and ends with the system's error text.
TEST(SessionFilesTest, FileSystemFaultsAreReportedWithTheirPaths) {
  const TempDir temp;
  const std::filesystem::path file = temp.path() / "plain";
  write_file(file, "x");

  // A path below a regular file cannot be created ('Not a directory'), and the regular file itself
  // cannot serve as the directory ('File exists').
  auto under_file = save_session_file(file / "sessions", named("s"));
  ASSERT_FALSE(under_file.has_value());
  expect_error(under_file.error(), FrameworkErrorCode::SessionStorageError,
               "Failed to create session directory '" + (file / "sessions").string() + "': Not a directory");
  auto onto_file = save_session_file(file, named("s"));
  ASSERT_FALSE(onto_file.has_value());
  expect_error(onto_file.error(), FrameworkErrorCode::SessionStorageError,
               "Failed to create session directory '" + file.string() + "': File exists");

  auto list_file = list_session_files(file);
  ASSERT_FALSE(list_file.has_value());
  expect_error(list_file.error(), FrameworkErrorCode::SessionStorageError,
               "Failed to read session directory '" + file.string() + "': Not a directory");
  auto load_under_file = load_session_file(file, "s");
  ASSERT_FALSE(load_under_file.has_value());
  expect_error(load_under_file.error(), FrameworkErrorCode::SessionStorageError,
               "Failed to read session file '" + (file / "s.json").string() + "': Not a directory");

  // A session file that is a directory holding a file cannot be replaced or deleted.
  const std::filesystem::path dir = temp.path() / "d";
  ASSERT_TRUE(std::filesystem::create_directories(dir / "s.json"));
  write_file(dir / "s.json" / "inside", "x");
  auto renamed = save_session_file(dir, named("s"));
  ASSERT_FALSE(renamed.has_value());
  const std::string& message = renamed.error().message;
  // The temporary name in the rename message is '.s.tmp.' plus 32 lowercase hex digits that vary
  // per save, so only the prefix, the suffix and the digit set are checked.
  const std::string prefix = "Failed to rename '" + (dir / ".s.tmp.").string();
  const std::string suffix = "' to '" + (dir / "s.json").string() + "': Is a directory";
  EXPECT_EQ(message.substr(0, prefix.size()), prefix);
  // Guards the substr calls below: the prefix, 32 digits and the suffix must all fit in the
  // message.
  ASSERT_GE(message.size(), prefix.size() + 32 + suffix.size());
  EXPECT_EQ(message.substr(prefix.size() + 32), suffix);
  EXPECT_EQ(message.substr(prefix.size(), 32).find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(names_in(dir), std::set<std::string>{"s.json"});  // the temporary file is gone

  auto deleted = delete_session_file(dir, "s");
  ASSERT_FALSE(deleted.has_value());
  expect_error(deleted.error(), FrameworkErrorCode::SessionStorageError,
               "Failed to delete session 's': Is a directory");
}

// Delete removes only 's.json', leaving the other session and a leftover temporary file of 's'. A
// second delete reports SessionNotFound with no details.
TEST(SessionFilesTest, DeleteRemovesOnlyTheSessionFile) {
  const TempDir temp;
  ASSERT_TRUE(save_session_file(temp.path(), named("s")).has_value());
  ASSERT_TRUE(save_session_file(temp.path(), named("t")).has_value());
  write_file(temp.path() / ".s.tmp.ffffffffffffffffffffffffffffffff", "partial");
  ASSERT_TRUE(delete_session_file(temp.path(), "s").has_value());
  EXPECT_EQ(names_in(temp.path()), (std::set<std::string>{".s.tmp.ffffffffffffffffffffffffffffffff", "t.json"}));
  auto again = delete_session_file(temp.path(), "s");
  ASSERT_FALSE(again.has_value());
  expect_error(again.error(), FrameworkErrorCode::SessionNotFound, "Session 's' not found");
}

// A child process saves one id over and over, alternating two versions, and reports each
// finished save through a pipe; it is killed at a different point of its loop in each round.
// Whatever the moment, the file holds one whole version and the directory still lists.
TEST(SessionFilesTest, KilledSaverLeavesAWholeSession) {
  const TempDir temp;
  // Two versions of different sizes: a file holding part of one, or a mix of both, would equal
  // neither.
  const Session versions[2] = {chain_session("k", 150, "first"), chain_session("k", 400, "second")};
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child saves forever, alternating versions, and writes one byte per finished save. _exit
    // leaves the forked copy without running atexit handlers or the test framework's teardown.
    if (child == 0) {
      ::close(report[0]);
      for (std::uint64_t i = 0;; ++i) {
        if (!save_session_file(temp.path(), versions[i % 2]).has_value()) ::_exit(2);
        const char done = 1;
        if (::write(report[1], &done, 1) != 1) ::_exit(3);
      }
    }
    ::close(report[1]);
    // Wait for 1 to 5 finished saves; the child is then inside a later one.
    for (int seen = 0; seen < 1 + round % 5;) {
      char done = 0;
      const ssize_t n = ::read(report[0], &done, 1);
      // A read that returns 0 or -1 means the child exited or the pipe failed before enough saves
      // were reported.
      ASSERT_EQ(n, 1) << "the saving child ended early";
      ++seen;
    }
    // SIGKILL cannot be caught, so the child stops wherever it is, without cleanup.
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    // Reaping the child before looking at the files ensures it has stopped writing.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(report[0]);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

    auto loaded = load_session_file(temp.path(), "k");
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
    EXPECT_TRUE(*loaded == versions[0] || *loaded == versions[1]);
    auto listed = list_session_files(temp.path());
    ASSERT_TRUE(listed.has_value()) << listed.error().message;
    // Exactly one entry: a temporary file left by the killed save is not listed.
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].id, "k");
  }
}

}  // namespace
}  // namespace agent_sessions::storage::files
