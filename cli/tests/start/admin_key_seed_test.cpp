// The start-up step that seeds the administrator key from the environment, over a real SQLite
// file with keys hashed at a low argon2id cost: what a set, unset, blank, spaced or non-UTF-8
// variable does, the outcome of successive starts, and the exact error texts of a refused key and
// of a store whose prefix lookup or insert fails; then successive starts of the built program on a
// SQLite file and on PostgreSQL (when the tests have one) with the line each outcome logs.

#include "start/admin_key_seed.hpp"

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "agent_auth/hash.hpp"
#include "agent_auth/key.hpp"
#include "agent_storage/ephemeral.hpp"
#include "agent_storage/open.hpp"
#include "start/start_support.hpp"
#include "support/failing_key_storage.hpp"
#include "support/lines.hpp"
#include "support/run_task.hpp"
#include "support/temp_dir.hpp"

namespace quelmo::start {
namespace {

using agent_auth::key::ApiKeyPlaintext;
using agent_runtime::test_support::FailingKeyStorage;
using agent_runtime::test_support::run_task;
using agent_runtime::auth::BootstrapOutcome;
using agent_storage::api_keys::ApiKeyRecord;
using StepResult = std::expected<std::optional<BootstrapOutcome>, agent_cli::CommandError>;

class AdminKeySeedTest : public testing::Test {
 protected:
  void SetUp() override {
    // A low hashing cost keeps the many key hashes in these tests quick.
    agent_auth::hash::set_argon2_cost(8, 1, 1);
    auto opened = run_task(agent_storage::open("sqlite:" + (dir_.path() / "keys.db").string(), blocking_));
    // Checks both that the task produced a value and that the open succeeded.
    ASSERT_TRUE(opened && opened->has_value());
    storage_ = std::move(**opened);
    ASSERT_TRUE(run_task(storage_->migrate())->has_value());
    org_ = run_task(storage_->default_org_id())->value();
  }
  void TearDown() override { agent_auth::hash::set_argon2_cost(0, 0, 0); }

  // Runs the step with "QUELMO_ADMIN_API_KEY" set to `value` (unset when none) against `storage`.
  std::optional<StepResult> seed(std::optional<std::string> value, std::shared_ptr<agent_storage::Storage> storage) {
    // The lambda captures `value` by reference. This holds only because run_task finishes the step
    // before seed returns. Every other name reads as unset.
    const EnvironmentLookup environment = [&](const std::string& name) -> std::optional<std::string> {
      if (name == "QUELMO_ADMIN_API_KEY") return value;
      return std::nullopt;
    };
    return run_task(seed_admin_api_key(environment, std::move(storage), org_, blocking_));
  }
  std::optional<StepResult> seed(std::optional<std::string> value) { return seed(std::move(value), storage_); }

  // Revoked keys are included: the revocation test later reads revoked_at from this list.
  std::vector<ApiKeyRecord> keys() { return run_task(storage_->list_api_keys(org_))->value(); }

  test_support::TempDir dir_;
  std::shared_ptr<agent_async::BlockingPool> blocking_ = std::make_shared<agent_async::BlockingPool>(2);
  std::shared_ptr<agent_storage::Storage> storage_;
  std::string org_;
};

// Each unusable value must give success with no outcome (the step is skipped) and must write no
// key. The NotUtf8 case has a 0xff byte, which is not valid UTF-8.
TEST_F(AdminKeySeedTest, SkipsTheStepWithoutAUsableValue) {
  struct Case {
    std::string name;
    std::optional<std::string> value;
  };
  const std::vector<Case> cases = {
      {"Unset", std::nullopt},
      {"Empty", ""},
      {"Blanks", " \t\r\n "},
      {"UnicodeBlanks", "\u3000\u2003"},
      {"NotUtf8", "quelmo_\xff" + std::string(63, 'a')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = seed(c.value);
    ASSERT_TRUE(result.has_value());
    ASSERT_TRUE(result->has_value());
    EXPECT_FALSE(result->value().has_value());
  }
  EXPECT_TRUE(keys().empty());
}

// The same key text is used throughout. A first start seeds it, restarts with any surrounding
// white space find it present, and after revocation the matching prefix is reported as a
// collision. The row count stays 1 the whole time.
TEST_F(AdminKeySeedTest, TrimsTheValueAndSeedsItOnceAcrossRestarts) {
  const std::string text = ApiKeyPlaintext::generate().expose();
  struct Case {
    std::string name;
    std::string value;
    BootstrapOutcome outcome;
  };
  // Each case runs after the ones above it, as successive starts of one runtime.
  const std::vector<Case> cases = {
      {"FirstStartWithSpacesAround", "  " + text + "\t\n", BootstrapOutcome::Seeded},
      {"Restart", text, BootstrapOutcome::AlreadyPresent},
      {"RestartWithUnicodeSpaces", "\u3000" + text + "\u00a0", BootstrapOutcome::AlreadyPresent},
      {"RestartAfterTheRevocation", text, BootstrapOutcome::Collision},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.name == "RestartAfterTheRevocation") {
      ASSERT_TRUE(run_task(storage_->revoke_api_key(keys().at(0).id))->has_value());
    }
    auto result = seed(c.value);
    ASSERT_TRUE(result.has_value());
    ASSERT_TRUE(result->has_value()) << result->error().message();
    EXPECT_EQ(result->value(), c.outcome);
    EXPECT_EQ(keys().size(), 1u);
  }
  EXPECT_EQ(keys().at(0).name, "bootstrap-admin");
  // The stored prefix is the 12 characters after the 7-character "quelmo_" lead, that is, the
  // first 12 of the 64-character tail.
  EXPECT_EQ(keys().at(0).key_prefix, text.substr(7, 12));
  EXPECT_TRUE(keys().at(0).revoked_at.has_value());
}

TEST_F(AdminKeySeedTest, EndsStartUpWithTheExactTextOfEachFailure) {
  // 63 'a's plus one final character make a 64-character tail. In the first case that last
  // character is not hexadecimal.
  const std::string tail = std::string(63, 'a');
  struct Case {
    std::string name;
    std::string value;
    FailingKeyStorage::Fault fault;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"NonHexadecimalTail", "quelmo_" + tail + "z", FailingKeyStorage::Fault::none,
       "Admin api_key bootstrap failed: code=InternalError, message=QUELMO_ADMIN_API_KEY is not a valid Quelmo "
       "api_key plaintext (expected `quelmo_<64 hex>`); generate one with `KEY=\"quelmo_$(openssl rand -hex 32)\"`, "
       "details=Some({\"underlying\":{\"code\":\"KeyMalformed\",\"details\":{},\"message\":\"api key tail must be "
       "lowercase hex\",\"retryable\":false}})"},
      {"PrefixLookupFails", ApiKeyPlaintext::generate().expose(), FailingKeyStorage::Fault::find_by_prefix,
       "Admin api_key bootstrap failed: code=InternalError, message=failed to query api_keys by prefix during admin "
       "bootstrap, details=Some({\"storage_error\":\"QueryFailed: sqlite query failed\"})"},
      {"InsertFails", ApiKeyPlaintext::generate().expose(), FailingKeyStorage::Fault::create,
       "Admin api_key bootstrap failed: code=InternalError, message=create_api_key failed during admin bootstrap, "
       "details=Some({\"storage_error\":\"QueryFailed: sqlite query failed\"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Wraps the real store. `fault` picks which call fails: none, the prefix lookup, or the
    // insert.
    auto failing = std::make_shared<FailingKeyStorage>(storage_);
    failing->fault = c.fault;
    auto result = seed(c.value, failing);
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(result->has_value());
    EXPECT_EQ(result->error().message(), c.error);
    EXPECT_TRUE(result->error().causes().empty());
    // The message must not echo the key: characters 7 to 46, the first 40 of the tail, must not
    // appear in it.
    EXPECT_EQ(result->error().message().find(c.value.substr(7, 40)), std::string::npos);
  }
  // No case may leave a row behind, including the insert that fails after a successful lookup.
  EXPECT_TRUE(keys().empty());
}

TEST(AdminKeyBootstrapFailedTest, WritesAbsentDetailsAsNone) {
  // The error is built with no details, and the formatted text shows that as "None".
  const agent_proto::FrameworkError error(agent_proto::FrameworkErrorCode::InternalError, "boom");
  EXPECT_EQ(admin_key_bootstrap_failed(error).message(),
            "Admin api_key bootstrap failed: code=InternalError, message=boom, details=None");
}

// The database of a runtime started by a test: a SQLite file in the test's directory, or a
// throw-away schema of the PostgreSQL database that QUELMO_TEST_PG_URL names. The test reaches
// the runtime's rows through a store of its own on the same database.
class ProgramDatabase {
 public:
  virtual ~ProgramDatabase() = default;
  // The URL the runtime opens.
  [[nodiscard]] virtual std::string url() const = 0;
  // The test's own store on that database, migrated.
  [[nodiscard]] virtual std::shared_ptr<agent_storage::Storage> storage() = 0;
};

// If the open or migration fails, the test is failed here and storage_ may stay null. SetUp's
// ASSERT_NE then stops the test.
class SqliteProgramDatabase final : public ProgramDatabase {
 public:
  SqliteProgramDatabase(const std::filesystem::path& dir, std::shared_ptr<agent_async::BlockingPool> blocking)
      : url_("sqlite:" + (dir / "runtime.db").string()) {
    auto opened = run_task(agent_storage::open(url_, std::move(blocking)));
    if (!opened || !opened->has_value()) {
      ADD_FAILURE() << "cannot open " << url_;
      return;
    }
    storage_ = std::move(**opened);
    if (!run_task(storage_->migrate())->has_value()) ADD_FAILURE() << "cannot migrate " << url_;
  }
  std::string url() const override { return url_; }
  std::shared_ptr<agent_storage::Storage> storage() override { return storage_; }

 private:
  std::string url_;
  std::shared_ptr<agent_storage::Storage> storage_;
};

class PostgresProgramDatabase final : public ProgramDatabase {
 public:
  PostgresProgramDatabase(std::string base_url, std::shared_ptr<agent_async::BlockingPool> blocking) {
    // Makes a throw-away schema in the database that base_url names, and returns a store on it
    // together with the cleanup that removes it.
    auto made = run_task(agent_storage::ephemeral_open(base_url, std::move(blocking)));
    if (!made || !made->has_value()) {
      ADD_FAILURE() << "cannot make a schema in the test database";
      return;
    }
    storage_ = std::move((*made)->store);
    cleanup_.emplace(std::move((*made)->cleanup));
    // The runtime's URL points at the same database, with its search path set to the new schema,
    // so the runtime and the test see the same rows.
    url_ = agent_storage::attach_pg_search_path(base_url, cleanup_->schema().value_or(""));
  }
  // The test's store is released first, then the schema cleanup runs. The cleanup's result is
  // discarded.
  ~PostgresProgramDatabase() override {
    storage_.reset();
    if (cleanup_) static_cast<void>(run_task(std::move(*cleanup_).cleanup()));
  }
  std::string url() const override { return url_; }
  std::shared_ptr<agent_storage::Storage> storage() override { return storage_; }

 private:
  std::string url_;
  std::shared_ptr<agent_storage::Storage> storage_;
  std::optional<agent_storage::EphemeralCleanup> cleanup_;
};

// A missing or empty variable both mean that no PostgreSQL database is available, and the Postgres
// case then skips.
std::optional<std::string> postgres_url() {
  const char* url = std::getenv("QUELMO_TEST_PG_URL");
  if (url == nullptr || *url == '\0') return std::nullopt;
  return std::string(url);
}

// The lines of the administrator key step among `records`: their level and message.
std::vector<std::string> admin_key_lines(const std::vector<agent_proto::Json>& records) {
  std::vector<std::string> lines;
  for (const auto& record : records) {
    const std::string message = record.value("message", std::string());
    if (message.starts_with("Admin api_key") || message.starts_with("QUELMO_ADMIN_API_KEY")) {
      EXPECT_EQ(record.value("target", std::string()), "quelmo");
      lines.push_back(record.value("level", std::string()) + " " + message);
    }
  }
  return lines;
}

class StartAdminKeyTest : public testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    // The test parameter picks the backend. The Postgres run needs QUELMO_TEST_PG_URL, or it
    // skips.
    if (GetParam() == "Postgres") {
      const auto base = postgres_url();
      if (!base) GTEST_SKIP() << "QUELMO_TEST_PG_URL is not set";
      database_ = std::make_unique<PostgresProgramDatabase>(*base, blocking_);
    } else {
      database_ = std::make_unique<SqliteProgramDatabase>(dir_.path(), blocking_);
    }
    // Catches a database whose constructor failed, before any test uses it.
    ASSERT_NE(database_->storage(), nullptr);
    org_ = run_task(database_->storage()->default_org_id())->value();
  }

  // The runtime shares the test's database, keeps its audit records there, and receives
  // `admin_key` verbatim, padding included.
  std::map<std::string, std::string> environment(const std::string& admin_key) {
    return test_support::runtime_environment(
        dir_.path(), {{"QUELMO_DATABASE_URL", database_->url()}, {"QUELMO_AUDIT_STORAGE", "db"},
                      {"QUELMO_ADMIN_API_KEY", admin_key}});
  }

  // Every key of every organisation, revoked ones included.
  std::vector<ApiKeyRecord> all_keys() {
    std::vector<ApiKeyRecord> keys;
    const auto orgs = run_task(database_->storage()->list_orgs());
    for (const auto& org : orgs->value()) {
      auto listed = run_task(database_->storage()->list_api_keys(org.id));
      for (auto& key : listed->value()) keys.push_back(std::move(key));
    }
    return keys;
  }

  test_support::TempDir dir_;
  std::shared_ptr<agent_async::BlockingPool> blocking_ = std::make_shared<agent_async::BlockingPool>(2);
  std::unique_ptr<ProgramDatabase> database_;
  std::string org_;
};

TEST_P(StartAdminKeyTest, SuccessiveStartsSeedTheKeyOnceAndLogEachOutcome) {
  const std::string text = ApiKeyPlaintext::generate().expose();
  const std::string collision =
      "WARN QUELMO_ADMIN_API_KEY lookup prefix collides with an existing row whose hash does not match; existing row "
      "left intact. Rotate via `quelmo admin keys rotate <id>` or restore the previous env value.";
  struct Case {
    std::string name;
    std::string value;
    std::vector<std::string> lines;
  };
  // Each case is one start of the runtime after the ones above it.
  const std::vector<Case> cases = {
      {"FirstStartWithSpacesAround", "  " + text + "\t",
       {"INFO Admin api_key seeded into api_keys table from QUELMO_ADMIN_API_KEY"}},
      {"Restart", text, {"INFO Admin api_key already present in api_keys table (idempotent boot)"}},
      {"Blank", " \t ", {}},
      {"RestartAfterTheRevocation", text, {collision}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.name == "RestartAfterTheRevocation") {
      ASSERT_TRUE(run_task(database_->storage()->revoke_api_key(all_keys().at(0).id))->has_value());
    }
    // Each start reads log records until "Runtime ready", then stops the runtime, which must exit
    // with 0.
    test_support::RunningProgram runtime(test_support::runtime_run(dir_.path(), environment(c.value)));
    bool ready = false;
    const auto started = test_support::read_until(runtime, "Runtime ready", ready);
    const auto ended = runtime.stop();
    ASSERT_TRUE(ready) << ended.standard_error;
    EXPECT_EQ(ended.status, 0) << ended.standard_error;
    EXPECT_EQ(admin_key_lines(started), c.lines);
    if (!c.lines.empty()) {
      // Each expected line begins with its level word. Cutting through the first space leaves the
      // message, which must come before the listening line.
      EXPECT_TRUE(test_support::in_order(test_support::messages_of(started),
                                         {c.lines[0].substr(c.lines[0].find(' ') + 1), "Runtime server listening"}));
      EXPECT_EQ(test_support::record_of(started, "Runtime server listening").value("socket", ""),
                (dir_.path() / "quelmo.sock").string());
    }
    // Everything after the "quelmo_" lead must never appear on standard error, even when the key
    // was seeded.
    EXPECT_EQ(ended.standard_error.find(text.substr(7)), std::string::npos);
    const auto keys = all_keys();
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0].name, "bootstrap-admin");
    EXPECT_EQ(keys[0].scope, agent_auth::scope::Scope::admin);
    EXPECT_EQ(keys[0].org_id, org_);
    // The same single row is checked after every start: admin scope, default organisation, and the
    // prefix of the key text.
    EXPECT_EQ(keys[0].key_prefix, text.substr(7, 12));
  }
  EXPECT_TRUE(all_keys().at(0).revoked_at.has_value());
}

TEST_P(StartAdminKeyTest, AKeyThatIsNotHexadecimalEndsStartUp) {
  // 60 'a's plus "WXYZ" give a 64-character tail of the right length that still fails the
  // lowercase-hex rule.
  const std::string text = "quelmo_" + std::string(60, 'a') + "WXYZ";
  const auto result = test_support::run_program(test_support::runtime_run(dir_.path(), environment(text)));
  EXPECT_EQ(result.status, 1) << result.standard_error;
  const auto lines = test_support::lines_of(result.standard_error);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(),
            "Error: Admin api_key bootstrap failed: code=InternalError, message=QUELMO_ADMIN_API_KEY is not a valid "
            "Quelmo api_key plaintext (expected `quelmo_<64 hex>`); generate one with `KEY=\"quelmo_$(openssl rand "
            "-hex 32)\"`, details=Some({\"underlying\":{\"code\":\"KeyMalformed\",\"details\":{},\"message\":\"api "
            "key tail must be lowercase hex\",\"retryable\":false}})");
  EXPECT_EQ(result.standard_error.find(text.substr(7)), std::string::npos);
  // symlink_status also counts a dangling link, so no socket of any kind may be left when start-up
  // fails.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir_.path() / "quelmo.sock")));
  EXPECT_TRUE(all_keys().empty());
}

// Each instantiation is named after its parameter, Sqlite or Postgres.
INSTANTIATE_TEST_SUITE_P(Databases, StartAdminKeyTest, testing::Values("Sqlite", "Postgres"),
                         [](const testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
}  // namespace quelmo::start
