// The file layer that gathers a commit's write-ahead-log writes into one call: whatever it
// gathers, a commit is whole in the file once it has returned (another connection reads it, and a
// copy of the files taken then, as a crash would leave them, recovers it), a transaction that
// never commits leaves nothing behind, readers see only whole commits, and a gathered write that
// fails fails its commit.

#include "sqlite/gathering_vfs.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "sqlite/connection.hpp"

namespace agent_storage::sqlite::gathering_vfs_test {
namespace {

// SQLite's own file layer on this platform, which a process that does not use the gathering
// layer (another program reading the database) opens with.
constexpr std::string_view kPlainLayer = "unix";

class GatheringVfsTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           fmt::format("quelmo-gathering-{}-{}", ::getpid(),
                       testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // A connection to `file` of the test's directory, through the gathering layer unless `plain`.
  Connection open(std::string_view file, bool plain = false) const {
    OpenOptions options;
    options.filename = (dir_ / file).string();
    if (plain) {
      options.vfs = std::string(kPlainLayer);
    }
    auto connection = Connection::open(options);
    EXPECT_TRUE(connection.has_value()) << connection.error().message;
    return std::move(*connection);
  }

  // A copy of `file` and its log, as the files stand now, under the name `copy`.
  void copy_files(std::string_view file, std::string_view copy) const {
    for (const std::string_view suffix : {"", "-wal"}) {
      const auto from = dir_ / (std::string(file) + std::string(suffix));
      const auto to = dir_ / (std::string(copy) + std::string(suffix));
      std::error_code error;
      std::filesystem::remove(to, error);
      if (std::filesystem::exists(from)) {
        std::filesystem::copy_file(from, to, error);
        ASSERT_FALSE(error) << error.message();
      }
    }
  }

  std::filesystem::path dir_;
};

void run(Connection& connection, std::string_view sql) {
  auto done = connection.execute_script(sql);
  ASSERT_TRUE(done.has_value()) << sql << ": " << done.error().message;
}

std::int64_t single_integer(Connection& connection, std::string_view sql) {
  auto statement = connection.prepare(sql);
  EXPECT_TRUE(statement.has_value()) << statement.error().message;
  if (!statement) {
    return -1;
  }
  auto row = statement->step();
  EXPECT_TRUE(row.has_value() && *row) << sql;
  auto value = statement->int64("n");
  EXPECT_TRUE(value.has_value()) << sql;
  return value.value_or(-1);
}

// The rows of table `rows` and a digest of their content, through `connection`.
struct Content {
  std::int64_t rows = 0;
  std::int64_t bytes = 0;
  bool operator==(const Content&) const = default;
};

void PrintTo(const Content& content, std::ostream* out) {
  *out << content.rows << " rows, digest " << content.bytes;
}

Content content_of(Connection& connection) {
  auto statement = connection.prepare("SELECT count(*) AS n, coalesce(sum(length(data) + id), 0) AS bytes FROM rows");
  EXPECT_TRUE(statement.has_value()) << statement.error().message;
  if (!statement || !statement->step().value_or(false)) {
    return {-1, -1};
  }
  return {statement->int64("n").value_or(-1), statement->int64("bytes").value_or(-1)};
}

std::string integrity_of(Connection& connection) {
  auto statement = connection.prepare("PRAGMA integrity_check");
  if (!statement || !statement->step().value_or(false)) {
    return "<no answer>";
  }
  return statement->text("integrity_check").value_or("<not text>");
}

// Inserts `count` rows with random blobs of `blob_bytes` into `rows` on the open transaction.
void insert_rows(Connection& connection, int count, int blob_bytes) {
  for (int i = 0; i < count; ++i) {
    auto done = connection.execute("INSERT INTO rows (tag, data) VALUES (hex(randomblob(16)), randomblob(?))",
                                   {std::int64_t{blob_bytes}});
    ASSERT_TRUE(done.has_value()) << done.error().message;
  }
}

constexpr std::string_view kSchema =
    "CREATE TABLE IF NOT EXISTS rows (id INTEGER PRIMARY KEY, tag TEXT NOT NULL UNIQUE, data BLOB);"
    "CREATE INDEX IF NOT EXISTS rows_by_data ON rows (data);";

TEST_F(GatheringVfsTest, EveryCommitIsWholeForOtherReadersAndInACopyOfTheFiles) {
  struct Step {
    std::string_view name;
    int rows;
    int blob_bytes;
    int cache_pages;
    bool commits;
  };
  // Each step is one transaction. A cache of 8 pages makes the larger ones write pages to the log
  // before their commit (and write some of them there again), the way a transaction larger than
  // its cache does; with 2000 pages a large commit writes its whole log at the commit.
  const std::vector<Step> steps = {
      {"OneSmallRow", 1, 10, 2000, true},
      {"RowOverSeveralPages", 1, 20000, 2000, true},
      {"CommitLargerThanOneGatheredWrite", 300, 2000, 2000, true},
      {"SpilledTransactionRolledBack", 200, 1500, 8, false},
      {"SmallCommitAfterTheRollback", 3, 100, 8, true},
      {"SpilledTransactionCommitted", 200, 1500, 8, true},
      {"ManySmallRows", 500, 8, 2000, true},
  };
  for (const std::string_view mode : {"WAL", "DELETE"}) {
    SCOPED_TRACE(mode);
    const std::string file = fmt::format("{}.db", mode);
    Connection writer = open(file);
    run(writer, fmt::format("PRAGMA journal_mode = {}; PRAGMA synchronous = NORMAL; PRAGMA wal_autocheckpoint = 0;",
                            mode));
    run(writer, kSchema);
    Connection reader = open(file, true);
    Content committed = content_of(writer);
    for (const Step& step : steps) {
      SCOPED_TRACE(step.name);
      run(writer, fmt::format("PRAGMA cache_size = {}", step.cache_pages));
      run(writer, "BEGIN IMMEDIATE");
      insert_rows(writer, step.rows, step.blob_bytes);
      if (step.commits) {
        run(writer, "COMMIT");
        committed = content_of(writer);
      } else {
        run(writer, "ROLLBACK");
      }
      EXPECT_EQ(content_of(writer), committed);
      EXPECT_EQ(content_of(reader), committed) << "another connection reads every commit whole";
      copy_files(file, "copy.db");
      Connection copy = open("copy.db", true);
      EXPECT_EQ(content_of(copy), committed) << "the files hold every commit once it has returned";
      EXPECT_EQ(integrity_of(copy), "ok");
    }
    EXPECT_EQ(integrity_of(reader), "ok");
  }
}

TEST_F(GatheringVfsTest, ReadersOnOtherConnectionsSeeOnlyWholeCommits) {
  // Each commit inserts kPerCommit rows whose values sum to zero and moves an amount between the
  // two rows of `balances`: a reader that saw part of a commit, or a page of the log not yet
  // written, finds a count, a sum or a total that no commit left.
  constexpr int kCommits = 400;
  constexpr int kPerCommit = 4;
  Connection writer = open("shared.db");
  run(writer, "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;");
  run(writer,
      "CREATE TABLE entries (id INTEGER PRIMARY KEY, value INTEGER NOT NULL, note BLOB);"
      "CREATE TABLE balances (id INTEGER PRIMARY KEY, amount INTEGER NOT NULL);"
      "INSERT INTO balances VALUES (1, 1000000), (2, 0);");
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (const bool plain : {true, true, false}) {
    readers.emplace_back([&, plain] {
      Connection reader = open("shared.db", plain);
      if (!reader.set_busy_timeout(5000)) {
        ++bad;
        return;
      }
      while (!done.load()) {
        auto statement = reader.prepare(
            "SELECT (SELECT count(*) FROM entries) AS n, (SELECT coalesce(sum(value), 0) FROM entries) AS s, "
            "(SELECT sum(amount) FROM balances) AS total");
        if (!statement || !statement->step().value_or(false)) {
          ++bad;
          continue;
        }
        const auto n = statement->int64("n").value_or(-1);
        const auto s = statement->int64("s").value_or(-1);
        const auto total = statement->int64("total").value_or(-1);
        if (n % kPerCommit != 0 || s != 0 || total != 1000000) {
          ++bad;
        }
        ++reads;
      }
    });
  }
  for (int commit = 0; commit < kCommits; ++commit) {
    run(writer, "BEGIN IMMEDIATE");
    for (int i = 0; i < kPerCommit; ++i) {
      const std::int64_t value = i % 2 == 0 ? commit + 1 : -(commit + 1);
      auto inserted = writer.execute("INSERT INTO entries (value, note) VALUES (?, randomblob(300 + ? * 7))",
                                     {value, std::int64_t{commit % 50}});
      ASSERT_TRUE(inserted.has_value()) << inserted.error().message;
    }
    auto moved = writer.execute(
        "UPDATE balances SET amount = amount + CASE id WHEN 1 THEN -? ELSE ? END", {std::int64_t{commit}, std::int64_t{commit}});
    ASSERT_TRUE(moved.has_value()) << moved.error().message;
    run(writer, "COMMIT");
    if (commit % 100 == 99) {
      // After a checkpoint the log is written from its start again, when no reader holds it.
      (void)writer.checkpoint();
    }
  }
  done = true;
  for (auto& reader : readers) {
    reader.join();
  }
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(single_integer(writer, "SELECT count(*) AS n FROM entries"), kCommits * kPerCommit);
}

// Limits the size of every file this process writes to `bytes` while it lives (a write beyond
// fails with EFBIG rather than raising SIGXFSZ).
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    saved_signal_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    applied_ = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, saved_signal_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

  [[nodiscard]] bool applied() const { return applied_; }

 private:
  rlimit saved_{};
  sighandler_t saved_signal_ = SIG_DFL;
  bool applied_ = false;
};

TEST_F(GatheringVfsTest, FailedLogWriteFailsItsCommitAndLeavesTheEarlierCommits) {
  Connection writer = open("full.db");
  run(writer, "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA wal_autocheckpoint = 0;");
  run(writer, kSchema);
  run(writer, "BEGIN IMMEDIATE");
  insert_rows(writer, 20, 100);
  run(writer, "COMMIT");
  const Content committed = content_of(writer);
  const auto log_bytes = std::filesystem::file_size(dir_ / "full.db-wal");
  {
    // The log cannot grow: a commit that needs more room fails when its gathered frames are
    // written.
    FileSizeLimit limit(log_bytes);
    ASSERT_TRUE(limit.applied());
    run(writer, "BEGIN IMMEDIATE");
    insert_rows(writer, 40, 1000);
    auto commit = writer.execute("COMMIT", {});
    ASSERT_FALSE(commit.has_value()) << "a commit whose log could not be written succeeded";
    const int primary = commit.error().code & 0xff;
    EXPECT_TRUE(primary == SQLITE_IOERR || primary == SQLITE_FULL) << commit.error().message;
    if (writer.in_transaction()) {
      run(writer, "ROLLBACK");
    }
  }
  EXPECT_EQ(content_of(writer), committed);
  Connection reader = open("full.db", true);
  EXPECT_EQ(content_of(reader), committed);
  // Once there is room again, commits go on, and the files hold exactly the commits made.
  run(writer, "BEGIN IMMEDIATE");
  insert_rows(writer, 40, 1000);
  run(writer, "COMMIT");
  const Content after = content_of(writer);
  EXPECT_EQ(after.rows, committed.rows + 40);
  EXPECT_EQ(content_of(reader), after);
  copy_files("full.db", "copy.db");
  Connection copy = open("copy.db", true);
  EXPECT_EQ(content_of(copy), after);
  EXPECT_EQ(integrity_of(copy), "ok");
}

}  // namespace
}  // namespace agent_storage::sqlite::gathering_vfs_test
