// Durable runs over a real Unix socket, on an SQLite file and on PostgreSQL: "workflow.run"
// writing its row before the run and a journal while it runs, "workflow.resume" picking an
// interrupted run up in a new runtime on the same database, the refusals of a resume, the
// organisation rule, and the auto-resume sweep.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "agent_proto/json/text_writer.hpp"
#include "agent_proto/time/timestamp.hpp"
#include "agent_runtime/auth/db_backed_api_key_store.hpp"
#include "agent_runtime/server/auto_resume_sweep.hpp"
#include "agent_runtime/server/launched_tasks.hpp"
#include "agent_runtime/server/runtime_server.hpp"
#include "agent_runtime/workflow/durable_submission.hpp"
#include "agent_runtime/workflow/resume.hpp"
#include "agent_runtime/workflow/run_execution.hpp"
#include "support/issued_keys.hpp"
#include "contract/forwarding_storage.hpp"
#include "support/log_capture.hpp"
#include "support/model_runtime.hpp"
#include "support/held_pool.hpp"
#include "support/run_task.hpp"
#include "support/socket_runtime.hpp"
#include "support/sources.hpp"
#include "support/stand_in_extension.hpp"
#include "support/test_databases.hpp"
#include "support/workflow_fixture.hpp"

namespace agent_runtime::workflow {
namespace {

using agent_proto::FrameworkErrorCode;
using agent_proto::Json;
using agent_proto::test_support::LogCapture;
using agent_proto::test_support::parsed;
using agent_storage::dag_runs::DagNodeEventRecord;
using agent_storage::dag_runs::DagRunRecord;
using agent_storage::dag_runs::DagRunStatus;
using test_support::run_task;
using test_support::ScriptedReply;
using test_support::ScriptedStandIn;
using test_support::SocketRuntime;
using test_support::StandInExtension;
using test_support::by_worker;
using test_support::called;
using test_support::eventually;
using test_support::kZeroCost;
using test_support::returns;

// Runs `task` on the runtime's io_context until it ends; false when it has not ended in time.
bool run_to_end(SocketRuntime& runtime, agent_async::Task<void> task) {
  auto future = runtime.start(std::move(task));
  if (future.wait_for(SocketRuntime::kBound) != std::future_status::ready) return false;
  future.get();
  return true;
}

// The chain a -> b -> c: a answers {"out": "A"}, b binds x to a.out and c binds y to b.x (both
// echo their input), with the members of `extra` over c's declaration (and b's when `both`).
Json chain(const Json& extra = Json::object(), bool both = false) {
  // Worked through: a answers {"out":"A"}, so b's input is {"x":"A"} and b echoes it. c binds y to
  // b.x, so its input and result are {"y":"A"}, which is what the resume test expects in
  // node_results.
  Json b_extra = Json{{"bindings", {{"x", "a.out"}}}};
  Json c_extra = Json{{"bindings", {{"y", "b.x"}}}};
  // Members of extra are set after the bindings, so an extra "bindings" key would replace them,
  // and a is never given extra. UnsettledSideEffectsAreNotRepeated passes an "idempotency" posture
  // with both true, so b and c carry it and a does not.
  for (const auto& [key, value] : extra.items()) {
    c_extra[key] = value;
    if (both) b_extra[key] = value;
  }
  // The order is a, b, c, and the tests build the extension's capabilities from this array.
  return Json::array({test_support::worker_json("a"), test_support::worker_json("b", b_extra),
                      test_support::worker_json("c", c_extra)});
}

// The kind and attempt of each node row, "node:kind:attempt", in stored order.
std::vector<std::string> described(const std::vector<DagNodeEventRecord>& events) {
  // Gives one line per stored event. An empty journal gives an empty vector, which tests compare
  // against expected lists or count.
  std::vector<std::string> lines;
  for (const auto& event : events) {
    // For example, the second dispatch of c reads "c:dispatched:2", and a kind such as
    // "snapshot_too_large" appears under its stored name.
    lines.push_back(event.node_name + ":" + std::string(event.kind.text()) + ":" + std::to_string(event.attempt));
  }
  return lines;
}

// The error of a resume with `params`, answered over the socket.
struct ExpectedError {
  // Each field is checked on its own, so a mismatch in any one of them fails the check.
  FrameworkErrorCode code;
  std::string message;
  // std::nullopt requires the error to carry no details at all, not merely empty ones.
  std::optional<Json> details;
};

// Every refusal these tests expect must also be non-retryable, so a retryable error with the right
// code and text still fails.
void expect_error(const agent_proto::FrameworkError& error, const ExpectedError& expected) {
  EXPECT_EQ(error.code, expected.code);
  EXPECT_EQ(error.message, expected.message);
  EXPECT_EQ(error.details, expected.details);
  EXPECT_FALSE(error.retryable);
}

// The answer for a terminal row, as the socket client reads it.
std::string terminal_text(std::string_view status, std::string_view run_id) {
  // The dumped answer is compared as text, so key order, the empty collections and kZeroCost's
  // exact text must all match. Unlike the answer of a run that executes, this form has "run_id"
  // and "terminal":true with empty result maps. "was_resumed" is true even though nothing ran.
  return R"({"cancelled_nodes":[],"node_attempt_counts":{},"node_errors":{},"node_results":{},"run_id":")" +
         std::string(run_id) + R"(","skipped_nodes":[],"status":")" + std::string(status) +
         R"(","terminal":true,"total_cost":)" + std::string(kZeroCost) + R"(,"was_resumed":true})";
}

// A runtime on a server, an extension serving `workers` (and declaring `teams`) by a script, and
// a client registered on the runtime (`registered` says whether it was).
struct Served {
  // Members are initialised in declaration order. The runtime comes first, so its socket_path()
  // exists for the extension and the client, and registered comes last, after the client has
  // connected. Reordering the member declarations would break this.
  Served(server::RuntimeServer built, const Json& workers, test_support::ReplyScript script,
         const Json& teams = Json::array())
      : runtime(std::move(built)),
        extension(runtime.socket_path(), "ext", test_support::capabilities_json(workers, teams), std::move(script)),
        client(runtime.socket_path()),
        registered(client.register_client("client")) {}

  // The server with its io_context; destroying it stops the runtime.
  SocketRuntime runtime;
  // Answers worker calls by the script and records each request so tests can inspect it later.
  ScriptedStandIn extension;
  // The connection the tests use to call "workflow.run" and "workflow.resume".
  StandInExtension client;
  // Tests assert this before using the client, since calls on an unregistered client would say
  // nothing about the resume.
  bool registered;
};

// The declaration of one worker named `name`.
Json one_worker(std::string_view name) { return Json::array({test_support::worker_json(name)}); }

// The number of lines of `log` whose text is `text`.
std::size_t count_lines(const LogCapture& log, const std::string& text) {
  // lines() is read once into a local, so the count comes from a single snapshot even while the
  // runtime keeps logging.
  const auto lines = log.lines();
  // Only whole-text matches count, so a test can require that a given wait message appeared
  // exactly once.
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [&text](const auto& line) { return line.text == text; }));
}

// The sweep spawned as start-up spawns its tasks, into the server's task group, so that a test
// can cancel it. The caller keeps the server alive while the tasks are used.
agent_async::Task<std::shared_ptr<server::LaunchedTasks>> spawn_sweep(
    std::shared_ptr<const server::RuntimeServer> server) {
  // The executor of the coroutine awaiting this, which is the runtime's io_context when started
  // through runtime.run.
  const boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
  // The LaunchedTasks shares the server's task group, as start-up tasks do. It is returned in a
  // shared_ptr so stop_tasks can later cancel what it runs.
  auto tasks = std::make_shared<server::LaunchedTasks>(server->tasks(), executor);
  // The server pointer is moved into the sweep coroutine, which therefore holds its own reference
  // to the server while it runs.
  tasks->spawn("auto-resume sweep", server::run_auto_resume_sweep(std::move(server)),
               server::LaunchedTasks::Ending::by_cancellation);
  co_return tasks;
}

// Cancels what `tasks` runs and waits until it has ended.
agent_async::Task<bool> stop_tasks(std::shared_ptr<server::LaunchedTasks> tasks) {
  // stop_all cancels the spawned sweep and resumes this coroutine only once it has ended, which is
  // why running() reads 0 afterwards.
  co_await tasks->stop_all();
  // Returning a value lets the caller see through runtime.run's has_value() that the stop
  // finished.
  co_return true;
}

// A durable-run store that counts the journal reads (`list_dag_node_events`) begun on it.
class JournalReads final : public agent_storage::contract::ForwardingStorage {
 public:
  using ForwardingStorage::ForwardingStorage;

  // Every other storage call passes straight through ForwardingStorage to the wrapped store.
  agent_storage::StorageResult<std::vector<DagNodeEventRecord>> list_dag_node_events(std::string run_id) override {
    // Counted before the read is awaited, so a read that has begun but not finished already shows
    // up. The off-the-io-thread test relies on 0 meaning that no read has started.
    ++reads;
    co_return co_await ForwardingStorage::list_dag_node_events(std::move(run_id));
  }

  // Atomic because the runtime's threads increment it while the test thread loads it.
  std::atomic<int> reads{0};
};

// Each test runs once per database kind listed in INSTANTIATE_TEST_SUITE_P: an SQLite file and
// PostgreSQL.
class DurableRunTest : public ::testing::TestWithParam<test_support::DatabaseKind> {
 protected:
  void SetUp() override {
    // A database kind that cannot be used here skips the test with its reason instead of failing
    // it.
    if (auto why = GetParam().unavailable()) GTEST_SKIP() << *why;
    // The database is built on the blocking executor of the fixture's server builder.
    database_ = GetParam().make(servers_.builder().blocking());
    // store_ is the test's own handle, separate from the storage each server opens, so it reads
    // and writes rows as another process would.
    store_ = database_->open_storage();
    // The ASSERT in SetUp keeps the test body from running with a null store.
    ASSERT_NE(store_, nullptr);
  }

  // The test configuration with durability on.
  static config::RuntimeConfig durable_config() {
    // Starts from the base configuration every test server uses.
    config::RuntimeConfig config = test_support::ServerBuilder::base_config();
    config.durability.enabled = true;
    return config;
  }

  // A server over a storage object of its own on the test's database, as a new process opens it.
  server::RuntimeServer durable_server(config::RuntimeConfig config = durable_config()) {
    // Each call opens a fresh storage object on the same database. A server built after another
    // therefore sees only what the earlier one committed, none of its in-memory state.
    return servers_.build(std::move(config)).with_dag_durability_storage(database_->open_storage());
  }

  // Returns std::nullopt both when the run has no row and when the read fails. Only the failure is
  // reported as a test failure, so a test can assert that a row is absent with has_value().
  std::optional<DagRunRecord> row(const std::string& run_id) {
    auto loaded = run_task(store_->get_dag_run(run_id));
    if (!loaded || !loaded->has_value()) {
      ADD_FAILURE() << "get_dag_run failed";
      return std::nullopt;
    }
    // The outer dereference unwraps the successful result; the inner one yields the optional row.
    return **loaded;
  }

  // Node rows come back in stored order. An unknown run and a failed read both give an empty
  // vector, and only the failed read also fails the test.
  std::vector<DagNodeEventRecord> events(const std::string& run_id) {
    auto listed = run_task(store_->list_dag_node_events(run_id));
    if (!listed || !listed->has_value()) {
      ADD_FAILURE() << "list_dag_node_events failed";
      return {};
    }
    return **listed;
  }

  // Writes the row of `run_id` directly, with `blob` as its submission and `status`.
  void plant(const std::string& run_id, const std::string& blob, DagRunStatus status,
             const std::string& tenant = "single-tenant") {
    // The row is created with no fourth field (std::nullopt), under "single-tenant" unless a test
    // passes an organisation.
    auto created = run_task(store_->create_dag_run({run_id, tenant, blob, std::nullopt}));
    ASSERT_TRUE(created && created->has_value());
    // A freshly created row is taken to be Accepted, so only other statuses need the second write.
    if (status == DagRunStatus::Accepted) return;
    // The status change is stamped with the current time.
    auto updated = run_task(store_->update_dag_run_status(run_id, status, std::nullopt, agent_proto::time::now()));
    ASSERT_TRUE(updated && updated->has_value());
  }

  // Runs `params` as "workflow.run" on a first runtime whose extension serves `capabilities` by
  // `script`, and stops that runtime, with the extension still connected, once it has received
  // `requests` calls and the run has `rows` node rows; the run's row is left "running".
  void interrupt(const std::string& run_id, const Json& capabilities, const Json& params,
                 test_support::ReplyScript script, std::size_t requests, std::size_t rows) {
    // Held by unique_ptr so it can be destroyed before the extension and client declared after it.
    // That stops the runtime while they are still connected.
    auto runtime = std::make_unique<SocketRuntime>(durable_server());
    ScriptedStandIn extension(runtime->socket_path(), "ext", capabilities, std::move(script));
    StandInExtension client(runtime->socket_path());
    ASSERT_TRUE(client.register_client("client"));
    // request sends without waiting for a reply, since the run is meant never to finish in this
    // runtime.
    client.request("workflow.run", params);
    // Counts the worker calls the extension has received. For the chain, 3 means a, b and c were
    // each called once.
    ASSERT_TRUE(extension.wait_for_requests(requests));
    // Node rows are written asynchronously, so the count is polled. With the chain, the 5 rows are
    // a's and b's dispatch and completion plus c's dispatch. On failure the rows present are
    // printed.
    ASSERT_TRUE(eventually([&] { return events(run_id).size() == rows; }))
        << testing::PrintToString(described(events(run_id)));
    // Destroying the runtime stops the run midway, and nothing marks the row finished, as the
    // checks below confirm.
    runtime.reset();
    const auto stopped = row(run_id);
    ASSERT_TRUE(stopped.has_value());
    EXPECT_EQ(stopped->status, DagRunStatus::Running);
    EXPECT_FALSE(stopped->was_resumed);
  }

  // The chain run under `run_id`, interrupted while c's answer is held: a and b completed, c
  // dispatched and never settled.
  void interrupt_chain(const std::string& run_id, const Json& workers) {
    // a answers {"out":"A"}. b has no script entry and echoes its input. c is held with "late" and
    // never answers before the stop.
    interrupt(run_id, test_support::capabilities_json(workers), Json{{"workers", {"a", "b", "c"}}, {"dag_id", run_id}},
              by_worker({{"a", returns(parsed(R"({"out":"A"})"))}, {"c", test_support::holds("late")}}), 3, 5);
    // c has a dispatch row and no completion, the state a resume has to pick up.
    EXPECT_EQ(described(events(run_id)), (std::vector<std::string>{"a:dispatched:1", "a:completed:1",
                                                                    "b:dispatched:1", "b:completed:1",
                                                                    "c:dispatched:1"}));
  }

  // Builds every server of the test from the builder whose blocking executor the database uses.
  test_support::WorkflowServers servers_;
  // Owns the database for the test's lifetime; each server and store_ open their own storage on
  // it.
  std::unique_ptr<test_support::TestDatabase> database_;
  // The test's own storage, opened in SetUp, used to plant rows and inspect journals.
  std::shared_ptr<agent_storage::Storage> store_;
};

TEST_P(DurableRunTest, AStoppedRunResumesOnlyItsUnfinishedNode) {
  interrupt_chain("chain-1", chain());

  // The new process scripts a to answer "again". If the resume ran a again, node_results would
  // show that, so the expected result proves a's output came from the journal.
  Served served(durable_server(), chain(), by_worker({{"a", returns(parsed(R"({"out":"again"})"))}}));
  ASSERT_TRUE(served.registered);
  // Binds Served's four public members in declaration order.
  auto& [runtime, extension, client, registered] = served;
  // call waits for the reply, and result_of takes the successful result out of it.
  const Json result = test_support::result_of(client.call("workflow.resume", Json{{"run_id", "chain-1"}}));
  // Attempt counts come from the journal: a and b keep 1, and c's unsettled attempt 1 is followed
  // by attempt 2 here.
  EXPECT_EQ(agent_proto::json::dump(result),
            R"({"cancelled_nodes":[],"node_attempt_counts":{"a":1,"b":1,"c":2},"node_errors":{},)"
            R"("node_results":{"a":{"out":"A"},"b":{"x":"A"},"c":{"y":"A"}},"skipped_nodes":[],"status":"completed",)"
            R"("total_cost":)" + std::string(kZeroCost) + R"(,"was_resumed":true})");
  // Only c ran again, with its input taken from b's recorded output.
  EXPECT_EQ(called(extension), std::vector<std::string>{"c"});
  // Exactly one worker call, c's, in the new process.
  ASSERT_EQ(extension.requests().size(), 1U);
  // c's input {"y":"A"} is built from b's recorded output {"x":"A"}; b itself is never called.
  EXPECT_EQ(extension.requests()[0].params.at("input"), parsed(R"({"y":"A"})"));
  // The resumed run keeps its original id in the dag_id sent to workers.
  EXPECT_EQ(extension.requests()[0].params.value("dag_id", ""), "chain-1");

  // The journal went on under the same run, c's attempts after the one it had made.
  EXPECT_EQ(described(events("chain-1")),
            (std::vector<std::string>{"a:dispatched:1", "a:completed:1", "b:dispatched:1", "b:completed:1",
                                      "c:dispatched:1", "c:dispatched:2", "c:completed:2"}));
  // The same row is updated in place; no new run is created.
  const auto resumed = row("chain-1");
  ASSERT_TRUE(resumed.has_value());
  EXPECT_EQ(resumed->status, DagRunStatus::Completed);
  EXPECT_TRUE(resumed->was_resumed);
  EXPECT_TRUE(resumed->last_resumed_at.has_value());
  EXPECT_TRUE(resumed->completed_at.has_value());
  // The resume releases its active and live entries when it completes, so a later resume or run
  // under this id is not refused as in flight.
  EXPECT_EQ(runtime.server().active_dags(), 0U);
  EXPECT_EQ(runtime.server().live_dags()->size(), 0U);

  // Finished now: a further resume answers the terminal form and runs nothing.
  const Json again = test_support::result_of(client.call("workflow.resume", Json{{"run_id", "chain-1"}}));
  // A completed row now gets the terminal answer, built from the row alone.
  EXPECT_EQ(agent_proto::json::dump(again), terminal_text("completed", "chain-1"));
  // Still one worker call: the second resume dispatched nothing.
  EXPECT_EQ(extension.requests().size(), 1U);
}

TEST_P(DurableRunTest, ANodeWhoseLastRowIsAFailureRunsAgain) {
  // a completed, then failed on a later attempt (a loop or a retry): only a's last row counts.
  plant("refailed", R"({"method":"workflow.run","params":{"workers":["a","b"]}})", DagRunStatus::Running);
  // Journal rows are appended by hand: attempt 1 completed with an output, attempt 2 failed
  // without one.
  for (const auto& [id, kind, attempt, output] :
       std::vector<std::tuple<std::string, agent_storage::dag_runs::NodeEventKind, std::uint32_t, std::string>>{
           {"e1", agent_storage::dag_runs::NodeEventKind::Completed, 1, R"({"out":"first"})"},
           {"e2", agent_storage::dag_runs::NodeEventKind::Failed, 2, ""}}) {
    agent_storage::dag_runs::AppendDagNodeEventRequest request;
    request.event_id = id;
    request.run_id = "refailed";
    request.node_name = "a";
    request.kind = kind;
    request.attempt = attempt;
    // An empty output string means the row carries no output_blob.
    if (!output.empty()) request.output_blob = output;
    auto appended = run_task(store_->append_dag_node_event(std::move(request)));
    ASSERT_TRUE(appended && appended->has_value());
  }
  // a is scripted to answer {"out":"second"}; b echoes its input with x bound to a.out.
  Served served(durable_server(), Json::array({test_support::worker_json("a"),
                                                   test_support::worker_json("b", Json{{"bindings", {{"x", "a.out"}}}})}), by_worker({{"a", returns(parsed(R"({"out":"second"})"))}}));
  ASSERT_TRUE(served.registered);
  auto& [runtime, extension, client, registered] = served;
  const Json result = test_support::result_of(client.call("workflow.resume", Json{{"run_id", "refailed"}}));
  // On failure the whole result is printed.
  EXPECT_EQ(result.value("status", ""), "completed") << agent_proto::json::dump(result);
  // b's x is "second", so b read a's new output, not the output of completed attempt 1.
  EXPECT_EQ(agent_proto::json::dump(result.at("node_results")), R"({"a":{"out":"second"},"b":{"x":"second"}})");
  // Traced: a's last row is attempt 2, so its next attempt is 3. b had no rows and runs as attempt
  // 1.
  EXPECT_EQ(agent_proto::json::dump(result.at("node_attempt_counts")), R"({"a":3,"b":1})");
  // a runs first because b's binding depends on its output.
  EXPECT_EQ(called(extension), (std::vector<std::string>{"a", "b"}));
}

TEST_P(DurableRunTest, AttemptsGoOnAcrossTwoInterruptions) {
  // c retries once on an error; the first process stops while c's first call is held.
  const Json params = parsed(R"({"workers":["a","b","c"],"dag_id":"again",)"
                             R"("options":{"node_overrides":{"c":{"retry":{"max_attempts":2,"backoff_ms":1,)"
                             R"("backoff_multiplier":1.0}}}}})");
  // c's retry allows 2 attempts with a 1 ms backoff that does not grow. The first process calls a,
  // b and c and stops while c's attempt 1 is held, leaving the same 5 rows as interrupt_chain.
  interrupt("again", test_support::capabilities_json(chain()), params,
            by_worker({{"a", returns(parsed(R"({"out":"A"})"))}, {"c", test_support::holds("late")}}), 3, 5);

  // The second process resumes the run and stops while c is held again.
  {
    // Scoped so the second process and its extension are destroyed before the third one starts.
    auto runtime = std::make_unique<SocketRuntime>(durable_server());
    // Only c is scripted here, and it is held again; a and b have completed and are not called.
    ScriptedStandIn extension(runtime->socket_path(), "ext", test_support::capabilities_json(chain()),
                              by_worker({{"c", test_support::holds("late")}}));
    StandInExtension client(runtime->socket_path());
    ASSERT_TRUE(client.register_client("client"));
    client.request("workflow.resume", Json{{"run_id", "again"}});
    // One call is enough, since c alone is dispatched on resume.
    ASSERT_TRUE(extension.wait_for_requests(1));
    // The sixth row is c's attempt 2 dispatch.
    ASSERT_TRUE(eventually([&] { return events("again").size() == 6; }))
        << testing::PrintToString(described(events("again")));
    runtime.reset();
  }
  // Attempt numbering carried on from the first process's attempt 1.
  EXPECT_EQ(described(events("again")).back(), "c:dispatched:2");

  // The third process finishes it: c fails once and then answers, on attempts 3 and 4.
  auto calls = std::make_shared<std::atomic<int>>(0);
  // The counter is shared, so every copy of this answer function counts into the same place.
  const test_support::WorkerAnswer flaky_once = [calls](const Json& input) {
    // fetch_add returns the previous count: the first call sees 0 and gets the error, and every
    // later call echoes its input.
    if (calls->fetch_add(1) > 0) return ScriptedReply::result(input);
    // The error is marked retryable, so c's retry setting lets the run try c again.
    return ScriptedReply::error(parsed(R"({"code":"WORKER_EXECUTION_ERROR","message":"flaky","retryable":true})"));
  };
  Served served(durable_server(), chain(), by_worker({{"c", flaky_once}}));
  ASSERT_TRUE(served.registered);
  const Json result = test_support::result_of(served.client.call("workflow.resume", Json{{"run_id", "again"}}));
  EXPECT_EQ(result.value("status", ""), "completed") << agent_proto::json::dump(result);
  // Traced: attempts 1 and 2 were dispatched by the earlier processes. This one dispatches attempt
  // 3, which errors, and attempt 4, which answers, so c's count is 4.
  EXPECT_EQ(agent_proto::json::dump(result.at("node_attempt_counts")), R"({"a":1,"b":1,"c":4})");
  // Two calls to c in this process, attempts 3 and 4.
  EXPECT_EQ(called(served.extension), (std::vector<std::string>{"c", "c"}));
  // After the earlier rows and attempt 2's dispatch, the expected journal holds attempt 3's
  // dispatch and attempt 4's completion.
  EXPECT_EQ(described(events("again")),
            (std::vector<std::string>{"a:dispatched:1", "a:completed:1", "b:dispatched:1", "b:completed:1",
                                      "c:dispatched:1", "c:dispatched:2", "c:dispatched:3", "c:completed:4"}));
}

// A stored plan is what a resume runs: its workers and input, under the row's run id, whatever
// the stored request's workers and "dag_id" say. A stored request that names an orchestrator but
// holds no plan was never planned: its resume is refused and leaves the row as it was, as a
// malformed plan does.
TEST_P(DurableRunTest, AStoredOrchestratorRequestResumesOnlyItsPlan) {
  // The params name worker b and dag_id "other", while the plan submits a with input {"q":2}. The
  // resume must follow the plan.
  plant("planned",
        R"({"method":"workflow.run","params":{"workers":["b"],"orchestrator":"planner","dag_id":"other",)"
        R"("input":{"q":1}},"plan":{"orchestrator":"planner","submit_dag":{"workers":["a"],"input":{"q":2}}}})",
        DagRunStatus::Accepted);
  // Names an orchestrator but has no "plan" member.
  plant("unplanned",
        R"({"method":"workflow.run","params":{"workers":["a"],"orchestrator":"planner","input":{"q":1}}})",
        DagRunStatus::Accepted);
  // Has a plan object with no submit_dag member.
  plant("bad-plan", R"({"method":"workflow.run","params":{"workers":["a"]},"plan":{"orchestrator":"planner"}})",
        DagRunStatus::Running);
  // No scripted answers, so each worker echoes its input, and a's result equals the plan's input.
  Served served(durable_server(), Json::array({test_support::worker_json("a"), test_support::worker_json("b")}),
                by_worker({}));
  ASSERT_TRUE(served.registered);
  auto& [runtime, extension, client, registered] = served;
  const Json result = test_support::result_of(client.call("workflow.resume", Json{{"run_id", "planned"}}));
  // a ran with the plan's {"q":2}, not the params' {"q":1}, and b was not run.
  EXPECT_EQ(agent_proto::json::dump(result.at("node_results")), R"({"a":{"q":2}})");
  EXPECT_TRUE(result.value("was_resumed", false));
  ASSERT_EQ(extension.requests().size(), 1U);
  // The worker sees the row's id, not the stored dag_id "other".
  EXPECT_EQ(extension.requests()[0].params.value("dag_id", ""), "planned");
  EXPECT_EQ(row("planned")->status, DagRunStatus::Completed);

  // Captured so the check below can show the refused resume wrote nothing.
  const auto unplanned_before = row("unplanned");
  expect_error(test_support::error_of(client.call("workflow.resume", Json{{"run_id", "unplanned"}})),
               {FrameworkErrorCode::OrchestratorPlanError,
                "Orchestrator 'planner' plan failed: submission was never planned",
                Json{{"orchestrator", "planner"}, {"reason", "submission was never planned"}}});
  // Compares the whole row, status and timestamps included.
  EXPECT_EQ(row("unplanned"), unplanned_before);
  const auto bad_before = row("bad-plan");
  expect_error(test_support::error_of(client.call("workflow.resume", Json{{"run_id", "bad-plan"}})),
               {FrameworkErrorCode::InternalError,
                "submission plan must be an object with an 'orchestrator' string and a 'submit_dag' value", std::nullopt});
  EXPECT_EQ(row("bad-plan"), bad_before);
  // Only the planned run's call: neither refusal dispatched anything.
  EXPECT_EQ(extension.requests().size(), 1U);
  // Neither refusal left a live entry behind.
  EXPECT_EQ(runtime.server().live_dags()->size(), 0U);
}

// The orchestrator "planner" with its own model, beside the workers `workers`.
Json planner_capabilities(const Json& workers) {
  // Worker declarations as for a plain runtime, with an orchestrator member added.
  Json capabilities = test_support::capabilities_json(workers);
  // ModelRuntime answers this orchestrator's model with the plans a test enqueues.
  capabilities["orchestrator"] = parsed(R"({"name":"planner","description":"plans","model":"model-a"})");
  return capabilities;
}

// A planned durable run keeps the run id fixed before planning: its row, holding the plan, and its
// node rows are under the id its workers are called with.
TEST_P(DurableRunTest, APlannedRunStoresItsPlanUnderTheFixedId) {
  // A runtime with a model backend and durability on, writing to the test's database through a
  // storage object of its own.
  test_support::ModelRuntime planning;
  planning.start(planning.config("[durability]\nenabled = true\n"), database_->open_storage());
  // The extension declares the planner orchestrator and worker a, which answers by echoing its
  // input.
  ScriptedStandIn extension(planning.socket_path(), "ext", planner_capabilities(one_worker("a")), by_worker({}));
  // The planner's answer: run a with input {"q":2}.
  planning.enqueue(test_support::plan_answer(parsed(R"({"workers":["a"],"input":{"q":2}})")));
  // No dag_id is given, so the runtime generates one; "plan it" is the caller's input.
  const Json result = test_support::result_of(
      planning.client().call("workflow.run", parsed(R"({"workers":["a"],"input":"plan it"})")));
  EXPECT_EQ(result.value("status", ""), "completed");
  ASSERT_EQ(extension.requests().size(), 1U);
  // The generated id is read back from the worker's request.
  const std::string run_id = extension.requests()[0].params.value("dag_id", "");
  // Generated ids start with "dag-".
  ASSERT_EQ(run_id.substr(0, 4), "dag-");

  // Listing all rows shows that planning did not create a second row under another id.
  auto runs = run_task(store_->list_dag_runs(std::nullopt, {}, 10));
  ASSERT_TRUE(runs && runs->has_value());
  ASSERT_EQ((*runs)->size(), 1U);
  const DagRunRecord& stored = (*runs)->front();
  EXPECT_EQ(stored.run_id, run_id);
  // The stored blob keeps the caller's params and the planner's plan, with keys in sorted order,
  // under the id the workers saw.
  EXPECT_EQ(stored.submission_blob,
            R"({"method":"workflow.run","params":{"input":"plan it","workers":["a"]},)"
            R"("plan":{"orchestrator":"planner","submit_dag":{"input":{"q":2},"workers":["a"]}}})");
  EXPECT_EQ(stored.status, DagRunStatus::Completed);
  EXPECT_EQ(described(events(run_id)), (std::vector<std::string>{"a:dispatched:1", "a:completed:1"}));
}

// A planning that fails, in the model call or in the plan, writes no row.
TEST_P(DurableRunTest, AFailedPlanningWritesNoRow) {
  test_support::ModelRuntime planning;
  planning.start(planning.config("[durability]\nenabled = true\n"), database_->open_storage());
  ScriptedStandIn extension(planning.socket_path(), "ext", planner_capabilities(one_worker("a")), by_worker({}));
  // First answer: a plan naming an unregistered worker, used by the "bad-plan" run.
  planning.enqueue(test_support::plan_answer(parsed(R"({"workers":["ghost"]})")));
  // Second answer: an HTTP 500 from the model, used by the "no-model" run.
  planning.enqueue(agent_providers::test_support::ScriptedAnswer::whole(500, "application/json", "{}"));
  // Order matters, because each run takes the next enqueued answer.
  for (const std::string_view run_id : {"bad-plan", "no-model"}) {
    SCOPED_TRACE(run_id);
    const auto error = test_support::error_of(
        planning.client().call("workflow.run", Json{{"workers", {"a"}}, {"dag_id", std::string(run_id)}}));
    // Both kinds of failure report OrchestratorPlanError.
    EXPECT_EQ(error.code, FrameworkErrorCode::OrchestratorPlanError);
    // No row exists under the requested id.
    EXPECT_FALSE(row(std::string(run_id)).has_value());
  }
  // Planning failed before any worker call.
  EXPECT_TRUE(extension.requests().empty());
}

// A planned run stopped mid-run resumes its stored plan on a new runtime over the same database,
// where no orchestrator is registered and no model is called: only its unfinished node runs.
TEST_P(DurableRunTest, AStoppedPlannedRunResumesItsPlan) {
  {
    // Held by unique_ptr and scoped, so reset stops the first runtime while its extension is still
    // connected.
    auto planning = std::make_unique<test_support::ModelRuntime>();
    planning->start(planning->config("[durability]\nenabled = true\n"), database_->open_storage());
    ScriptedStandIn extension(planning->socket_path(), "ext", planner_capabilities(chain()),
                              by_worker({{"a", returns(parsed(R"({"out":"A"})"))}, {"c", test_support::holds("late")}}));
    planning->enqueue(test_support::plan_answer(parsed(R"({"workers":["a","b","c"],"input":{"q":1}})")));
    // The caller asks for c alone, but the plan names a, b and c with input {"q":1}. request does
    // not wait, since c is held.
    planning->client().request("workflow.run", parsed(R"({"workers":["c"],"dag_id":"planned-chain"})"));
    // Three calls, to a, b and c, as the plan names them.
    ASSERT_TRUE(extension.wait_for_requests(3));
    ASSERT_TRUE(eventually([&] { return events("planned-chain").size() == 5; }))
        << testing::PrintToString(described(events("planned-chain")));
    planning.reset();
  }
  // The stopped run's row was left Running.
  ASSERT_EQ(row("planned-chain")->status, DagRunStatus::Running);

  // A plain durable server: no orchestrator is declared and no model backend exists, so the resume
  // can only run the stored plan.
  Served served(durable_server(), chain(), by_worker({}));
  ASSERT_TRUE(served.registered);
  auto& [runtime, extension, client, registered] = served;
  const Json result = test_support::result_of(client.call("workflow.resume", Json{{"run_id", "planned-chain"}}));
  // b and c get the plan's input with their bindings over it.
  EXPECT_EQ(agent_proto::json::dump(result.at("node_results")),
            R"({"a":{"out":"A"},"b":{"q":1,"x":"A"},"c":{"q":1,"y":"A"}})");
  EXPECT_TRUE(result.value("was_resumed", false));
  // Only c, whose dispatch never settled, runs again.
  EXPECT_EQ(called(extension), std::vector<std::string>{"c"});
  EXPECT_EQ(extension.requests()[0].params.value("dag_id", ""), "planned-chain");
  EXPECT_EQ(row("planned-chain")->status, DagRunStatus::Completed);
}

TEST_P(DurableRunTest, WorkflowRunWritesItsSubmissionBeforeRunning) {
  Served served(durable_server(), one_worker("a"), by_worker({}));
  ASSERT_TRUE(served.registered);
  auto& [runtime, extension, client, registered] = served;

  // Keys are written in sorted order, the order of the stored blob, so the two can be compared as
  // text.
  const std::string params_text = R"({"dag_id":"kept","input":{"q":[1,2]},"options":{"max_parallel":2},"workers":["a"]})";
  const Json result = test_support::result_of(client.call("workflow.run", parsed(params_text)));
  EXPECT_EQ(result.value("status", ""), "completed");
  const auto kept = row("kept");
  ASSERT_TRUE(kept.has_value());
  // The blob wraps the params under "method" and "params".
  EXPECT_EQ(kept->submission_blob, R"({"method":"workflow.run","params":)" + params_text + "}");
  // The tenant this test server's configuration gives single-tenant rows.
  EXPECT_EQ(kept->tenant_id, "single-tenant");
  EXPECT_EQ(kept->status, DagRunStatus::Completed);
  EXPECT_FALSE(kept->was_resumed);
  // The client registered without an api key, so no key id is recorded.
  EXPECT_FALSE(kept->created_by_api_key_id.has_value());
  EXPECT_EQ(described(events("kept")), (std::vector<std::string>{"a:dispatched:1", "a:completed:1"}));

  // Without a "dag_id" the row is stored under the id the run gets.
  ASSERT_TRUE(test_support::result_of(client.call("workflow.run", parsed(R"({"workers":["a"]})"))).is_object());
  // The generated id is read from the latest worker request.
  const std::string generated = extension.requests().back().params.value("dag_id", "");
  // As with planned runs, generated ids start with "dag-".
  ASSERT_EQ(generated.substr(0, 4), "dag-");
  const auto stored = row(generated);
  ASSERT_TRUE(stored.has_value());
  // Without a dag_id, the blob stores the params as sent, with no id added.
  EXPECT_EQ(stored->submission_blob, R"({"method":"workflow.run","params":{"workers":["a"]}})");
  EXPECT_EQ(stored->status, DagRunStatus::Completed);

  // A second run under a run id that has a row is refused before anything runs.
  const auto before = row("kept");
  // The same params_text, so the same dag_id "kept", which already has a row captured just before.
  const auto refused = test_support::error_of(client.call("workflow.run", parsed(params_text)));
  // Creating the row fails with the store's Conflict, reported as InternalError with the run id
  // and the storage code.
  expect_error(refused, {FrameworkErrorCode::InternalError, "could not persist DAG run row: Conflict: dag run already exists",
                         Json{{"run_id", "kept"}, {"storage_code", "Conflict"}}});
  // Still 2 calls: the duplicate was refused before a was dispatched.
  EXPECT_EQ(extension.requests().size(), 2U);
  // The existing row was not overwritten.
  EXPECT_EQ(row("kept"), before);
  EXPECT_EQ(runtime.server().live_dags()->size(), 0U);
}

TEST_P(DurableRunTest, RunsWithoutARowGetNoJournal) {
  // Durability off with a store attached: "workflow.run" writes nothing.
  config::RuntimeConfig off = durable_config();
  // A store is attached, but durability is switched off.
  off.durability.enabled = false;
  {
    Served served(durable_server(off), one_worker("a"), by_worker({}));
    ASSERT_TRUE(served.registered);
    auto& [runtime, extension, client, registered] = served;
    const Json result = test_support::result_of(client.call("workflow.run", parsed(R"({"workers":["a"],"dag_id":"off"})")));
    EXPECT_EQ(result.value("status", ""), "completed");
    // Neither a row nor any node row exists under "off".
    EXPECT_FALSE(row("off").has_value());
    EXPECT_TRUE(events("off").empty());
  }

  // Durability on: a run that comes through the entry points (schedule fires) has no row, so it
  // writes none and no node rows, and logs no failed append.
  SocketRuntime runtime(durable_server());
  // Durability is on again; the block above has already stopped the earlier runtime.
  ScriptedStandIn extension(runtime.socket_path(), "ext",
                            test_support::capabilities_json(Json::array({test_support::worker_json("a")})),
                            by_worker({}));
  // Captures the log lines from here on, covering the run below.
  LogCapture log;
  // Called directly on the server rather than through "workflow.run", so no row is created for
  // "dag-sched-1".
  auto answer = runtime.run(run_workflow_with_options_and_id(runtime.shared_server(), {"a"}, Json::object(), {},
                                                             std::string("dag-sched-1"), "single-tenant"));
  // The outer optional says whether the task ended, the inner result whether the run succeeded.
  // Its error text is printed on failure.
  ASSERT_TRUE(answer.has_value());
  ASSERT_TRUE(answer->has_value()) << answer->error().text();
  EXPECT_EQ((*answer)->value("status", ""), "completed");
  EXPECT_FALSE(row("dag-sched-1").has_value());
  EXPECT_TRUE(events("dag-sched-1").empty());
  // Every captured line must have a verbosity greater than warn's, so the run without a row logged
  // no warning, including none for a failed append.
  for (const auto& line : log.lines()) {
    EXPECT_GT(agent_log::verbosity(line.level), agent_log::verbosity(agent_log::Level::warn)) << line.text;
  }
}

TEST_P(DurableRunTest, ResumeErrorsLeaveTheRowAsItWas) {
  // Each planted row trips one check of the resume; the statuses mix Running and Accepted.
  plant("not-json", "{not json", DagRunStatus::Running);
  // The params have neither "workers" nor "target".
  plant("no-source", R"({"method":"workflow.run","params":{"input":{}}})", DagRunStatus::Accepted);
  // Valid JSON, but not an object.
  plant("not-an-object", "[1,2]", DagRunStatus::Running);
  plant("ghost-worker", R"({"method":"workflow.run","params":{"workers":["ghost"]}})", DagRunStatus::Running);
  // The options reader rejects loop_configs; this row is checked after the table of cases.
  plant("bad-options", R"({"method":"workflow.run","params":{"workers":["a"],"options":{"loop_configs":{}}}})",
        DagRunStatus::Running);
  plant("both-sources", R"({"method":"workflow.run","params":{"workers":["a"],"target":"a"}})", DagRunStatus::Running);

  // The message for a submission without a source, shared by two cases.
  const std::string no_source =
      "workflow.resume requires either a 'workers' array of registered worker names or a 'target' name that the "
      "runtime resolves as a worker or team.";
  // Each case gives its params, how its server is built, and the error expected.
  struct Case {
    std::string_view name;
    Json params;
    std::optional<bool> durability;  // none: on, without a store
    ExpectedError expected;
  };
  // NoRunId and NumericRunId are refused as malformed even with durability off, so the run_id
  // check comes before the durability check. EmptyRunId passes as a string and then reads as an
  // unknown run.
  const std::vector<Case> cases = {
      {"NoRunId", Json::object(), false,
       {FrameworkErrorCode::ProtoMalformedMessage, "workflow.resume requires a 'run_id' string", std::nullopt}},
      {"NumericRunId", Json{{"run_id", 7}}, false,
       {FrameworkErrorCode::ProtoMalformedMessage, "workflow.resume requires a 'run_id' string", std::nullopt}},
      {"NumericRunIdWithDurability", Json{{"run_id", 7}}, true,
       {FrameworkErrorCode::ProtoMalformedMessage, "workflow.resume requires a 'run_id' string", std::nullopt}},
      {"DurabilityOff", Json{{"run_id", "no-source"}}, false,
       {FrameworkErrorCode::DurabilityNotEnabled, "workflow.resume requires [durability] enabled = true",
        Json{{"run_id", "no-source"}}}},
      {"NoStore", Json{{"run_id", "no-source"}}, std::nullopt,
       {FrameworkErrorCode::DurabilityNotEnabled, "no storage handle installed for durable runs",
        Json{{"run_id", "no-source"}}}},
      {"UnknownRun", Json{{"run_id", "ghost"}}, true,
       {FrameworkErrorCode::DagRunNotFound, "no run with that id (or wrong tenant)", Json{{"run_id", "ghost"}}}},
      {"EmptyRunId", Json{{"run_id", ""}}, true,
       {FrameworkErrorCode::DagRunNotFound, "no run with that id (or wrong tenant)", Json{{"run_id", ""}}}},
      {"SubmissionNotJson", Json{{"run_id", "not-json"}}, true,
       {FrameworkErrorCode::InternalError,
        "submission blob is not valid JSON: key must be a string at line 1 column 2", Json{{"run_id", "not-json"}}}},
      {"SubmissionWithoutSource", Json{{"run_id", "no-source"}}, true,
       {FrameworkErrorCode::ProtoMalformedMessage, no_source, std::nullopt}},
      {"SubmissionNotAnObject", Json{{"run_id", "not-an-object"}}, true,
       {FrameworkErrorCode::ProtoMalformedMessage, no_source, std::nullopt}},
      {"StoredBothSources", Json{{"run_id", "both-sources"}}, true,
       {FrameworkErrorCode::ProtoMalformedMessage,
        "workflow.resume accepts either 'workers' OR 'target', not both. Pick the ad-hoc legacy path (workers) or the "
        "permissive closure-based path (target).",
        std::nullopt}},
      {"StoredWorkerGone", Json{{"run_id", "ghost-worker"}}, true,
       {FrameworkErrorCode::WorkerNotFound, "Worker 'ghost' is not registered", std::nullopt}},
  };
  // Rows of every planted run, to compare after all cases. The dereference relies on each plant
  // having succeeded.
  std::map<std::string, DagRunRecord> before;
  for (const std::string id : {"not-json", "no-source", "not-an-object", "ghost-worker", "bad-options", "both-sources"}) {
    before.emplace(id, *row(id));
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::RuntimeConfig config = durable_config();
    config.durability.enabled = c.durability.value_or(true);
    // Traced: true builds a durable server with its store, and false builds the same with
    // durability disabled. std::nullopt enables durability but uses servers_.build, which attaches
    // no durability store.
    server::RuntimeServer built = c.durability ? durable_server(std::move(config)) : servers_.build(std::move(config));
    // A fresh runtime per case, serving only worker a.
    Served served(std::move(built), one_worker("a"), by_worker({}));
    ASSERT_TRUE(served.registered);
    auto& [runtime, extension, client, registered] = served;
    expect_error(test_support::error_of(client.call("workflow.resume", c.params)), c.expected);
    // No case dispatches a worker or leaves a live entry.
    EXPECT_TRUE(extension.requests().empty());
    EXPECT_EQ(runtime.server().live_dags()->size(), 0U);
  }

  // The options reader's own message follows its key.
  SocketRuntime runtime(durable_server());
  // bad-options is checked apart from the table because its message comes from the options reader,
  // and only its prefix is fixed.
  StandInExtension client(runtime.socket_path());
  ASSERT_TRUE(client.register_client("client"));
  const auto options = test_support::error_of(client.call("workflow.resume", Json{{"run_id", "bad-options"}}));
  EXPECT_EQ(options.code, FrameworkErrorCode::ProtoMalformedMessage);
  // rfind with position 0 tests for a prefix.
  EXPECT_EQ(options.message.rfind("options.loop_configs: ", 0), 0U) << options.message;

  // After all cases, no planted row has changed.
  for (const auto& [id, record] : before) {
    SCOPED_TRACE(id);
    EXPECT_EQ(row(id), record);
  }
}

TEST_P(DurableRunTest, StorageFailuresOfAResume) {
  // A resumable row whose loads the steps below break one after the other.
  plant("stored", R"({"method":"workflow.run","params":{"workers":["a"]}})", DagRunStatus::Running);
  const DagRunRecord before = *row("stored");
  SocketRuntime runtime(durable_server());
  StandInExtension client(runtime.socket_path());
  ASSERT_TRUE(client.register_client("client"));

  // With the journal table gone, loading the row still works but loading its node rows fails.
  database_->execute_directly("DROP TABLE dag_node_events");
  // The storage error text is the database's own, as query_failed_text gives it for each kind.
  expect_error(test_support::error_of(client.call("workflow.resume", Json{{"run_id", "stored"}})),
               {FrameworkErrorCode::InternalError, "could not load dag_node_events: " + database_->query_failed_text(),
                Json{{"run_id", "stored"}}});
  // The row is compared here, before the rename makes row() unable to read dag_runs at all.
  EXPECT_EQ(row("stored"), before);
  EXPECT_EQ(runtime.server().live_dags()->size(), 0U);

  // Renaming dag_runs makes the first load, of the row itself, fail.
  database_->execute_directly("ALTER TABLE dag_runs RENAME TO dag_runs_elsewhere");
  expect_error(test_support::error_of(client.call("workflow.resume", Json{{"run_id", "stored"}})),
               {FrameworkErrorCode::InternalError, "could not load dag_runs row: " + database_->query_failed_text(),
                Json{{"run_id", "stored"}}});
}

TEST_P(DurableRunTest, TerminalRowsAreAnsweredWithoutRunning) {
  // The same blob for all three rows; only the status differs.
  const std::string blob = R"({"method":"workflow.run","params":{"workers":["a"]}})";
  struct Case {
    std::string run_id;
    DagRunStatus status;
  };
  const std::vector<Case> cases = {
      {"done", DagRunStatus::Completed}, {"broke", DagRunStatus::Failed}, {"stopped", DagRunStatus::Cancelled}};
  for (const auto& c : cases) plant(c.run_id, blob, c.status);
  Served served(durable_server(), one_worker("a"), by_worker({}));
  ASSERT_TRUE(served.registered);
  auto& [runtime, extension, client, registered] = served;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.run_id);
    const DagRunRecord before = *row(c.run_id);
    const Json answer = test_support::result_of(client.call("workflow.resume", Json{{"run_id", c.run_id}}));
    // The answer carries the row's status text, and no run happens.
    EXPECT_EQ(agent_proto::json::dump(answer), terminal_text(c.status.text(), c.run_id));
    // The row is not touched, not even to set was_resumed, though the answer reports it as true.
    EXPECT_EQ(row(c.run_id), before);
  }
  // No worker was called for any terminal row.
  EXPECT_TRUE(extension.requests().empty());
}

TEST_P(DurableRunTest, AResumeOfALiveRunIsRefused) {
  // w is held, so a run of it stays in flight until release_held.
  Served served(durable_server(), one_worker("w"), by_worker({{"w", test_support::holds("late")}}));
  ASSERT_TRUE(served.registered);
  auto& [runtime, extension, client, registered] = served;
  // The refusal expected for any second start under "live".
  const ExpectedError in_flight{FrameworkErrorCode::RegistryConflict, "dag_id 'live' is already in flight",
                                Json{{"dag_id", "live"}}};

  // A run that "workflow.run" is executing here.
  const std::string run = client.request("workflow.run", parsed(R"({"workers":["w"],"dag_id":"live"})"));
  // The returned request id is used below to collect the run's reply once w is released.
  ASSERT_TRUE(extension.wait_for_requests(1));
  // One node row, w's dispatch, shows the row and the journal exist before the resume is tried.
  ASSERT_TRUE(eventually([&] { return events("live").size() == 1; }));
  const DagRunRecord running = *row("live");
  // A second connection makes the refused calls while the first one waits on its run.
  StandInExtension other(runtime.socket_path());
  ASSERT_TRUE(other.register_client("other"));
  expect_error(test_support::error_of(other.call("workflow.resume", Json{{"run_id", "live"}})), in_flight);
  // The refusal did not change the running row.
  EXPECT_EQ(row("live"), running);
  EXPECT_EQ(extension.requests().size(), 1U);
  // Releasing the held call lets the original run finish with its own result.
  extension.release_held();
  EXPECT_EQ(test_support::result_of(StandInExtension::response_of(*client.receive_reply(run))).value("status", ""),
            "completed");

  // A run that another resume is executing here.
  plant("twice", R"({"method":"workflow.run","params":{"workers":["w"]}})", DagRunStatus::Running);
  // Planted Running, so resuming it dispatches w, which is held again.
  const std::string first = client.request("workflow.resume", Json{{"run_id", "twice"}});
  // The second call to w overall: the resume is now in flight.
  ASSERT_TRUE(extension.wait_for_requests(2));
  const ExpectedError twice{FrameworkErrorCode::RegistryConflict, "dag_id 'twice' is already in flight",
                            Json{{"dag_id", "twice"}}};
  // A second resume gets the same refusal as during a plain run.
  expect_error(test_support::error_of(other.call("workflow.resume", Json{{"run_id", "twice"}})), twice);
  // And "workflow.run" cannot take the id of a resumed run either.
  expect_error(test_support::error_of(other.call("workflow.run", parsed(R"({"workers":["w"],"dag_id":"twice"})"))),
               twice);
  // The held resume is released and completes as a resumed run.
  extension.release_held();
  const Json resumed = test_support::result_of(StandInExtension::response_of(*client.receive_reply(first)));
  EXPECT_EQ(resumed.value("status", ""), "completed");
  EXPECT_TRUE(resumed.value("was_resumed", false));
  EXPECT_EQ(extension.requests().size(), 2U);
  EXPECT_EQ(runtime.server().live_dags()->size(), 0U);
  // Afterwards both counts of in-flight runs are back to 0.
  EXPECT_EQ(runtime.server().active_dags(), 0U);
}

TEST_P(DurableRunTest, UnsettledSideEffectsAreNotRepeated) {
  // b and c declare their posture; b settled, c was running when the runtime stopped.
  struct Case {
    std::string run_id;
    std::string posture;
    bool refused;
  };
  // external_side_effect refuses the resume; idempotent lets it run.
  const std::vector<Case> cases = {{"effects", "external_side_effect", true}, {"harmless", "idempotent", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.run_id);
    // With both set, b and c carry the posture.
    const Json workers = chain(Json{{"idempotency", c.posture}}, true);
    // Stops with b completed and c dispatched but unsettled.
    interrupt_chain(c.run_id, workers);
    const DagRunRecord before = *row(c.run_id);

    Served served(durable_server(), workers, by_worker({}));
    ASSERT_TRUE(served.registered);
    auto& [runtime, extension, client, registered] = served;
    // The idempotent case resumes and runs only c again.
    if (!c.refused) {
      const Json result = test_support::result_of(client.call("workflow.resume", Json{{"run_id", c.run_id}}));
      EXPECT_EQ(result.value("status", ""), "completed") << agent_proto::json::dump(result);
      EXPECT_EQ(called(extension), std::vector<std::string>{"c"});
      continue;
    }
    // Only c is named: b also declares side effects, but it had completed before the stop.
    const ExpectedError refused{
        FrameworkErrorCode::WorkerExternalSideEffectAtResume,
        "run 'effects' was interrupted while workers with external side effects were running nodes c; resuming "
        "would run them again",
        Json{{"nodes", {"c"}}, {"run_id", "effects"}}};
    // Refused every time (the refusal leaves no live entry behind), and nothing is dispatched.
    for (int attempt = 0; attempt < 2; ++attempt) {
      // Each refusal releases its entry, so the second attempt gets the same error rather than an
      // in-flight conflict.
      expect_error(test_support::error_of(client.call("workflow.resume", Json{{"run_id", c.run_id}})), refused);
    }
    // Nothing was dispatched.
    EXPECT_TRUE(extension.requests().empty());
    EXPECT_EQ(row(c.run_id), before);
    // The journal still holds the five rows from the interrupted run.
    EXPECT_EQ(events(c.run_id).size(), 5U);
    EXPECT_EQ(runtime.server().live_dags()->size(), 0U);
  }
}

TEST_P(DurableRunTest, UnsettledSideEffectsAreFoundByInstance) {
  // A side-effecting worker used by two teams: both of its instances were dispatched (one waits
  // for the worker's one permit, so the extension sees three calls) and neither settled.
  const Json workers = Json::array({test_support::worker_json("shared", Json{{"idempotency", "external_side_effect"}}),
                                    test_support::worker_json("left"), test_support::worker_json("right")});
  // root nests team_l and team_r, each containing shared, so shared appears as two nodes.
  const Json teams = Json::array({test_support::team_json("team_l", Json::array({"shared", "left"})),
                                  test_support::team_json("team_r", Json::array({"shared", "right"})),
                                  test_support::team_json("root", Json::array({test_support::nested_team("l", "team_l"),
                                                                               test_support::nested_team("r", "team_r")}))});
  // Targets root under dag_id "teams" and stops after 3 worker calls and 6 node rows, with shared
  // held.
  interrupt("teams", test_support::capabilities_json(workers, teams), Json{{"target", "root"}, {"dag_id", "teams"}},
            by_worker({{"shared", test_support::holds("late")}}), 3, 6);

  // The teams are declared again on the new runtime so that the target resolves.
  Served served(durable_server(), workers, by_worker({}), teams);
  ASSERT_TRUE(served.registered);
  const auto error = test_support::error_of(served.client.call("workflow.resume", Json{{"run_id", "teams"}}));
  EXPECT_EQ(error.code, FrameworkErrorCode::WorkerExternalSideEffectAtResume);
  ASSERT_TRUE(error.details.has_value());
  // The node names come from the details, in no fixed order.
  std::vector<std::string> nodes = error.details->at("nodes").get<std::vector<std::string>>();
  // The message is rebuilt in the details' order. Anything other than two nodes leaves listed
  // empty and fails the message check.
  const std::string listed = nodes.size() == 2 ? nodes[0] + ", " + nodes[1] : "";
  EXPECT_EQ(error.message, "run 'teams' was interrupted while workers with external side effects were running nodes " +
                               listed + "; resuming would run them again");
  // Sorted so the check does not depend on the order in which the error lists the nodes.
  std::sort(nodes.begin(), nodes.end());
  // Each instance is named by the worker and its team path.
  EXPECT_EQ(nodes, (std::vector<std::string>{"shared@root/team_l", "shared@root/team_r"}));
  EXPECT_TRUE(served.extension.requests().empty());
}

TEST_P(DurableRunTest, ResumesAreLimitedToTheRunsOrganisation) {
  // Lowers the hashing cost used when keys are issued below.
  agent_auth::hash::set_argon2_cost(8, 1, 1);
  auto org_a = run_task(store_->create_org("org-a"));
  auto org_b = run_task(store_->create_org("org-b"));
  ASSERT_TRUE(org_a && org_a->has_value() && org_b && org_b->has_value());
  const std::string a = (*org_a)->id;
  const std::string b = (*org_b)->id;
  // Four keys: run scope and read scope in org a, run scope and super_admin in org b.
  const auto runner = test_support::issue_key(*store_, agent_auth::scope::Scope::run, a);
  const auto reader = test_support::issue_key(*store_, agent_auth::scope::Scope::read, a);
  const auto stranger = test_support::issue_key(*store_, agent_auth::scope::Scope::run, b);
  const auto overseer = test_support::issue_key(*store_, agent_auth::scope::Scope::super_admin, b);

  config::RuntimeConfig config = durable_config();
  // Multi-tenant, so rows take the caller's organisation, with the low argon2 settings for
  // checking keys.
  config.multi_tenant = true;
  config.auth.argon2.memory_kib = 8;
  config.auth.argon2.iterations = 1;
  // Keys are looked up through a store on the same database, so connections authenticate with the
  // keys issued above.
  SocketRuntime runtime(durable_server(std::move(config))
                            .with_api_key_store(std::make_shared<auth::DbBackedApiKeyStore>(database_->open_storage())));
  ScriptedStandIn extension(runtime.socket_path(), "ext",
                            test_support::capabilities_json(Json::array({test_support::worker_json("w")})),
                            by_worker({}));

  // The row of a run is stored under the organisation of the caller.
  StandInExtension owner(runtime.socket_path());
  // Registers with the org a run key.
  ASSERT_TRUE(owner.register_client("owner", runner.text));
  // The owner's run completes, calling w once.
  EXPECT_EQ(test_support::result_of(owner.call("workflow.run", parsed(R"({"workers":["w"],"dag_id":"a-run"})")))
                .value("status", ""),
            "completed");
  ASSERT_TRUE(row("a-run").has_value());
  // The row's tenant is the caller's organisation id, not single-tenant.
  EXPECT_EQ(row("a-run")->tenant_id, a);
  // A resumable row of org a, planted directly.
  plant("a-open", R"({"method":"workflow.run","params":{"workers":["w"]}})", DagRunStatus::Running, a);
  const DagRunRecord open_before = *row("a-open");

  StandInExtension read_client(runtime.socket_path());
  ASSERT_TRUE(read_client.register_client("reader", reader.text));
  // Scope is checked before the row is looked up, so read scope cannot resume even its own
  // organisation's run.
  expect_error(test_support::error_of(read_client.call("workflow.resume", Json{{"run_id", "a-run"}})),
               {FrameworkErrorCode::AuthorizationDenied,
                "scope 'run' required to call this RPC; the connection's api_key has scope 'read'",
                Json{{"principal_scope", "read"}, {"required_scope", "run"}}});

  // Another organisation's runs read as absent, finished or not.
  StandInExtension stranger_client(runtime.socket_path());
  // Registers with the org b run key.
  ASSERT_TRUE(stranger_client.register_client("stranger", stranger.text));
  for (const std::string id : {"a-run", "a-open"}) {
    SCOPED_TRACE(id);
    // Another organisation's run answers as DagRunNotFound, the same as a missing id, whether it
    // is finished or open.
    expect_error(test_support::error_of(stranger_client.call("workflow.resume", Json{{"run_id", id}})),
                 {FrameworkErrorCode::DagRunNotFound, "no run with that id (or wrong tenant)", Json{{"run_id", id}}});
  }
  EXPECT_EQ(row("a-open"), open_before);
  // Still only the owner's run call.
  EXPECT_EQ(extension.requests().size(), 1U);

  // The owner and a "super_admin" of another organisation may resume.
  EXPECT_EQ(agent_proto::json::dump(test_support::result_of(owner.call("workflow.resume", Json{{"run_id", "a-run"}}))),
            terminal_text("completed", "a-run"));
  // After the owner's resume of its completed run got the terminal answer, a super_admin of org b
  // resumes org a's open run.
  StandInExtension overseer_client(runtime.socket_path());
  ASSERT_TRUE(overseer_client.register_client("overseer", overseer.text));
  const Json resumed = test_support::result_of(overseer_client.call("workflow.resume", Json{{"run_id", "a-open"}}));
  EXPECT_EQ(resumed.value("status", ""), "completed") << agent_proto::json::dump(resumed);
  // The second call is the resume of a-open.
  EXPECT_EQ(extension.requests().size(), 2U);
}

TEST_P(DurableRunTest, InSingleTenantOperationAnyCallerResumes) {
  // Planted Accepted under tenant org-x, which no caller here belongs to.
  plant("elsewhere", R"({"method":"workflow.run","params":{"workers":["w"]}})", DagRunStatus::Accepted, "org-x");
  Served served(durable_server(), one_worker("w"), by_worker({}));
  ASSERT_TRUE(served.registered);
  auto& [runtime, extension, client, registered] = served;
  const Json resumed = test_support::result_of(client.call("workflow.resume", Json{{"run_id", "elsewhere"}}));
  EXPECT_EQ(resumed.value("status", ""), "completed") << agent_proto::json::dump(resumed);
  // The resume keeps the row's tenant.
  EXPECT_EQ(row("elsewhere")->tenant_id, "org-x");
}

TEST_P(DurableRunTest, TheSweepResumesEveryUnfinishedRun) {
  // With "max_parallel_nodes" 0 the sweep still resumes, one run at a time; the stored options
  // give each run its own parallelism. Without a wait window a run whose worker is missing is
  // given up after its first try; a run that fails otherwise is logged and not tried again.
  const std::string blob = R"({"method":"workflow.run","params":{"workers":["w"],"options":{"max_parallel":1},)";
  // The blob prefix names worker w with max_parallel 1; each plant appends its own input and
  // closing braces.
  plant("sweep-accepted", blob + R"("input":{"n":1}}})", DagRunStatus::Accepted);
  plant("sweep-running", blob + R"("input":{"n":2}}})", DagRunStatus::Running);
  // Names a worker no extension declares.
  plant("sweep-ghost", R"({"method":"workflow.run","params":{"workers":["ghost"]}})", DagRunStatus::Accepted);
  // A blob that does not parse as JSON.
  plant("sweep-broken", "{not json", DagRunStatus::Running);
  // Completed, so the sweep does not count it.
  plant("sweep-done", blob + "}}", DagRunStatus::Completed);
  const DagRunRecord done_before = *row("sweep-done");
  const DagRunRecord ghost_before = *row("sweep-ghost");
  const DagRunRecord broken_before = *row("sweep-broken");
  config::RuntimeConfig config = durable_config();
  // No parallelism limit from the config, and no wait window for missing workers.
  config.dag.max_parallel_nodes = 0;
  config.durability.auto_resume_wait_ms = 0;
  SocketRuntime runtime(durable_server(std::move(config)));
  ScriptedStandIn extension(runtime.socket_path(), "ext",
                            test_support::capabilities_json(Json::array({test_support::worker_json("w")})),
                            by_worker({}));

  LogCapture log;
  // The sweep ends by itself here, since the zero window leaves no run waiting.
  ASSERT_TRUE(run_to_end(runtime, server::run_auto_resume_sweep(runtime.shared_server())));
  for (const std::string id : {"sweep-accepted", "sweep-running"}) {
    SCOPED_TRACE(id);
    // Polled, in case a run's row is finished after the sweep has returned.
    ASSERT_TRUE(eventually([&] { return row(id)->status == DagRunStatus::Completed; }));
    EXPECT_TRUE(row(id)->was_resumed);
  }
  // The reason logged for the ghost run, in both its wait line and its give-up line.
  const std::string missing = "run_id=sweep-ghost error=[WorkerNotFound] Worker 'ghost' is not registered";
  std::vector<std::pair<agent_log::Level, std::string>> sweep_lines;
  for (const auto& line : log.lines()) {
    // Keeps only the sweep's own lines, in logged order, with their levels.
    if (line.text.starts_with("auto-resume sweep")) sweep_lines.emplace_back(line.level, line.text);
  }
  // count=4 covers the two resumable rows, ghost and broken. The ghost run is logged as waiting at
  // info and given up at warn, and the broken blob's parse error is a warn.
  EXPECT_EQ(sweep_lines,
            (std::vector<std::pair<agent_log::Level, std::string>>{
                {agent_log::Level::info, "auto-resume sweep dispatching durable runs from journal count=4"},
                {agent_log::Level::info, "auto-resume sweep run waits for its workers to register " + missing},
                {agent_log::Level::warn,
                 "auto-resume sweep run failed run_id=sweep-broken error=[InternalError] submission blob is not valid "
                 "JSON: key must be a string at line 1 column 2"},
                {agent_log::Level::warn, "auto-resume sweep gave up waiting for the run's workers " + missing}}));
  // Runs that were not resumed keep their rows exactly.
  EXPECT_EQ(row("sweep-ghost"), ghost_before);
  EXPECT_EQ(row("sweep-broken"), broken_before);
  EXPECT_EQ(row("sweep-done"), done_before);
  std::vector<Json> inputs;
  for (const auto& request : extension.requests()) inputs.push_back(request.params.at("input"));
  // Inputs in order: the Accepted run's {"n":1}, then the Running run's {"n":2}.
  EXPECT_EQ(inputs, (std::vector<Json>{parsed(R"({"n":1})"), parsed(R"({"n":2})")}));
}

TEST_P(DurableRunTest, TheSweepResumesARunOnceItsWorkersRegister) {
  // "late" needs the worker w, "absent" a team that never registers; the sweep runs with the
  // default window, as start-up spawns its tasks.
  plant("late", R"({"method":"workflow.run","params":{"workers":["w"],"input":{"n":1}}})", DagRunStatus::Running);
  // A target that is neither a worker nor a team.
  plant("absent", R"({"method":"workflow.run","params":{"target":"team-x"}})", DagRunStatus::Accepted);
  const DagRunRecord absent_before = *row("absent");
  // No extension has registered yet, so neither run can resolve its workers.
  SocketRuntime runtime(durable_server());
  LogCapture log;
  // Spawned as start-up spawns its tasks, the sweep keeps running while runs wait.
  auto tasks = runtime.run(spawn_sweep(runtime.shared_server()));
  ASSERT_TRUE(tasks.has_value());
  // Each wait line names its run and the reason its source did not resolve.
  const std::string late_waits = "auto-resume sweep run waits for its workers to register run_id=late "
                                 "error=[WorkerNotFound] Worker 'w' is not registered";
  const std::string absent_waits = "auto-resume sweep run waits for its workers to register run_id=absent "
                                   "error=[RegistryNotFound] Submission target 'team-x' is neither a registered "
                                   "worker nor a registered team.";
  // Waits for absent's line; by then late's line must already have been logged once.
  ASSERT_TRUE(eventually([&] { return count_lines(log, absent_waits) == 1; }));
  EXPECT_EQ(count_lines(log, late_waits), 1U);
  // late waits without its row changing.
  EXPECT_EQ(row("late")->status, DagRunStatus::Running);

  // A registration that brings no worker leaves both runs waiting; the one that brings w resumes
  // "late" under its own id.
  StandInExtension client(runtime.socket_path());
  // A client registration, which declares no worker.
  ASSERT_TRUE(client.register_client("client"));
  // An extension declaring w lets the waiting late run go ahead.
  ScriptedStandIn extension(runtime.socket_path(), "ext",
                            test_support::capabilities_json(Json::array({test_support::worker_json("w")})),
                            by_worker({}));
  ASSERT_TRUE(eventually([&] { return row("late")->status == DagRunStatus::Completed; }));
  EXPECT_TRUE(row("late")->was_resumed);
  ASSERT_EQ(extension.requests().size(), 1U);
  EXPECT_EQ(extension.requests()[0].params.at("input"), parsed(R"({"n":1})"));
  // Resumed under its own id.
  EXPECT_EQ(extension.requests()[0].params.value("dag_id", ""), "late");

  // "absent" still waits; cancelling the sweep ends it at once, without giving the run up.
  EXPECT_TRUE(runtime.run(stop_tasks(*tasks)).has_value());
  // The sweep was still running because absent waits. Stopping it cancels that wait and leaves no
  // task running.
  EXPECT_EQ((*tasks)->running(), 0U);
  // No further wait lines appeared after the first ones.
  EXPECT_EQ(count_lines(log, late_waits), 1U);
  EXPECT_EQ(count_lines(log, absent_waits), 1U);
  // Cancellation logs neither a give-up nor a failure.
  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.text.find("auto-resume sweep gave up"), std::string::npos) << line.text;
    EXPECT_EQ(line.text.find("auto-resume sweep run failed"), std::string::npos) << line.text;
  }
  // absent kept its row unchanged.
  EXPECT_EQ(row("absent"), absent_before);
  EXPECT_EQ(runtime.server().live_dags()->size(), 0U);
}

TEST_P(DurableRunTest, TheSweepReadsARunsSubmissionAndJournalOffTheIoThread) {
  // a completed with a large output before the stop; b, bound to it, never ran.
  const std::string large(std::size_t{1} << 20, 'j');
  plant("large-journal", R"({"method":"workflow.run","params":{"workers":["a","b"]}})", DagRunStatus::Running);
  // a's dispatch and completion rows, both attempt 1; the completion carries {"out": large}.
  for (const auto& [id, kind] : std::vector<std::pair<std::string, agent_storage::dag_runs::NodeEventKind>>{
           {"e1", agent_storage::dag_runs::NodeEventKind::Dispatched},
           {"e2", agent_storage::dag_runs::NodeEventKind::Completed}}) {
    agent_storage::dag_runs::AppendDagNodeEventRequest request;
    request.event_id = id;
    request.run_id = "large-journal";
    request.node_name = "a";
    request.kind = kind;
    request.attempt = 1;
    if (kind == agent_storage::dag_runs::NodeEventKind::Completed) {
      request.output_blob = agent_proto::json::dump(Json{{"out", large}});
    }
    auto appended = run_task(store_->append_dag_node_event(std::move(request)));
    ASSERT_TRUE(appended && appended->has_value());
  }
  config::RuntimeConfig config = durable_config();
  config.durability.auto_resume_wait_ms = 0;
  // A CPU pool of the test's own, given to the server and occupied below.
  auto cpu = std::make_shared<agent_async::BlockingPool>(1);
  // Counts journal reads on a storage object of its own.
  auto journal = std::make_shared<JournalReads>(database_->open_storage());
  // The counting store becomes the server's durability storage.
  SocketRuntime runtime(
      servers_.build(std::move(config)).with_dag_durability_storage(journal).with_cpu_pool(cpu));
  ScriptedStandIn extension(runtime.socket_path(), "ext",
                            test_support::capabilities_json(Json::array(
                                {test_support::worker_json("a"),
                                 test_support::worker_json("b", Json{{"bindings", {{"x", "a.out"}}}})})),
                            by_worker({}));
  StandInExtension client(runtime.socket_path());
  ASSERT_TRUE(client.register_client("client"));

  // With the CPU pool held the resume stops at the submission, entered in the live-run table:
  // the journal is not read yet, and the io_context answers another connection meanwhile.
  test_support::HeldPool hold(cpu);
  // While hold occupies the pool, work handed to it waits until release.
  auto tasks = runtime.run(spawn_sweep(runtime.shared_server()));
  ASSERT_TRUE(tasks.has_value());
  // The run enters the live table before its journal is read.
  ASSERT_TRUE(eventually([&] { return runtime.server().live_dags()->contains("large-journal"); }));
  // An RPC on another connection is answered, so the io_context is still serving.
  const auto status = client.call("runtime.status", Json::object());
  ASSERT_TRUE(status.has_value());
  EXPECT_FALSE(status->error.has_value());
  // The journal has not been read while the pool is held.
  EXPECT_EQ(journal->reads.load(), 0);
  EXPECT_TRUE(extension.requests().empty());

  // Releasing the pool lets the resume continue.
  hold.release();
  ASSERT_TRUE(eventually([&] { return row("large-journal")->status == DagRunStatus::Completed; }));
  // The resume read the journal exactly once.
  EXPECT_EQ(journal->reads.load(), 1);
  // Only b ran, because a's completion came from the journal.
  EXPECT_EQ(called(extension), std::vector<std::string>{"b"});
  ASSERT_EQ(extension.requests().size(), 1U);
  // b's input carries a's full output.
  EXPECT_EQ(extension.requests()[0].params.at("input"), (Json{{"x", large}}));
  // b's input and output are over the journal's snapshot limit: each is journaled as too large.
  EXPECT_EQ(described(events("large-journal")),
            (std::vector<std::string>{"a:dispatched:1", "a:completed:1", "b:snapshot_too_large:1",
                                      "b:snapshot_too_large:1"}));
  // Stops the sweep before the runtime is destroyed.
  EXPECT_TRUE(runtime.run(stop_tasks(*tasks)).has_value());
}

TEST_P(DurableRunTest, TheSweepGivesUpWhenItsWindowEnds) {
  plant("stranded", R"({"method":"workflow.run","params":{"workers":["w"]}})", DagRunStatus::Running);
  const DagRunRecord before = *row("stranded");
  config::RuntimeConfig config = durable_config();
  // A 50 ms window for w to appear.
  config.durability.auto_resume_wait_ms = 50;
  // The extension serves only "other", never w.
  Served served(durable_server(std::move(config)), one_worker("other"), by_worker({}));
  ASSERT_TRUE(served.registered);
  auto& [runtime, extension, client, registered] = served;

  LogCapture log;
  // The sweep ends once the window has passed.
  ASSERT_TRUE(run_to_end(runtime, server::run_auto_resume_sweep(runtime.shared_server())));
  const std::string missing = "run_id=stranded error=[WorkerNotFound] Worker 'w' is not registered";
  std::vector<std::pair<agent_log::Level, std::string>> sweep_lines;
  for (const auto& line : log.lines()) {
    if (line.text.starts_with("auto-resume sweep")) sweep_lines.emplace_back(line.level, line.text);
  }
  // A wait line at info, then a give-up line at warn, with the same reason.
  EXPECT_EQ(sweep_lines,
            (std::vector<std::pair<agent_log::Level, std::string>>{
                {agent_log::Level::info, "auto-resume sweep dispatching durable runs from journal count=1"},
                {agent_log::Level::info, "auto-resume sweep run waits for its workers to register " + missing},
                {agent_log::Level::warn, "auto-resume sweep gave up waiting for the run's workers " + missing}}));
  // Giving up leaves the row unchanged.
  EXPECT_EQ(row("stranded"), before);
  EXPECT_TRUE(extension.requests().empty());

  // The row is left resumable: once w is served, an explicit resume runs it.
  ScriptedStandIn late(runtime.socket_path(), "late", test_support::capabilities_json(one_worker("w")),
                       by_worker({}));
  // A second extension declaring w has joined the same runtime, so the explicit resume can run.
  const Json resumed = test_support::result_of(client.call("workflow.resume", Json{{"run_id", "stranded"}}));
  EXPECT_EQ(resumed.value("status", ""), "completed") << agent_proto::json::dump(resumed);
  // Only the late extension received the call.
  EXPECT_EQ(called(late), std::vector<std::string>{"w"});
}

TEST_P(DurableRunTest, ASweepWithNothingToResumeLogsNothing) {
  // Failed, so nothing is left unfinished.
  plant("finished", R"({"method":"workflow.run","params":{"workers":["w"]}})", DagRunStatus::Failed);
  struct Case {
    std::string_view name;
    bool store;
  };
  // With a store holding only finished rows, and with no store, the sweep logs no line of its own.
  for (const Case c : {Case{"OnlyFinishedRuns", true}, Case{"NoStore", false}}) {
    SCOPED_TRACE(c.name);
    // servers_.build without with_dag_durability_storage gives a server with no durability store.
    SocketRuntime runtime(c.store ? durable_server() : servers_.build(durable_config()));
    LogCapture log;
    ASSERT_TRUE(run_to_end(runtime, server::run_auto_resume_sweep(runtime.shared_server())));
    for (const auto& line : log.lines()) EXPECT_FALSE(line.text.starts_with("auto-resume sweep")) << line.text;
  }
}

// Test names carry the database kind's name.
INSTANTIATE_TEST_SUITE_P(Databases, DurableRunTest,
                         testing::Values(test_support::sqlite_database(), test_support::postgres_database()),
                         [](const testing::TestParamInfo<test_support::DatabaseKind>& info) { return info.param.name; });

TEST(AutoResumeSettingTest, OnlyTrueInAnyCaseWithDurabilityStartsTheSweep) {
  struct Case {
    bool enabled;
    std::string setting;
    bool wanted;
  };
  // Traced from the table: with durability enabled, "true", "TRUE" and "True" want the sweep,
  // while "explicit", "false", "yes", " true" and "" do not. With durability disabled, even "true"
  // and "TRUE" do not.
  const std::vector<Case> cases = {
      {true, "true", true},      {true, "TRUE", true},    {true, "True", true},   {true, "explicit", false},
      {true, "false", false},    {true, "yes", false},    {true, " true", false}, {true, "", false},
      {false, "true", false},    {false, "TRUE", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting + (c.enabled ? " enabled" : " disabled"));
    config::RuntimeConfig config;
    config.durability.enabled = c.enabled;
    config.durability.auto_resume_on_start = c.setting;
    EXPECT_EQ(server::auto_resume_wanted(config), c.wanted);
  }
}

TEST(DurableSubmissionTest, ASubmissionThatCannotBeStoredExactlyIsRefused) {
  test_support::WorkflowServers servers;
  config::RuntimeConfig config = test_support::ServerBuilder::base_config();
  config.durability.enabled = true;
  auto blocking = servers.builder().blocking();
  // A migrated SQLite store in memory.
  auto storage = test_support::open_migrated("sqlite::memory:", blocking);
  ASSERT_NE(storage, nullptr);
  auto server = std::make_shared<const server::RuntimeServer>(servers.build(config).with_dag_durability_storage(storage));
  Json params = Json::object();
  // A worker name containing the byte 0xff, which is not valid UTF-8.
  params["workers"] = Json::array({std::string("bad\xff")});
  // Persists the submission under run id "r" and tenant "default".
  auto persisted = run_task(persist_submission_if_durable(server, "r", "default", submission_record(params)));
  ASSERT_TRUE(persisted.has_value());
  // The task ended, but with an error result.
  ASSERT_FALSE(persisted->has_value());
  expect_error(persisted->error(), {FrameworkErrorCode::InternalError,
                                    "could not serialise WorkflowSubmission for journal: a text is not valid UTF-8",
                                    std::nullopt});
  auto listed = run_task(storage->get_dag_run("r"));
  ASSERT_TRUE(listed && listed->has_value());
  // No row "r" was written.
  EXPECT_FALSE(listed->value().has_value());

  // Without durability nothing is written and nothing is refused.
  config.durability.enabled = false;
  // The same store, now with durability off.
  auto off = std::make_shared<const server::RuntimeServer>(servers.build(config).with_dag_durability_storage(storage));
  auto skipped = run_task(persist_submission_if_durable(off, "r", "default", submission_record(params)));
  ASSERT_TRUE(skipped && skipped->has_value());
  // A success whose value is false: nothing was written.
  EXPECT_FALSE(**skipped);
}

TEST(DurableSubmissionTest, TheRowsTenant) {
  test_support::WorkflowServers servers;
  // A caller in org-a with run scope.
  const auth::Principal caller{"key-1", "org-a", agent_auth::scope::Scope::run};
  struct Case {
    std::string_view name;
    bool multi_tenant;
    std::optional<std::string> default_org;
    std::string tenant;
  };
  // Single-tenant rows use the default org id when one is set, else "default". Multi-tenant rows
  // use the caller's organisation.
  const std::vector<Case> cases = {
      {"SingleTenantDefaultOrg", false, "org-default", "org-default"},
      {"SingleTenantNoOrg", false, std::nullopt, "default"},
      {"MultiTenantCallersOrg", true, "org-default", "org-a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::RuntimeConfig config = test_support::ServerBuilder::base_config();
    config.multi_tenant = c.multi_tenant;
    server::RuntimeServer built = servers.builder().build(std::move(config));
    // with_default_org_id takes the server by move, so the result is assigned back to built.
    if (c.default_org) built = std::move(built).with_default_org_id(*c.default_org);
    EXPECT_EQ(submission_tenant(built, caller), c.tenant);
  }
}

}  // namespace
}  // namespace agent_runtime::workflow
