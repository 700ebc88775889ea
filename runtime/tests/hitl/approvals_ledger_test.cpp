#include "agent_runtime/hitl/approvals_ledger.hpp"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "agent_async/blocking_pool.hpp"
#include "agent_runtime/hitl/hitl_coordinator.hpp"
#include "hitl/hitl_testing.hpp"
#include "support/run_task.hpp"
#include "support/sandbox_testing.hpp"
#include "support/test_databases.hpp"
#include "support/temp_dir.hpp"

namespace agent_runtime::hitl {
namespace {

using agent_proto::FrameworkError;
using agent_proto::FrameworkErrorCode;
using agent_sandbox::test_support::ScopedEnv;
using agent_sessions::test_support::mode_of;
using agent_sessions::test_support::read_file;
using agent_sessions::test_support::TempDir;
using agent_sessions::test_support::write_file;
using test_support::run_task;
using test_support::run_void_task;

TEST(ApprovalsLedgerTest, LedgerUrlComesFromTheVariableAndIsAlwaysSqlite) {
  struct Case {
    std::string_view name;
    std::optional<std::string> setting;
    std::string_view url;
  };
  const std::vector<Case> cases = {
      {"Unset", std::nullopt, "sqlite:/tmp/quelmo-hitl-default.db"},
      {"Path", "/var/lib/ledger.db", "sqlite:/var/lib/ledger.db"},
      {"SqliteUrlUnchanged", "sqlite:/var/lib/ledger.db?mode=rwc", "sqlite:/var/lib/ledger.db?mode=rwc"},
      {"SqliteWithSlashesUnchanged", "sqlite:///var/lib/ledger.db", "sqlite:///var/lib/ledger.db"},
      {"PostgresUrlGetsThePrefix", "postgres://u:p@localhost/db", "sqlite:postgres://u:p@localhost/db"},
      {"UpperCaseSchemeGetsThePrefix", "SQLITE:/x.db", "sqlite:SQLITE:/x.db"},
      {"NotTrimmed", " /x.db ", "sqlite: /x.db "},
      {"Empty", "", "sqlite:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ledger_url(c.setting), c.url);
  }
}

TEST(ApprovalsLedgerTest, VariableThatIsNotUtf8CountsAsUnset) {
  {
    ScopedEnv variable(std::string(kLedgerPathVariable), std::string("/tmp/\xff.db"));
    EXPECT_EQ(read_ledger_setting(), std::nullopt);
  }
  {
    ScopedEnv variable(std::string(kLedgerPathVariable), std::string("/tmp/ledger.db"));
    EXPECT_EQ(read_ledger_setting(), "/tmp/ledger.db");
  }
  ScopedEnv variable(std::string(kLedgerPathVariable), std::nullopt);
  EXPECT_EQ(read_ledger_setting(), std::nullopt);
}

TEST(ApprovalsLedgerTest, PrivateLedgerFileIsCreatedForItsOwnerAloneAndForeignFilesAreRefused) {
  TempDir dir;
  const auto path = [&](std::string_view name) { return (dir.path() / name).string(); };
  write_file(path("mine.db"), "kept");
  ::chmod(path("mine.db").c_str(), 0644);
  write_file(path("target.db"), "target");
  std::filesystem::create_symlink(path("target.db"), path("link.db"));
  std::filesystem::create_symlink(path("nowhere.db"), path("dangling.db"));
  std::filesystem::create_directory(path("dir.db"));
  ASSERT_EQ(::mkfifo(path("fifo.db").c_str(), 0600), 0);

  struct Case {
    std::string_view name;
    std::string path;
    std::optional<std::string_view> refusal;
  };
  const std::vector<Case> cases = {
      {"MissingIsCreated", path("new.db"), std::nullopt},
      {"OwnRegularFileIsAccepted", path("mine.db"), std::nullopt},
      {"SymbolicLink", path("link.db"), "ledger file is a symbolic link"},
      {"DanglingSymbolicLink", path("dangling.db"), "ledger file is a symbolic link"},
      {"Directory", path("dir.db"), "ledger file is not a regular file"},
      {"Fifo", path("fifo.db"), "ledger file is not a regular file"},
      {"MissingDirectory", path("absent/new.db"), "cannot create ledger file: No such file or directory"},
  };
  const mode_t previous_umask = ::umask(0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto prepared = prepare_private_ledger_file(c.path);
    if (c.refusal) {
      ASSERT_FALSE(prepared.has_value());
      EXPECT_EQ(prepared.error(), *c.refusal);
    } else {
      EXPECT_TRUE(prepared.has_value()) << prepared.error();
    }
  }
  ::umask(previous_umask);
  EXPECT_EQ(mode_of(path("new.db")), 0600U) << "created for its owner alone, whatever the umask";
  EXPECT_EQ(read_file(path("new.db")), "");
  EXPECT_EQ(mode_of(path("mine.db")), 0644U) << "an accepted file is left as it is";
  EXPECT_EQ(read_file(path("mine.db")), "kept");
  EXPECT_EQ(read_file(path("target.db")), "target");
  EXPECT_FALSE(std::filesystem::exists(path("nowhere.db")));
}

TEST(ApprovalsLedgerTest, FileOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  TempDir dir;
  const std::string path = (dir.path() / "theirs.db").string();
  write_file(path, "");
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  const auto prepared = prepare_private_ledger_file(path);
  ASSERT_FALSE(prepared.has_value());
  EXPECT_EQ(prepared.error(), "ledger file belongs to another user");
}

// A coordinator without an installed store opens the ledger the variable names.
class LedgerOpeningTest : public testing::Test {
 protected:
  std::shared_ptr<agent_async::BlockingPool> blocking_ = std::make_shared<agent_async::BlockingPool>(2);
  std::shared_ptr<HitlCoordinator> hitl_ = std::make_shared<HitlCoordinator>(blocking_);
  TempDir dir_;
};

TEST_F(LedgerOpeningTest, FirstUseOpensAndMigratesTheNamedLedgerOnceForConcurrentCallers) {
  const std::string file = (dir_.path() / "ledger.db").string();
  ScopedEnv variable(std::string(kLedgerPathVariable), file);
  std::vector<agent_async::Task<std::expected<std::shared_ptr<agent_storage::Storage>, FrameworkError>>> callers;
  for (int i = 0; i < 8; ++i) callers.push_back(hitl_->storage());
  const auto opened = test_support::run_concurrently(std::move(callers), 4);
  ASSERT_TRUE(opened[0].has_value() && opened[0]->has_value());
  for (const auto& ledger : opened) {
    ASSERT_TRUE(ledger.has_value() && ledger->has_value());
    EXPECT_EQ(ledger->value().get(), opened[0]->value().get()) << "one store for every caller";
  }
  // The ledger is the named file: an approval decided through the coordinator is in it.
  const auto waited = run_task(hitl_->await_decision(test_support::suspension("ap-1", 0.0005), "org-1", "runtime"));
  ASSERT_TRUE(waited.has_value());
  auto reopened = test_support::open_migrated("sqlite:" + file, blocking_);
  ASSERT_NE(reopened, nullptr);
  auto stored = run_task(reopened->get_pending_approval("ap-1"));
  ASSERT_TRUE(stored && stored->has_value() && stored->value().has_value());
  EXPECT_EQ(stored->value()->data.reason, "approval_timed_out");
}

TEST_F(LedgerOpeningTest, FailedOpeningIsReportedWithoutPasswordAndTriedAgainLater) {
  struct Case {
    std::string_view name;
    std::string setting;
    std::string message;
  };
  const std::string missing_dir = (dir_.path() / "later").string();
  const std::string not_a_database = (dir_.path() / "garbage.db").string();
  write_file(not_a_database, std::string(4096, 'x'));
  // A ledger whose recorded migration no longer matches the one the runtime ships.
  const std::string tampered = (dir_.path() / "tampered.db").string();
  ASSERT_NE(test_support::open_migrated("sqlite:" + tampered, blocking_), nullptr);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(tampered.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  // The store just dropped may still be closing its connection on a pool thread: wait for its
  // lock as the stores themselves do, instead of failing on it.
  sqlite3_busy_timeout(db, 5000);
  EXPECT_EQ(sqlite3_exec(db, "UPDATE _quelmo_migrations SET checksum = zeroblob(48) WHERE version = 1", nullptr,
                         nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  const std::vector<Case> cases = {
      {"MissingDirectory", missing_dir + "/ledger.db",
       "HITL storage open failed at sqlite:" + missing_dir +
           "/ledger.db: ConnectFailed: could not open sqlite database"},
      {"PostgresUrlAsAFilePath", "postgres://quelmo:hunter2@localhost/db",
       "HITL storage open failed at sqlite:postgres://quelmo:***@localhost/db: ConnectFailed: could not open sqlite "
       "database"},
      {"NotADatabase", not_a_database,
       "HITL storage open failed at sqlite:" + not_a_database + ": ConnectFailed: could not open sqlite database"},
      {"PasswordInTheQueryOfTheInnerUrl", "postgres://localhost/db?password=hunter2",
       "HITL storage open failed at sqlite:postgres://localhost/db?password=***: InvalidUrl: sqlite URL could not be "
       "parsed"},
      {"MigrationsDoNotMatch", tampered,
       "HITL storage migrate failed at sqlite:" + tampered + ": MigrationFailed: quelmo-sql migrator failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv variable(std::string(kLedgerPathVariable), c.setting);
    const auto opened = run_task(hitl_->storage()).value();
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().code, FrameworkErrorCode::InternalError);
    EXPECT_EQ(opened.error().message, c.message);
    EXPECT_EQ(opened.error().details, std::nullopt);
    EXPECT_FALSE(opened.error().retryable);
  }
  std::filesystem::create_directory(missing_dir);
  ScopedEnv variable(std::string(kLedgerPathVariable), missing_dir + "/ledger.db");
  const auto opened = run_task(hitl_->storage()).value();
  EXPECT_TRUE(opened.has_value()) << opened.error().text();
}

TEST_F(LedgerOpeningTest, InstalledStoreReplacesTheLedgerAndIsNotMigrated) {
  ScopedEnv variable(std::string(kLedgerPathVariable), (dir_.path() / "unused.db").string());
  test_support::SqliteTestDatabase first(blocking_);
  auto migrated = first.open_storage();
  ASSERT_NE(migrated, nullptr);
  ASSERT_TRUE(run_void_task(hitl_->install_storage(migrated)));
  auto got = run_task(hitl_->storage()).value();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->get(), migrated.get());

  auto opened = run_task(agent_storage::open("sqlite:" + (dir_.path() / "bare.db").string(), blocking_));
  ASSERT_TRUE(opened && opened->has_value());
  std::shared_ptr<agent_storage::Storage> bare = std::move(**opened);
  ASSERT_TRUE(run_void_task(hitl_->install_storage(bare)));
  const auto read = run_task(hitl_->get("ap-1")).value();
  ASSERT_FALSE(read.has_value()) << "the installed store has no tables";
  EXPECT_EQ(read.error().message, "sqlite query failed");
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "unused.db"));
}

}  // namespace
}  // namespace agent_runtime::hitl
