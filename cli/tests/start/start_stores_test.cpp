// The stores `quelmo start` chooses, as the program runs it: which settings open the database,
// the components attached to it (in order, the URL shown without its password), the default
// organisation, and the refusals, on an SQLite file and on PostgreSQL; and, in process, the
// conversation manager's storage slot that the choice fills.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "agent_async/blocking_pool.hpp"
#include "agent_runtime/conversation/conversation_manager.hpp"
#include "agent_runtime/schedule/db_schedule_store.hpp"
#include "agent_storage/open.hpp"
#include "agent_storage/storage.hpp"
#include "postgres/pg_scratch_database.hpp"
#include "start/start_stores.hpp"
#include "start/start_support.hpp"
#include "support/run_task.hpp"
#include "support/server_for_tests.hpp"
#include "support/stand_in_extension.hpp"

namespace quelmo {
namespace {

using agent_runtime::test_support::run_task;
using agent_runtime::test_support::ScriptedStandIn;
using agent_runtime::test_support::StandInExtension;
using test_support::expect_failed_start;
using test_support::Extra;
using test_support::FailedStart;
using test_support::messages_of;
using test_support::read_until;
using test_support::RunningProgram;
using test_support::runtime_environment;
using test_support::runtime_run;
using test_support::TempDir;

// The configuration file that keeps the event bus's events in the database (its setting has no
// variable).
constexpr std::string_view kEventBusInTheDatabase = "[event_bus]\nstorage = \"db\"\n";

// Every storage setting "db", the event bus's through the file (it has no variable).
Extra every_store_in_the_database(const std::string& url) {
  // The event bus has no variable, so this set only yields every component when the caller also
  // writes kEventBusInTheDatabase to framework.toml; without that file, "Event bus storage" is
  // missing and the list no longer matches kEveryComponent.
  return {{"QUELMO_DATABASE_URL", url},          {"QUELMO_SESSION_STORAGE", "db"},
          {"QUELMO_BUDGET_STORAGE", "db"},       {"QUELMO_PERMISSIONS_STORAGE", "db"},
          {"QUELMO_AUDIT_STORAGE", "db"},        {"QUELMO_WEBHOOK_STORAGE", "db"},
          {"QUELMO_SCHEDULE_STORAGE", "db"}};
}

// expect_stores compares whole lists with EXPECT_EQ, so the order here is part of what is tested:
// a reordering in the program fails, not just a missing component.
const std::vector<std::string>& kEveryComponent = test_support::kDatabaseComponentsInOrder;
// These four follow any stores chosen by setting, in this order, whenever a database is opened at
// all: with durability alone they are the whole list, and with the event bus alone they come after
// "Event bus storage".
const std::vector<std::string> kAlwaysAttached = {"Conversation storage", "HITL storage", "Durable DAG runs storage",
                                                  "API-key store"};

// "{component}: DB ({shown})" for each component.
std::vector<std::string> storage_lines(const std::vector<std::string>& components, const std::string& shown) {
  std::vector<std::string> lines;
  // Example: component "Audit storage" and shown "sqlite:/tmp/d/runtime.db" give "Audit storage:
  // DB (sqlite:/tmp/d/runtime.db)". An empty component list gives an empty vector, which is how a
  // case expects that nothing is attached.
  for (const auto& component : components) lines.push_back(component + ": DB (" + shown + ")");
  return lines;
}

// The messages that announce a component attached to the database.
std::vector<std::string> attached_lines(const std::vector<std::string>& messages) {
  std::vector<std::string> lines;
  for (const auto& message : messages) {
    // Matching the marker rather than known lines keeps every attachment the program announced, so
    // an unexpected extra component also makes the comparison fail.
    if (message.find(": DB (") != std::string::npos) lines.push_back(message);
  }
  return lines;
}

// Writes "framework.toml" in `dir` with `text`.
void write_config(const TempDir& dir, const std::string& text) {
  // The file is truncated each time, so in a loop over one directory an empty text leaves an empty
  // file rather than the previous case's configuration.
  std::ofstream file(dir.path() / "framework.toml");
  file << text;
}

// Whether the extension `id` has a permission rule in the default organisation of the database
// at `url`.
bool rule_in_default_org(const std::string& url, const std::string& id) {
  auto blocking = std::make_shared<agent_async::BlockingPool>(1);
  // The database is opened apart from the runtime, after it has stopped, so the rule can only be
  // found if the runtime wrote it there.
  auto opened = run_task(agent_storage::open(url, blocking));
  // Each step checks the outer value (the task ran) and the inner one (the call succeeded); any
  // failure gives false, so the caller's EXPECT_TRUE fails instead of the helper dereferencing an
  // empty result.
  if (!opened || !opened->has_value()) return false;
  std::shared_ptr<agent_storage::Storage> storage = std::move(**opened);
  auto org = run_task(storage->default_org_id());
  if (!org || !org->has_value()) return false;
  auto rules = run_task(storage->list_permission_rules(**org));
  if (!rules || !rules->has_value()) return false;
  for (const auto& rule : **rules) {
    if (rule.extension_id == id) return true;
  }
  return false;
}

// Starts a runtime in `dir` with `extra`, expects readiness and exactly `expected` storage lines
// and stops it with status 0. With `org_check_url`, an extension registers before the stop, and
// the permission rule the runtime records for it in the server's default organisation must be
// found, after the stop, in the database's default organisation.
void expect_stores(const TempDir& dir, const Extra& extra, const std::vector<std::string>& expected,
                   const std::optional<std::string>& org_check_url = std::nullopt) {
  RunningProgram runtime(runtime_run(dir.path(), runtime_environment(dir.path(), extra)));
  bool ready = false;
  const auto started = read_until(runtime, "Runtime ready", ready);
  // Calling stop in the failure message ends the child and shows its standard error at once.
  ASSERT_TRUE(ready) << runtime.stop().standard_error;
  // `started` holds records up to and including "Runtime ready", so only attachments announced
  // before readiness are compared.
  EXPECT_EQ(attached_lines(messages_of(started)), expected);
  if (org_check_url) {
    StandInExtension extension(dir.path() / "quelmo.sock");
    const std::string registered =
        extension.send_payload("register", R"({"id":"org-probe","version":"1.0","capabilities":{},)"
                                           R"("permissions":{"network":["api.example.com"]}})");
    // Waiting for register_ack before stopping makes sure the registration, and the permission
    // rule it records, was handled while the runtime still ran.
    auto ack = extension.receive_reply(registered);
    ASSERT_TRUE(ack.has_value());
    EXPECT_EQ(ack->type, "register_ack");
  }
  // The stop comes before rule_in_default_org so the check reads what the runtime left in the
  // database, not anything it held in memory.
  const auto ended = runtime.stop();
  EXPECT_EQ(ended.status, 0) << ended.standard_error;
  if (org_check_url) {
    EXPECT_TRUE(rule_in_default_org(*org_check_url, "org-probe"));
  }
}

TEST(StartStoresTest, AttachesTheDatabaseStoresInOrderOnAnSqliteFile) {
  struct Case {
    std::string name;
    Extra extra;
    std::string config;
    std::vector<std::string> components;
  };
  TempDir dir;
  // The URL has no password, so the storage lines show it unchanged.
  const std::string url = "sqlite:" + (dir.path() / "runtime.db").string();
  Extra durability_only = {{"QUELMO_DATABASE_URL", url}, {"QUELMO_DURABILITY_ENABLED", "true"}};
  // All cases share one directory and database path, so each runs against what earlier cases left
  // there. "DB", " db" and "Db" are not taken as "db", so nothing is attached. An admin key of
  // only blanks, with no database, is not refused, unlike the padded key in the refusal test
  // below.
  const std::vector<Case> cases = {
      {"EveryStore", every_store_in_the_database(url), std::string(kEventBusInTheDatabase), kEveryComponent},
      {"DurabilityAlone", durability_only, "", kAlwaysAttached},
      {"EventBusAlone",
       {{"QUELMO_DATABASE_URL", url}},
       std::string(kEventBusInTheDatabase),
       {"Event bus storage", "Conversation storage", "HITL storage", "Durable DAG runs storage", "API-key store"}},
      {"WebhooksAlone",
       {{"QUELMO_DATABASE_URL", url}, {"QUELMO_WEBHOOK_STORAGE", "db"}},
       "",
       {"Webhook storage", "Conversation storage", "HITL storage", "Durable DAG runs storage", "API-key store"}},
      {"UpperCaseIsNotTheDatabase",
       // The conformance gate of the server's start would read the URL; the store choice does not.
       {{"QUELMO_DATABASE_URL", "not read"}, {"QUELMO_STORAGE_STARTUP_GATE", "false"}, {"QUELMO_SESSION_STORAGE", "DB"}},
       "[audit]\nstorage = \" db\"\n[budget]\nstorage = \"Db\"\n",
       {}},
      {"BlankAdminKeyWithoutDatabase", {{"QUELMO_ADMIN_API_KEY", " \t "}}, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Written for every case, the empty text included, so no case inherits another's
    // configuration.
    write_config(dir, c.config);
    expect_stores(dir, c.extra, storage_lines(c.components, url));
  }
}

// With the schedules in the database, the schedule store is attached before the approvals
// ledger and the schedules stored there fire: a schedule of every second runs its target on the
// extension that serves it.
TEST(StartStoresTest, FiresTheSchedulesStoredInTheDatabase) {
  TempDir dir;
  const std::string url = "sqlite:" + (dir.path() / "runtime.db").string();
  {
    // The block releases this pool and storage handle before the runtime starts on the same file.
    auto blocking = std::make_shared<agent_async::BlockingPool>(1);
    auto opened = run_task(agent_storage::open(url, blocking));
    ASSERT_TRUE(opened && opened->has_value());
    std::shared_ptr<agent_storage::Storage> storage = std::move(**opened);
    // create is only issued after migrate succeeds; the runtime later starts on this file with the
    // schedule already stored.
    auto migrated = run_task(storage->migrate());
    ASSERT_TRUE(migrated && migrated->has_value());
    agent_runtime::schedule::DbScheduleStore store(storage);
    agent_runtime::schedule::ScheduleSpec spec;
    // Six fields, seconds included, so the schedule fires every second and a fire comes well
    // within the wait.
    spec.cron_expr = "* * * * * *";
    // "tick" is the worker name the extension below advertises; the request it receives carries it
    // as worker_name.
    spec.target = "tick";
    // The name "every-second" comes back to the extension under input.scheduled_fire.name.
    auto created = run_task(store.create("default", "every-second", agent_runtime::schedule::ScheduleSource::dynamic,
                                         spec, std::nullopt, std::nullopt));
    ASSERT_TRUE(created && created->has_value());
  }

  RunningProgram runtime(
      runtime_run(dir.path(), runtime_environment(dir.path(), {{"QUELMO_DATABASE_URL", url},
                                                               {"QUELMO_SCHEDULE_STORAGE", "db"}})));
  bool ready = false;
  const auto started = read_until(runtime, "Runtime ready", ready);
  ASSERT_TRUE(ready) << runtime.stop().standard_error;
  EXPECT_EQ(attached_lines(messages_of(started)),
            storage_lines({"Schedule storage", "Conversation storage", "HITL storage", "Durable DAG runs storage",
                           "API-key store"},
                          url));
  {
    agent_proto::Json capabilities = agent_proto::Json::object();
    capabilities["workers"] = agent_proto::Json::array({agent_proto::Json{
        {"name", "tick"}, {"description", "ticks"}, {"input_schema", agent_proto::Json::object()},
        {"output_schema", agent_proto::Json::object()}}});
    // The "schedule.*" subscription is what lets wait_for_events see "schedule_dispatched" below.
    capabilities["events_subscribe"] = agent_proto::Json::array({"schedule.*"});
    // Every request gets an empty-object result, so each fire completes.
    ScriptedStandIn extension(dir.path() / "quelmo.sock", "ticker", capabilities, [](const agent_proto::RequestMsg&) {
      return agent_runtime::test_support::ScriptedReply::result(agent_proto::Json::object());
    });
    ASSERT_TRUE(extension.wait_for_requests(1));
    // Later fires may add more requests; front() is the first, which is enough to check the
    // mapping.
    const auto request = extension.requests().front();
    EXPECT_EQ(request.params.value("worker_name", ""), "tick");
    EXPECT_EQ(request.params.at("input").at("scheduled_fire").value("name", ""), "every-second");
    ASSERT_TRUE(extension.wait_for_events("schedule_dispatched", 1));
  }
  const auto ended = runtime.stop();
  EXPECT_EQ(ended.status, 0) << ended.standard_error;
}

// choose_stores runs in process here, without the built program, so the conversation manager's
// slot can be read directly.
TEST(StartStoresTest, FillsTheConversationStorageSlotWithTheDatabaseOnly) {
  struct Case {
    std::string name;
    bool durability;
  };
  const std::vector<Case> cases = {{"WithDatabase", true}, {"WithoutDatabase", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    agent_runtime::test_support::ServerBuilder builder;
    const std::string url = "sqlite:" + (dir.path() / "runtime.db").string();
    // Both cases start from the builder's base configuration; only durability differs.
    start::StoreSettings settings = start::StoreSettings::of(builder.base_config());
    settings.durability_enabled = c.durability;
    // Only the database URL is visible; every other variable reads as unset, so durability alone
    // decides whether a database is opened.
    const EnvironmentLookup environment = [&url](const std::string& name) -> std::optional<std::string> {
      if (name == "QUELMO_DATABASE_URL") return url;
      return std::nullopt;
    };
    auto chosen = run_task(start::choose_stores(builder.build(), settings, environment, builder.blocking()));
    ASSERT_TRUE(chosen.has_value());
    ASSERT_TRUE(chosen->has_value()) << chosen->error().message();
    // storage_handle is itself asynchronous, so it runs as its own task.
    auto slot = run_task((*chosen)->server.conversations()->storage_handle());
    ASSERT_TRUE(slot.has_value());
    if (c.durability) {
      ASSERT_TRUE((*chosen)->database.has_value());
      ASSERT_NE(*slot, nullptr);
      // Pointer equality: the manager holds the very storage object choose_stores opened.
      EXPECT_EQ(*slot, (*chosen)->database->storage);
    } else {
      EXPECT_FALSE((*chosen)->database.has_value());
      EXPECT_EQ(*slot, nullptr);
    }
  }
}

TEST(StartStoresTest, ServerDefaultOrganisationIsTheDatabases) {
  TempDir dir;
  const std::string url = "sqlite:" + (dir.path() / "runtime.db").string();
  write_config(dir, std::string(kEventBusInTheDatabase));
  // Passing the URL as org_check_url adds the registration and the default-organisation rule check
  // to the attachment check.
  expect_stores(dir, every_store_in_the_database(url), storage_lines(kEveryComponent, url), url);
}

TEST(StartStoresTest, RefusesAMissingDatabaseOrAnAdminKeyWithoutOne) {
  TempDir dir;
  // A blank-padded admin key is refused without a database, and so is any key when a URL is set
  // but no setting is "db". An empty URL is set, not absent, so durability fails when opening
  // storage, not on the missing-URL check.
  const std::vector<FailedStart> cases = {
      {"ScheduleWithoutUrl",
       {{"QUELMO_SCHEDULE_STORAGE", "db"}},
       {"start"},
       "Error: session.storage, budget.storage, permissions.storage, audit.storage, webhook.storage, or "
       "event_bus.storage = \"db\" requires QUELMO_DATABASE_URL to be set"},
      {"DurabilityWithEmptyUrl",
       {{"QUELMO_DURABILITY_ENABLED", "true"}, {"QUELMO_DATABASE_URL", ""}},
       {"start"},
       "Error: open storage: InvalidUrl: database URL is not a valid URL"},
      {"AdminKeyWithoutDatabase",
       {{"QUELMO_ADMIN_API_KEY", " quelmo_0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef "}},
       {"start"},
       "Error: QUELMO_ADMIN_API_KEY is set but no DB-backed storage is configured. The admin api_key needs a "
       "persistent `api_keys` table to live in. Set QUELMO_DATABASE_URL and at least one *_STORAGE=db env var (the "
       "Docker image does this automatically; bare-metal binaries must opt in)."},
      {"AnyAdminKeyWithoutDatabase",
       {{"QUELMO_ADMIN_API_KEY", "x"}, {"QUELMO_DATABASE_URL", "sqlite::memory:"}},
       {"start"},
       "Error: QUELMO_ADMIN_API_KEY is set but no DB-backed storage is configured. The admin api_key needs a "
       "persistent `api_keys` table to live in. Set QUELMO_DATABASE_URL and at least one *_STORAGE=db env var (the "
       "Docker image does this automatically; bare-metal binaries must opt in)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One directory serves every case, which holds because expect_failed_start checks that no
    // socket file is left behind.
    expect_failed_start(dir, c);
  }
}

// The test server's URL with `password` written into it as the test asks; the server trusts
// local connections, so the password is never checked.
struct PgUrlCase {
  std::string name;
  // Builds the URL the runtime is given, with the password written into it.
  std::string (*url)(const std::string& base, const std::string& password);
  // Builds the form the runtime's log is expected to show, with the password replaced by "***".
  std::string (*shown)(const std::string& base);
};

std::string with_user_info_password(const std::string& base, const std::string& password) {
  const auto at = base.find('@');
  return base.substr(0, at) + ":" + password + base.substr(at);
}
std::string user_info_redacted(const std::string& base) { return with_user_info_password(base, "***"); }
std::string with_password_parameter(const std::string& base, const std::string& password) {
  // `base` must have no query already, since "?" is appended as is.
  return base + "?password=" + password;
}
std::string parameter_redacted(const std::string& base) { return base + "?password=***"; }

TEST(StartStoresTest, AttachesPostgresqlWithThePasswordHidden) {
  const char* base = std::getenv("QUELMO_TEST_PG_URL");
  // Both PostgreSQL tests skip rather than fail when no server is given.
  if (base == nullptr || *base == '\0') GTEST_SKIP() << "QUELMO_TEST_PG_URL is not set";
  const std::vector<PgUrlCase> cases = {
      {"UserInfo", with_user_info_password, user_info_redacted},
      {"PasswordParameter", with_password_parameter, parameter_redacted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new ScratchDatabase is made from `base` for each case, so the cases do not share one
    // database.
    agent_storage::postgres::ScratchDatabase database(base, "");
    ASSERT_TRUE(database.created());
    TempDir dir;
    write_config(dir, std::string(kEventBusInTheDatabase));
    // The runtime gets the password, while the expected lines use c.shown, so the test fails if
    // "s3cret" appears in an attachment line.
    const std::string url = c.url(database.url(), "s3cret");
    // The rule check opens the URL without a password, since only the runtime's own URL carries
    // one.
    expect_stores(dir, every_store_in_the_database(url), storage_lines(kEveryComponent, c.shown(database.url())),
                  database.url());
  }
}

TEST(StartStoresTest, AttachesPostgresqlForDurabilityAlone) {
  const char* base = std::getenv("QUELMO_TEST_PG_URL");
  if (base == nullptr || *base == '\0') GTEST_SKIP() << "QUELMO_TEST_PG_URL is not set";
  agent_storage::postgres::ScratchDatabase database(base, "");
  ASSERT_TRUE(database.created());
  TempDir dir;
  // "1" rather than "true", so durability is also turned on by this value.
  expect_stores(dir, {{"QUELMO_DATABASE_URL", database.url()}, {"QUELMO_DURABILITY_ENABLED", "1"}},
                storage_lines(kAlwaysAttached, database.url()));
}

}  // namespace
}  // namespace quelmo
