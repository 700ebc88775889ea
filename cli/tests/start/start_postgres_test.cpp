// `quelmo start` on PostgreSQL as the program runs it, on a scratch database of the test server
// (skipped without QUELMO_TEST_PG_URL; `scripts/with-postgres` starts one): the whole start-up
// with every store in the database and an administrator key, a durable run killed mid-run and
// resumed by later processes, and the databases start-up cannot open.

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent_async/blocking_pool.hpp"
#include "agent_proto/json/json.hpp"
#include "agent_storage/open.hpp"
#include "agent_storage/storage.hpp"
#include "postgres/connection.hpp"
#include "postgres/pg_scratch_database.hpp"
#include "start/start_support.hpp"
#include "support/run_task.hpp"
#include "support/stand_in_extension.hpp"
#include "support/workflow_declarations.hpp"

namespace quelmo {
namespace {

using agent_proto::Json;
using agent_runtime::test_support::run_task;
using agent_runtime::test_support::ScriptedReply;
using agent_runtime::test_support::ScriptedStandIn;
using agent_runtime::test_support::StandInExtension;
using test_support::Extra;
using test_support::messages_of;
using test_support::read_until;
using test_support::RunningProgram;
using test_support::runtime_environment;
using test_support::runtime_run;
using test_support::TempDir;

std::optional<std::string> test_server_url() {
  const char* base = std::getenv("QUELMO_TEST_PG_URL");
  if (base == nullptr || *base == '\0') return std::nullopt;
  return std::string(base);
}

// `url` with "secret" as the password of its user; the test server trusts local connections,
// so the password is never checked, only never shown.
std::string with_password(const std::string& url) {
  const auto at = url.find('@');
  return url.substr(0, at) + ":secret" + url.substr(at);
}

// The number of rows the scalar query `sql` (naming its column "n") counts in the database at `url`.
std::int64_t count_in(const std::string& url, const std::string& sql) {
  auto connection = agent_storage::postgres::Connection::open(url);
  EXPECT_TRUE(connection.has_value());
  if (!connection) return -1;
  auto result = connection->query(sql, {});
  EXPECT_TRUE(result.has_value()) << result.error().message;
  if (!result || result->rows() != 1) return -1;
  return result->row(0).int64("n").value_or(-1);
}

// A store over the database at `url`, for reading what a runtime wrote there.
std::shared_ptr<agent_storage::Storage> open_store(const std::string& url) {
  auto blocking = std::make_shared<agent_async::BlockingPool>(1);
  auto opened = run_task(agent_storage::open(url, blocking));
  EXPECT_TRUE(opened && opened->has_value());
  if (!opened || !opened->has_value()) return nullptr;
  return std::shared_ptr<agent_storage::Storage>(std::move(**opened));
}

// The run's node events as "node:kind" in their stored order.
std::vector<std::string> node_events(agent_storage::Storage& store, const std::string& run_id) {
  auto events = run_task(store.list_dag_node_events(run_id));
  EXPECT_TRUE(events && events->has_value());
  std::vector<std::string> listed;
  if (!events || !events->has_value()) return listed;
  for (const auto& event : **events) listed.push_back(event.node_name + ":" + std::string(event.kind.text()));
  return listed;
}

// Workers "a" ({"out": its input}) and "b" (its input, "x" bound to a's "out"); `answer_b` false
// leaves every request for "b" unanswered.
ScriptedStandIn chain_workers(const std::filesystem::path& socket, bool answer_b) {
  using agent_runtime::test_support::worker_json;
  const Json workers = Json::array({worker_json("a"), worker_json("b", Json{{"bindings", {{"x", "a.out"}}}})});
  return ScriptedStandIn(socket, "workers", agent_runtime::test_support::capabilities_json(workers),
                         [answer_b](const agent_proto::RequestMsg& request) {
                           const std::string worker = request.params.value("worker_name", "");
                           const Json input = request.params.value("input", Json());
                           if (worker == "a") return ScriptedReply::result(Json{{"out", input}});
                           return answer_b ? ScriptedReply::result(input) : ScriptedReply::silence();
                         });
}

std::vector<std::string> workers_called(const ScriptedStandIn& extension) {
  std::vector<std::string> called;
  for (const auto& request : extension.requests()) called.push_back(request.params.value("worker_name", ""));
  return called;
}

// With every store in the database, durability on and an administrator key, start-up runs the
// conformance gate on a schema of its own that it drops again, attaches every store with the
// password hidden, seeds the key, serves, and stops with status 0.
TEST(StartPostgresTest, StartsWithEveryStoreInTheDatabaseAndLeavesNoThrowAwaySchema) {
  const auto base = test_server_url();
  if (!base) GTEST_SKIP() << "QUELMO_TEST_PG_URL is not set";
  agent_storage::postgres::ScratchDatabase database(*base, "");
  ASSERT_TRUE(database.created());
  const std::string url = with_password(database.url());
  const std::string shown = database.url().substr(0, database.url().find('@')) + ":***" +
                            database.url().substr(database.url().find('@'));
  const std::string key = "quelmo_" + std::string(64, 'c');
  TempDir dir;
  const Extra environment = {{"QUELMO_DATABASE_URL", url},          {"QUELMO_SESSION_STORAGE", "db"},
                             {"QUELMO_BUDGET_STORAGE", "db"},       {"QUELMO_PERMISSIONS_STORAGE", "db"},
                             {"QUELMO_AUDIT_STORAGE", "db"},        {"QUELMO_WEBHOOK_STORAGE", "db"},
                             {"QUELMO_SCHEDULE_STORAGE", "db"},     {"QUELMO_DURABILITY_ENABLED", "true"},
                             {"QUELMO_STORAGE_STARTUP_GATE", "true"}, {"QUELMO_ADMIN_API_KEY", key}};
  std::ofstream(dir.path() / "framework.toml") << "[event_bus]\nstorage = \"db\"\n";

  RunningProgram runtime(runtime_run(dir.path(), runtime_environment(dir.path(), environment)));
  bool ready = false;
  const auto started = read_until(runtime, "Runtime ready", ready);
  const auto ended = runtime.stop();
  ASSERT_TRUE(ready) << ended.standard_error;
  EXPECT_EQ(ended.status, 0) << ended.standard_error;

  std::vector<std::string> expected;
  for (const auto& component : test_support::kDatabaseComponentsInOrder) expected.push_back(component + ": DB (" + shown + ")");
  expected.push_back("Admin api_key seeded into api_keys table from QUELMO_ADMIN_API_KEY");
  expected.push_back("Running storage startup conformance gate against ephemeral schema");
  expected.push_back("Runtime server listening");
  const auto messages = messages_of(started);
  EXPECT_TRUE(test_support::in_order(messages, expected)) << ended.standard_error;
  EXPECT_EQ(test_support::record_of(started, "Runtime server listening").value("socket", ""),
            (dir.path() / "quelmo.sock").string());
  std::size_t attached = 0;
  for (const auto& message : messages) attached += message.find(": DB (") != std::string::npos ? 1 : 0;
  EXPECT_EQ(attached, test_support::kDatabaseComponentsInOrder.size());
  EXPECT_EQ(ended.standard_error.find("secret"), std::string::npos);
  EXPECT_EQ(ended.standard_error.find(key.substr(7)), std::string::npos);
  EXPECT_EQ(count_in(database.url(),
                     "SELECT COUNT(*) AS n FROM information_schema.schemata WHERE schema_name LIKE 'tmp\\_%'"),
            0);
}

// A durable run killed with SIGKILL after its first node finished: a restart whose sweep finds no
// extension gives the run up and leaves its rows as they were; a later restart, with the workers
// registered again, resumes it on request and calls only the node that had not finished.
TEST(StartPostgresTest, ARunKilledMidRunIsResumedWithoutItsFinishedNode) {
  const auto base = test_server_url();
  if (!base) GTEST_SKIP() << "QUELMO_TEST_PG_URL is not set";
  agent_storage::postgres::ScratchDatabase database(*base, "");
  ASSERT_TRUE(database.created());
  const std::string url = with_password(database.url());
  const std::string run_id = "dag-killed-mid-run";
  TempDir dir;
  const auto environment = [&](bool sweep) {
    return runtime_environment(dir.path(), {{"QUELMO_DATABASE_URL", url},
                                            {"QUELMO_DURABILITY_ENABLED", "true"},
                                            {"QUELMO_DURABILITY_AUTO_RESUME_ON_START", sweep ? "true" : "false"},
                                            {"QUELMO_DURABILITY_AUTO_RESUME_WAIT_MS", "300"}});
  };
  const auto socket = dir.path() / "quelmo.sock";

  {
    RunningProgram runtime(runtime_run(dir.path(), environment(false)));
    bool ready = false;
    (void)read_until(runtime, "Runtime ready", ready);
    ASSERT_TRUE(ready) << runtime.stop().standard_error;
    auto workers = chain_workers(socket, false);
    StandInExtension client(socket);
    ASSERT_TRUE(client.register_client("client"));
    (void)client.request("workflow.run", Json{{"workers", {"a", "b"}}, {"input", {{"n", 7}}}, {"dag_id", run_id}});
    ASSERT_TRUE(workers.wait_for_requests(2));
    EXPECT_EQ(workers_called(workers), (std::vector<std::string>{"a", "b"}));
    auto store = open_store(database.url());
    ASSERT_TRUE(store);
    // The kill comes once the journal holds a's completion.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (node_events(*store, run_id).size() < 3 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(node_events(*store, run_id), (std::vector<std::string>{"a:dispatched", "a:completed", "b:dispatched"}));
    ASSERT_EQ(::kill(runtime.pid(), SIGKILL), 0);
    EXPECT_EQ(runtime.wait().status, 128 + SIGKILL);
  }
  auto store = open_store(database.url());
  ASSERT_TRUE(store);
  auto before = run_task(store->get_dag_run(run_id));
  ASSERT_TRUE(before && before->has_value() && before->value().has_value());
  const auto events_before = node_events(*store, run_id);

  {
    RunningProgram runtime(runtime_run(dir.path(), environment(true)));
    bool gave_up = false;
    const std::string gave_up_line = "auto-resume sweep gave up waiting for the run's workers";
    const auto records = read_until(runtime, gave_up_line, gave_up);
    const auto ended = runtime.stop();
    ASSERT_TRUE(gave_up) << ended.standard_error;
    const Json given_up = test_support::record_of(records, gave_up_line);
    EXPECT_EQ(given_up.value("run_id", ""), run_id);
    EXPECT_EQ(given_up.value("error", ""), "[WorkerNotFound] Worker 'a' is not registered");
    EXPECT_EQ(ended.status, 0) << ended.standard_error;
    auto after = run_task(store->get_dag_run(run_id));
    ASSERT_TRUE(after && after->has_value() && after->value().has_value());
    EXPECT_EQ(after->value()->status, before->value()->status);
    EXPECT_EQ(after->value()->updated_at, before->value()->updated_at);
    EXPECT_EQ(node_events(*store, run_id), events_before);
  }

  {
    RunningProgram runtime(runtime_run(dir.path(), environment(false)));
    bool ready = false;
    (void)read_until(runtime, "Runtime ready", ready);
    ASSERT_TRUE(ready) << runtime.stop().standard_error;
    auto workers = chain_workers(socket, true);
    StandInExtension client(socket);
    ASSERT_TRUE(client.register_client("client"));
    const auto answer = client.call("workflow.resume", Json{{"run_id", run_id}});
    ASSERT_TRUE(answer.has_value());
    ASSERT_TRUE(answer->result.has_value()) << (answer->error ? answer->error->text() : "no error");
    EXPECT_EQ(answer->result->value("status", ""), "completed") << answer->result->dump();
    EXPECT_EQ(answer->result->at("node_results").at("b"),
              (Json{{"n", 7}, {"x", {{"n", 7}}}}));
    EXPECT_EQ(workers_called(workers), (std::vector<std::string>{"b"}));
    const auto ended = runtime.stop();
    EXPECT_EQ(ended.status, 0) << ended.standard_error;
  }
  auto finished = run_task(store->get_dag_run(run_id));
  ASSERT_TRUE(finished && finished->has_value() && finished->value().has_value());
  EXPECT_EQ(finished->value()->status, agent_storage::dag_runs::DagRunStatus::Completed);
}

// A database that cannot be opened stops start-up with the opening's error, the password
// hidden, before the socket or the observability listener is opened.
TEST(StartPostgresTest, ADatabaseThatCannotBeOpenedStopsStartUp) {
  const auto base = test_server_url();
  if (!base) GTEST_SKIP() << "QUELMO_TEST_PG_URL is not set";
  struct Case {
    std::string name;
    std::string url;
  };
  const std::vector<Case> cases = {
      // A port on loopback that nothing listens on: the listener of a socket that was closed.
      {"Unreachable", "postgres://quelmo:secret@127.0.0.1:1/quelmo"},
      {"UnknownRole", [&] {
         std::string url = *base;
         const auto scheme_end = url.find("://") + 3;
         const auto at = url.find('@');
         return url.substr(0, scheme_end) + "no_such_role_here:secret" + url.substr(at);
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto result = test_support::run_program(runtime_run(
        dir.path(), runtime_environment(dir.path(), {{"QUELMO_DATABASE_URL", c.url}, {"QUELMO_DURABILITY_ENABLED", "1"}})));
    EXPECT_EQ(result.status, 1) << result.standard_error;
    const auto lines = test_support::lines_of(result.standard_error);
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.back().starts_with("Error: open storage: ")) << lines.back();
    EXPECT_EQ(result.standard_error.find("secret"), std::string::npos) << result.standard_error;
    const auto messages = messages_of(test_support::records_of(lines));
    for (const auto& message : messages) {
      EXPECT_FALSE(message.starts_with("Runtime server listening")) << message;
      EXPECT_FALSE(message.starts_with("Observability listening")) << message;
    }
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir.path() / "quelmo.sock")));
  }
}

}  // namespace
}  // namespace quelmo
