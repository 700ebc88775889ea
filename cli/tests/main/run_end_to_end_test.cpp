// The built program's `run` command against a real `quelmo start`: a stand-in extension serves
// the workers, and the command's progress lines, printed result and exit status are read from
// outside, in both modes.

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_proto/json/json.hpp"
#include "agent_proto/json/text_reader.hpp"
#include "support/client_command.hpp"
#include "support/lines.hpp"
#include "support/program_runner.hpp"
#include "support/stand_in_extension.hpp"
#include "support/started_runtime.hpp"
#include "support/workflow_declarations.hpp"

namespace quelmo {
namespace {

using agent_proto::Json;
using agent_runtime::test_support::ScriptedReply;
using agent_runtime::test_support::ScriptedStandIn;
using test_support::ProgramResult;
using test_support::StartedRuntime;

// Workers "a" ({"out": its input}), "b" (its input, with "x" bound to a's "out") and "f" (fails
// with WORKER_EXECUTION_ERROR "boom"), and `extra` more that echo their input.
ScriptedStandIn serving_workers(const std::filesystem::path& socket, const std::vector<std::string>& extra = {}) {
  using agent_runtime::test_support::worker_json;
  // The runtime binds b's "x" to a's "out". With input {"n":7}, a returns {"out":{"n":7}} and b
  // echoes {"n":7,"x":{"n":7}}, matching the expected result below.
  Json workers = Json::array({worker_json("a"), worker_json("b", Json{{"bindings", {{"x", "a.out"}}}}), worker_json("f")});
  for (const auto& name : extra) workers.push_back(worker_json(name));
  return ScriptedStandIn(socket, "workers", agent_runtime::test_support::capabilities_json(workers),
                         [](const agent_proto::RequestMsg& request) {
                           // value() falls back to "" and null JSON, so a request without these
                           // fields reaches the echo branch.
                           const std::string worker = request.params.value("worker_name", "");
                           const Json input = request.params.value("input", Json());
                           if (worker == "a") return ScriptedReply::result(Json{{"out", input}});
                           if (worker == "f") {
                             return ScriptedReply::error(Json::parse(R"({"code":"WORKER_EXECUTION_ERROR","message":"boom"})"));
                           }
                           // Every other worker, b and the extra ones included, returns its input
                           // unchanged.
                           return ScriptedReply::result(input);
                         });
}

// `quelmo run --socket {the runtime's socket}` with `args`.
ProgramResult run_against_runtime(const StartedRuntime& runtime, const std::vector<std::string>& args) {
  std::vector<std::string> all = {"run", "--socket", runtime.socket_path().string()};
  all.insert(all.end(), args.begin(), args.end());
  // The client runs from the runtime's own temporary directory.
  return test_support::run_client_command(runtime.directory().path(), std::move(all));
}

// The run id of the first progress line, "▶ dag_id={id}"; empty when the line is not there.
std::string run_id_of(const std::vector<std::string>& lines) {
  const std::string prefix = "\u25B6 dag_id=";
  // Only the first line is checked. Any other first line yields an empty id, which the callers'
  // expectations then reject.
  if (lines.empty() || !lines[0].starts_with(prefix)) return {};
  return lines[0].substr(prefix.size());
}

class RunEndToEndTest : public ::testing::Test {
 protected:
  // A runtime that did not start stops each test at SetUp.
  void SetUp() override { ASSERT_TRUE(runtime_.ready()); }
  StartedRuntime runtime_;
};

TEST_F(RunEndToEndTest, TheOneShotRunPrintsOnlyTheResult) {
  // The returned object is held for the whole test body, serving the workers while the runs below
  // use them.
  auto extension = serving_workers(runtime_.socket_path());
  // "a, b" has a space after the comma, and the run still executes both workers.
  const auto result = run_against_runtime(runtime_, {"--workers", "a, b", "--input", R"({"n":7})", "--no-events"});
  EXPECT_EQ(result.status, 0) << result.standard_error;
  EXPECT_EQ(result.standard_error, "");
  // With --no-events nothing goes to standard error. The result is sorted, indented JSON with a
  // trailing newline, and its costs are zero because the scripted workers report none.
  EXPECT_EQ(result.standard_output, R"({
  "cancelled_nodes": [],
  "node_attempt_counts": {
    "a": 1,
    "b": 1
  },
  "node_errors": {},
  "node_results": {
    "a": {
      "out": {
        "n": 7
      }
    },
    "b": {
      "n": 7,
      "x": {
        "n": 7
      }
    }
  },
  "skipped_nodes": [],
  "status": "completed",
  "total_cost": {
    "cache_read_tokens": 0,
    "cache_write_tokens": 0,
    "cost_usd": 0.0,
    "tokens_in": 0,
    "tokens_out": 0
  },
  "was_resumed": false
}
)");
  // A failed run still prints its result, with f's error code under node_errors, and ends with 1
  // instead of an "Error:" line.
  const auto failed = run_against_runtime(runtime_, {"--workers", "a,f", "--input", R"({"n":7})", "--no-events"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.standard_error, "");
  auto printed = agent_proto::json::parse(failed.standard_output);
  ASSERT_TRUE(printed.has_value()) << failed.standard_output;
  EXPECT_EQ(printed->at("status"), "failed");
  EXPECT_EQ(printed->at("node_errors").at("f").at("code"), "WORKER_EXECUTION_ERROR");
}

TEST_F(RunEndToEndTest, AStreamedRunShowsItsProgressAndPrintsTheSameResult) {
  auto extension = serving_workers(runtime_.socket_path());
  const auto streamed = run_against_runtime(runtime_, {"--workers", "a,b", "--input", R"({"n":7})"});
  EXPECT_EQ(streamed.status, 0) << streamed.standard_error;
  const auto lines = test_support::lines_of(streamed.standard_error);
  const std::string id = run_id_of(lines);
  EXPECT_TRUE(id.starts_with("dag-")) << streamed.standard_error;
  // In streaming mode the progress lines go to standard error in this exact order, while standard
  // output holds the same result as the one-shot run.
  EXPECT_EQ(lines, (std::vector<std::string>{"\u25B6 dag_id=" + id, "\u25B8 dag started (" + id + ")", "\u25B6 a",
                                             "\u2713 a", "\u25B6 b", "\u2713 b", "\u2713 dag completed"}));
  const auto one_shot = run_against_runtime(runtime_, {"--workers", "a,b", "--input", R"({"n":7})", "--no-events"});
  EXPECT_EQ(one_shot.status, 0) << one_shot.standard_error;
  EXPECT_EQ(streamed.standard_output, one_shot.standard_output);
}

TEST_F(RunEndToEndTest, AFailedStreamedRunPrintsItsResultAndEndsWithStatusOne) {
  auto extension = serving_workers(runtime_.socket_path());
  const auto streamed = run_against_runtime(runtime_, {"--workers", "a,f", "--input", R"({"n":7})"});
  EXPECT_EQ(streamed.status, 1);
  // A failed worker shows up in the progress lines, not as an "Error:" report. The code
  // WORKER_EXECUTION_ERROR is printed as "[WorkerExecutionError]".
  EXPECT_EQ(streamed.standard_error.find("Error:"), std::string::npos) << streamed.standard_error;
  const auto lines = test_support::lines_of(streamed.standard_error);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "\u2717 f  [WorkerExecutionError] boom"), lines.end())
      << streamed.standard_error;
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "\u2717 dag failed  [WorkerExecutionError] boom");
  const auto one_shot = run_against_runtime(runtime_, {"--workers", "a,f", "--input", R"({"n":7})", "--no-events"});
  EXPECT_EQ(one_shot.status, 1);
  EXPECT_EQ(streamed.standard_output, one_shot.standard_output);
  auto printed = agent_proto::json::parse(streamed.standard_output);
  ASSERT_TRUE(printed.has_value()) << streamed.standard_output;
  EXPECT_EQ(printed->at("status"), "failed");
}

TEST_F(RunEndToEndTest, AStreamOfFiveThousandEventsIsPrintedWhole) {
  // 2500 workers give 5000 worker events, plus the id, start and end lines: 5003 lines in all.
  constexpr int kWorkers = 2500;
  std::vector<std::string> names;
  std::string workers;
  for (int i = 0; i < kWorkers; ++i) {
    names.push_back("w" + std::to_string(i));
    workers += (i == 0 ? "" : ",") + names.back();
  }
  auto extension = serving_workers(runtime_.socket_path(), names);
  // The input "1" is a JSON number, which each extra worker echoes as its result.
  const auto streamed = run_against_runtime(runtime_, {"--workers", workers, "--input", "1"});
  // Only the first 2000 characters of standard error are shown, so a failure report stays
  // readable.
  EXPECT_EQ(streamed.status, 0) << streamed.standard_error.substr(0, 2000);
  const auto lines = test_support::lines_of(streamed.standard_error);
  // The run's id, its start, two lines per worker and its end.
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(2 * kWorkers + 3));
  const std::string id = run_id_of(lines);
  EXPECT_EQ(lines[1], "\u25B8 dag started (" + id + ")");
  EXPECT_EQ(lines.back(), "\u2713 dag completed");
  std::map<std::string, int> seen;
  // Lines are counted, not compared in order, so each worker's start and finish must appear
  // exactly once wherever they fall.
  for (const auto& line : lines) ++seen[line];
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    EXPECT_EQ(seen["\u25B6 " + name], 1);
    EXPECT_EQ(seen["\u2713 " + name], 1);
  }
  auto printed = agent_proto::json::parse(streamed.standard_output);
  ASSERT_TRUE(printed.has_value());
  EXPECT_EQ(printed->at("node_results").size(), static_cast<std::size_t>(kWorkers));
}

}  // namespace
}  // namespace quelmo
