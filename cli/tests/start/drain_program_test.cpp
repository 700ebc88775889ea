// The drain of `quelmo start` with a workflow run in flight: a stand-in extension's worker holds
// its dispatch until the test releases it, while the runtime drains after SIGTERM.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent_proto/json/json.hpp"
#include "agent_proto/message/message.hpp"
#include "start/start_support.hpp"
#include "support/stand_in_extension.hpp"

namespace quelmo {
namespace {

using agent_proto::Json;
using agent_runtime::test_support::StandInExtension;
using test_support::messages_of;
using test_support::read_until;
using test_support::record_of;
using test_support::records_of;
using test_support::RunningProgram;
using test_support::runtime_environment;
using test_support::runtime_run;
using test_support::TempDir;

// What the test does once the drain has begun.
enum class DuringDrain { nothing, second_signal, release };

// One run held in flight: the worker "held" of a stand-in extension has received its dispatch
// and answers only when released.
class HeldRun {
 public:
  explicit HeldRun(const std::filesystem::path& socket) : worker_(socket), client_(socket) {
    const std::string registered = worker_.send_payload(
        "register",
        R"({"id":"holder","version":"1.0","capabilities":{"workers":[{"name":"held","description":"held worker",)"
        R"("input_schema":{},"output_schema":{}}]}})");
    auto ack = worker_.receive_reply(registered);
    EXPECT_TRUE(ack && ack->type == "register_ack");
    const std::string client_registered =
        client_.send_payload("register", R"({"id":"submitter","version":"1.0","capabilities":{}})");
    auto client_ack = client_.receive_reply(client_registered);
    EXPECT_TRUE(client_ack && client_ack->type == "register_ack");
    client_.send_payload("request", R"({"method":"workflow.run","params":{"workers":["held"],"input":{}}})");
    while (auto envelope = worker_.receive()) {
      auto message = envelope->to_message();
      const auto* request = message ? std::get_if<agent_proto::RequestMsg>(&*message) : nullptr;
      if (request != nullptr && request->method == "worker.dispatch") {
        dispatch_ = std::move(*envelope);
        break;
      }
    }
    EXPECT_TRUE(dispatch_.has_value()) << "the worker was not called";
  }

  // Answers the dispatch, ending the run.
  void release() {
    ASSERT_TRUE(dispatch_.has_value());
    agent_proto::ResponseMsg response;
    response.result = Json{{"done", true}};
    worker_.send(agent_proto::Envelope::respond(*dispatch_, "stand-in", agent_proto::Message(std::move(response))));
  }

 private:
  StandInExtension worker_;
  StandInExtension client_;
  std::optional<agent_proto::Envelope> dispatch_;
};

TEST(StartDrainTest, DrainEndsByTheWindowASecondSignalOrTheLastRun) {
  struct Case {
    std::string name;
    std::string drain_secs;
    DuringDrain during;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"WindowElapses", "1", DuringDrain::nothing,
       "Drain window elapsed; some work still in flight, proceeding to shutdown"},
      {"SecondSignal", "600", DuringDrain::second_signal, "Second signal received; aborting drain and shutting down now"},
      {"RunReleased", "600", DuringDrain::release, "Drain complete (idle)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    RunningProgram runtime(
        runtime_run(dir.path(), runtime_environment(dir.path(), {{"QUELMO_SHUTDOWN_DRAIN_SECS", c.drain_secs}})));
    bool ready = false;
    static_cast<void>(read_until(runtime, "Runtime ready", ready));
    ASSERT_TRUE(ready);
    HeldRun run(dir.path() / "quelmo.sock");
    ::kill(runtime.pid(), SIGTERM);
    bool draining = false;
    const auto before = read_until(runtime, "Draining in-flight workflows", draining);
    ASSERT_TRUE(draining);
    EXPECT_EQ(record_of(before, "Draining in-flight workflows").value("drain_secs", -1), std::stoi(c.drain_secs));
    if (c.during == DuringDrain::second_signal) ::kill(runtime.pid(), SIGINT);
    if (c.during == DuringDrain::release) run.release();
    const auto ended = runtime.wait();
    EXPECT_EQ(ended.status, 0) << ended.standard_error;
    const auto records = records_of(test_support::lines_of(ended.standard_error));
    const auto messages = messages_of(records);
    EXPECT_TRUE(test_support::in_order(messages, {"Draining in-flight workflows", c.outcome, "Shutting down..."}))
        << ended.standard_error;
    if (c.during == DuringDrain::nothing) {
      EXPECT_EQ(record_of(records, c.outcome).value("active_dags", -1), 1);
    }
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir.path() / "quelmo.sock")));
  }
}

// SIGTERM while workflow runs wait on a silent worker and on its only permit, durable on SQLite,
// and while a streamed run's caller waits for its frames: after the drain window the runs end as
// cancelled runs and answer their callers, every connection is closed, and the program exits
// with status 0 without logging an error.
TEST(StartDrainTest, SigtermWithWorkInFlightEndsItAllAndExitsZero) {
  constexpr int kRounds = 3;
  constexpr int kRuns = 3;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    TempDir dir;
    const std::string database = "sqlite:" + (dir.path() / "runs.db").string();
    RunningProgram runtime(runtime_run(dir.path(), runtime_environment(dir.path(), {{"QUELMO_SHUTDOWN_DRAIN_SECS", "0"},
                                                                                    {"QUELMO_DURABILITY_ENABLED", "true"},
                                                                                    {"QUELMO_DATABASE_URL", database}})));
    bool ready = false;
    static_cast<void>(read_until(runtime, "Runtime ready", ready));
    ASSERT_TRUE(ready);
    const auto socket = dir.path() / "quelmo.sock";
    StandInExtension worker(socket);
    const std::string registered = worker.send_payload(
        "register",
        R"({"id":"holder","version":"1.0","capabilities":{"workers":[{"name":"held","description":"silent worker",)"
        R"("input_schema":{},"output_schema":{},"concurrency":1}]}})");
    ASSERT_TRUE(worker.receive_reply(registered).has_value());
    StandInExtension client(socket);
    const std::string client_registered =
        client.send_payload("register", R"({"id":"submitter","version":"1.0","capabilities":{}})");
    ASSERT_TRUE(client.receive_reply(client_registered).has_value());

    std::vector<std::string> runs;
    for (int i = 0; i < kRuns; ++i) {
      runs.push_back(
          client.send_payload("request", R"({"method":"workflow.run","params":{"workers":["held"],"input":{}}})"));
    }
    const std::string streamed =
        client.send_payload("request", R"({"method":"workflow.run_stream","params":{"workers":["held"],"input":{}}})");
    const auto stream_answer = client.receive_reply(streamed);
    ASSERT_TRUE(stream_answer.has_value());
    ASSERT_TRUE(stream_answer->payload.contains("result")) << stream_answer->payload;
    // One run holds the worker's only permit; the others wait for it. Every run is in flight
    // before the signal: a run asked for once the runtime stops is refused instead.
    const auto dispatched = worker.receive();
    ASSERT_TRUE(dispatched.has_value());
    ASSERT_EQ(dispatched->type, "request");
    int active = 0;
    for (int look = 0; look < 3000 && active < kRuns + 1; ++look) {
      const auto status = client.receive_reply(client.request("runtime.status", Json::object()));
      ASSERT_TRUE(status.has_value());
      active = status->payload.at("result").value("active_dags", 0);
      if (active < kRuns + 1) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_EQ(active, kRuns + 1);

    ::kill(runtime.pid(), SIGTERM);
    const auto replies = client.receive_replies(runs);
    for (const auto& [id, reply] : replies) {
      SCOPED_TRACE(id);
      ASSERT_TRUE(reply.payload.contains("result")) << reply.payload;
      EXPECT_EQ(reply.payload.at("result").value("status", ""), "cancelled");
    }
    while (client.receive().has_value()) {
    }
    while (worker.receive().has_value()) {
    }
    const auto ended = runtime.wait();
    EXPECT_EQ(ended.status, 0) << ended.standard_error;
    for (const auto& record : records_of(test_support::lines_of(ended.standard_error))) {
      EXPECT_NE(record.value("level", ""), "ERROR") << record;
    }
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(socket)));
  }
}

}  // namespace
}  // namespace quelmo
