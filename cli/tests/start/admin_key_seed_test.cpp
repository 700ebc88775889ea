// The start-up step that seeds the administrator key from the environment, over a real SQLite
// file with keys hashed at a low argon2id cost: what a set, unset, blank, spaced or non-UTF-8
// variable does, the outcome of successive starts, and the exact error texts of a refused key and
// of a store whose prefix lookup or insert fails. The lines logged for each outcome are checked
// where the program runs the step (cmd_start_test.cpp).

#include "start/admin_key_seed.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "agent_auth/hash.hpp"
#include "agent_auth/key.hpp"
#include "agent_storage/open.hpp"
#include "support/failing_key_storage.hpp"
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
    agent_auth::hash::set_argon2_cost(8, 1, 1);
    auto opened = run_task(agent_storage::open("sqlite:" + (dir_.path() / "keys.db").string(), blocking_));
    ASSERT_TRUE(opened && opened->has_value());
    storage_ = std::move(**opened);
    ASSERT_TRUE(run_task(storage_->migrate())->has_value());
    org_ = run_task(storage_->default_org_id())->value();
  }
  void TearDown() override { agent_auth::hash::set_argon2_cost(0, 0, 0); }

  // Runs the step with "QUELMO_ADMIN_API_KEY" set to `value` (unset when none) against `storage`.
  std::optional<StepResult> seed(std::optional<std::string> value, std::shared_ptr<agent_storage::Storage> storage) {
    const EnvironmentLookup environment = [&](const std::string& name) -> std::optional<std::string> {
      if (name == "QUELMO_ADMIN_API_KEY") return value;
      return std::nullopt;
    };
    return run_task(seed_admin_api_key(environment, std::move(storage), org_, blocking_));
  }
  std::optional<StepResult> seed(std::optional<std::string> value) { return seed(std::move(value), storage_); }

  std::vector<ApiKeyRecord> keys() { return run_task(storage_->list_api_keys(org_))->value(); }

  test_support::TempDir dir_;
  std::shared_ptr<agent_async::BlockingPool> blocking_ = std::make_shared<agent_async::BlockingPool>(2);
  std::shared_ptr<agent_storage::Storage> storage_;
  std::string org_;
};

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
  EXPECT_EQ(keys().at(0).key_prefix, text.substr(7, 12));
  EXPECT_TRUE(keys().at(0).revoked_at.has_value());
}

TEST_F(AdminKeySeedTest, EndsStartUpWithTheExactTextOfEachFailure) {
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
    auto failing = std::make_shared<FailingKeyStorage>(storage_);
    failing->fault = c.fault;
    auto result = seed(c.value, failing);
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(result->has_value());
    EXPECT_EQ(result->error().message(), c.error);
    EXPECT_TRUE(result->error().causes().empty());
    EXPECT_EQ(result->error().message().find(c.value.substr(7, 40)), std::string::npos);
  }
  EXPECT_TRUE(keys().empty());
}

TEST(AdminKeyBootstrapFailedTest, WritesAbsentDetailsAsNone) {
  const agent_proto::FrameworkError error(agent_proto::FrameworkErrorCode::InternalError, "boom");
  EXPECT_EQ(admin_key_bootstrap_failed(error).message(),
            "Admin api_key bootstrap failed: code=InternalError, message=boom, details=None");
}

}  // namespace
}  // namespace quelmo::start
