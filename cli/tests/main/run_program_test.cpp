// The built program's `run` command against the scripted stand-in runtime: what it sends, the
// progress lines and the result it prints, and its exit status in both modes.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_dag/execution/dag_event.hpp"
#include "agent_dag/execution/dag_result.hpp"
#include "agent_proto/encoding/codec.hpp"
#include "agent_proto/json/json.hpp"
#include "support/client_command.hpp"
#include "support/fake_runtime.hpp"
#include "support/program_runner.hpp"
#include "support/run_stream_frames.hpp"
#include "support/temp_dir.hpp"

namespace quelmo {
namespace {

using agent_dag::execution::DagEvent;
using agent_dag::execution::DagResult;
using agent_proto::Envelope;
using agent_proto::FrameworkError;
using agent_proto::FrameworkErrorCode;
using agent_proto::Json;
using agent_sdk::test_support::FakeAction;
using agent_sdk::test_support::FakeRuntime;
using test_support::ProgramResult;
using test_support::TempDir;
namespace frames = agent_sdk::test_support;

// Runs the built program with `directory` as its working directory, the way every client command
// test here starts it; the ProgramResult holds the exit status and both captured streams that the
// cases compare whole.
ProgramResult run_program(const TempDir& directory, std::vector<std::string> args) {
  return test_support::run_client_command(directory.path(), std::move(args));
}

// Shared by the node error of "b" in failed_result and by the DagFailed end event, so one error
// shows twice: as `[WorkerTimeout] worker 'b' took too long` on the progress stream and as code
// "WORKER_TIMEOUT" in kFailedText.
const FrameworkError kTimeout(FrameworkErrorCode::WorkerTimeout, "worker 'b' took too long");

// The status is left as constructed; kCompletedText expects it printed as "completed", and the
// fields set nowhere here (cancelled_nodes, node_errors, total_cost, was_resumed) printed empty,
// zero or false.
DagResult completed_result() {
  DagResult result;
  result.node_results = {{"a", Json::parse(R"({"out":1})")}};
  result.skipped_nodes = {"b"};
  result.node_attempt_counts = {{"a", 1}};
  return result;
}

// Node "b" needed 2 attempts and ended with kTimeout while "a" still produced its output, so the
// printed result carries both node_results and node_errors, and skipped_nodes prints empty.
DagResult failed_result() {
  DagResult result;
  result.status = agent_proto::DagStatus::failed;
  result.node_results = {{"a", Json::parse(R"({"out":1})")}};
  result.node_errors = {{"b", kTimeout}};
  result.node_attempt_counts = {{"a", 1}, {"b", 2}};
  return result;
}

// The run's events before its end.
std::vector<DagEvent> run_events() {
  // Sent as event chunks with sequence numbers 0 to 3; the end event, when there is one, follows
  // as number 4.
  return {DagEvent::DagStarted{"dag-9"}, DagEvent::NodeStarted{"a", std::nullopt, std::nullopt},
          DagEvent::NodeCompleted{"a", std::nullopt, Json::parse(R"({"out":1})"), std::nullopt},
          DagEvent::NodeSkipped{"b", "condition_false", std::nullopt}};
}

// The progress lines on standard error for every streamed case that gets as far as the events: a
// first line with the dag_id, then one per event in run_events. Each case appends its own ending;
// no case run with `--no-events` prints any of these lines.
const std::string kRunLines =
    "\u25B6 dag_id=dag-9\n\u25B8 dag started (dag-9)\n\u25B6 a\n\u2713 a\n\u21B7 b  (condition_false)\n";

// The stand-in runtime: the first worker's name picks how the run goes. "a" completes, "f"
// fails, "broken" ends with an error in the close, "lost" loses the connection after the
// events, "refused" is refused; "workflow.run" answers with the same results.
std::vector<FakeAction> run_answer(const Envelope& received) {
  // Each program run begins with a register frame, answered with an ack before any run request, so
  // every invocation adds two frames to fake.received().
  if (received.type == "register") return {FakeAction::send(frames::register_ack_to(received))};
  const Json params = frames::params_of(received);
  const Json workers = params.value("workers", Json::array());
  // A missing or empty "workers" array, or a first entry that is not a string, gives "" here,
  // which matches no named case and so takes the completed path.
  const std::string first = !workers.empty() && workers[0].is_string() ? workers[0].get<std::string>() : "";
  const std::string method = frames::method_of(received);
  // Refused before the method is looked at, so the streamed and the one-shot request both get only
  // this error frame: no stream answer, no events, hence no progress lines.
  if (first == "refused") {
    return {FakeAction::send(
        frames::error_to(received, FrameworkError(FrameworkErrorCode::RegistryNotFound, "Worker 'refused' not found")))};
  }
  // Chosen before the split by method so that the one-shot answer and the stream's closing frame
  // carry the same DagResult and both modes print the same text.
  const DagResult result = first == "f" ? failed_result() : completed_result();
  if (method == "workflow.run") return {FakeAction::send(frames::result_to(received, agent_proto::encoding::to_json(result)))};
  // Every chunk and the close are addressed with the stream id the client put in its request; a
  // frame with another id would not belong to the client's stream.
  const std::string id = frames::stream_id_in(received);
  std::vector<FakeAction> actions{FakeAction::send(frames::stream_answer_to(received, "dag-9"))};
  // One counter across the events and the end event: events 0 to 3, the end event 4.
  std::uint64_t seq = 0;
  for (const auto& event : run_events()) actions.push_back(FakeAction::send(frames::event_chunk(id, seq++, event)));
  // The connection closes after the four events with no end event and no close frame; the client
  // reports this as a ProtoCodecError "Runtime connection closed mid-stream".
  if (first == "lost") {
    actions.push_back(FakeAction::close());
  } else if (first == "broken") {
    actions.push_back(FakeAction::send(
        frames::stream_close(id, std::nullopt, FrameworkError(FrameworkErrorCode::DagValidationFailed, "cycle a -> a"))));
  } else {
    // A failed run still ends with a result close, so the client prints the whole failed result
    // and exits with status 1.
    const DagEvent end = first == "f" ? DagEvent(DagEvent::DagFailed{kTimeout, {}}) : DagEvent(DagEvent::DagCompleted{});
    actions.push_back(FakeAction::send(frames::event_chunk(id, seq++, end)));
    actions.push_back(FakeAction::send(frames::result_close(id, result)));
  }
  return actions;
}

// The printed results, whole: members in ascending byte order at every level, error codes as
// their wire texts.
const std::string kCompletedText = R"({
  "cancelled_nodes": [],
  "node_attempt_counts": {
    "a": 1
  },
  "node_errors": {},
  "node_results": {
    "a": {
      "out": 1
    }
  },
  "skipped_nodes": [
    "b"
  ],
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
)";

const std::string kFailedText = R"({
  "cancelled_nodes": [],
  "node_attempt_counts": {
    "a": 1,
    "b": 2
  },
  "node_errors": {
    "b": {
      "code": "WORKER_TIMEOUT",
      "message": "worker 'b' took too long",
      "retryable": false
    }
  },
  "node_results": {
    "a": {
      "out": 1
    }
  },
  "skipped_nodes": [],
  "status": "failed",
  "total_cost": {
    "cache_read_tokens": 0,
    "cache_write_tokens": 0,
    "cost_usd": 0.0,
    "tokens_in": 0,
    "tokens_out": 0
  },
  "was_resumed": false
}
)";

TEST(RunProgramTest, ResultsProgressLinesAndExitStatus) {
  TempDir directory;
  FakeRuntime fake(run_answer);
  const std::string socket = fake.socket_path().string();
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int status;
    std::string output;
    std::string error;
  };
  // Failed runs exit 1 yet still print their result on standard output; the error-ending cases
  // print nothing there. OneShotFailedRunPrintsItsResult puts `--no-events` first and sends input
  // "1", so neither the flag's position nor a non-object input changes the outcome.
  const std::vector<Case> cases = {
      {"Streamed", {"run", "--socket", socket, "--workers", "a", "--input", "{}"}, 0, kCompletedText,
       kRunLines + "\u2713 dag completed\n"},
      {"StreamedFailedRunPrintsItsResult", {"run", "--socket", socket, "--workers", "f", "--input", "{}"}, 1,
       kFailedText, kRunLines + "\u2717 dag failed  [WorkerTimeout] worker 'b' took too long\n"},
      {"OneShot", {"run", "--socket", socket, "--workers", "a", "--input", "{}", "--no-events"}, 0, kCompletedText,
       ""},
      {"OneShotFailedRunPrintsItsResult", {"run", "--no-events", "--socket", socket, "--workers", "f", "--input", "1"},
       1, kFailedText, ""},
      {"ACloseWithAnError", {"run", "--socket", socket, "--workers", "broken", "--input", "{}"}, 1, "",
       kRunLines + "Error: [DagValidationFailed] cycle a -> a\n"},
      {"TheConnectionLostMidStream", {"run", "--socket", socket, "--workers", "lost", "--input", "{}"}, 1, "",
       kRunLines + "Error: [ProtoCodecError] Runtime connection closed mid-stream\n"},
      {"StreamedRunRefused", {"run", "--socket", socket, "--workers", "refused", "--input", "{}"}, 1, "",
       "Error: [RegistryNotFound] Worker 'refused' not found\n"},
      {"OneShotRunRefused", {"run", "--socket", socket, "--workers", "refused", "--input", "{}", "--no-events"}, 1,
       "", "Error: [RegistryNotFound] Worker 'refused' not found\n"},
  };
  // One fake runtime serves every case in turn; each case starts a fresh program run against the
  // same socket.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = run_program(directory, c.args);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.standard_output, c.output);
    EXPECT_EQ(result.standard_error, c.error);
  }
}

// `run` started like every client command here, with its output streams sent to the targets.
ProgramResult run_with_outputs(const TempDir& directory, std::vector<std::string> args,
                               test_support::OutputTarget output, test_support::OutputTarget error_output) {
  test_support::ProgramRun run;
  run.program = QUELMO_PROGRAM;
  run.args = std::move(args);
  run.environment = test_support::minimal_environment();
  run.working_directory = directory.path();
  // The targets let a case point standard output or standard error at a device or pipe that
  // refuses the bytes instead of at a capture.
  run.output = output;
  run.error_output = error_output;
  return test_support::run_program(run);
}

TEST(RunProgramTest, AResultThatCannotBeWrittenFailsTheCommandAndAClosedProgressStreamDoesNot) {
  TempDir directory;
  FakeRuntime fake(run_answer);
  const std::string socket = fake.socket_path().string();
  using test_support::OutputTarget;
  struct Case {
    std::string name;
    std::vector<std::string> args;
    OutputTarget output;
    OutputTarget error_output;
    int status;
    std::string standard_output;
    std::string standard_error;
  };
  // CompletedRunOnAFullDisk: the progress reaches standard error, then writing the result fails,
  // so the error follows the "dag completed" line and the status turns 1. ProgressIntoAClosedPipe:
  // losing the progress stream leaves status 0 and the whole result on standard output.
  const std::vector<Case> cases = {
      {"CompletedRunOnAFullDisk", {"run", "--socket", socket, "--workers", "a", "--input", "{}"},
       OutputTarget::full_device, OutputTarget::captured, 1, "",
       kRunLines + "\u2713 dag completed\nError: Failed to write output: No space left on device (os error 28)\n"},
      {"FailedRunIntoAClosedPipe", {"run", "--socket", socket, "--workers", "f", "--input", "{}", "--no-events"},
       OutputTarget::closed_pipe, OutputTarget::captured, 1, "",
       "Error: Failed to write output: Broken pipe (os error 32)\n"},
      {"ProgressIntoAClosedPipe", {"run", "--socket", socket, "--workers", "a", "--input", "{}"},
       OutputTarget::captured, OutputTarget::closed_pipe, 0, kCompletedText, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = run_with_outputs(directory, c.args, c.output, c.error_output);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.standard_output, c.standard_output);
    EXPECT_EQ(result.standard_error, c.standard_error);
  }
}

TEST(RunProgramTest, WorkerNamesAndInputAreSentAsGiven) {
  TempDir directory;
  FakeRuntime fake(run_answer);
  const std::string socket = fake.socket_path().string();
  // "a, b," splits at commas with blanks trimmed; the trailing comma yields an empty third worker
  // name that is sent, not dropped.
  const auto streamed = run_program(directory, {"run", "--socket", socket, "--workers", "a, b,", "--input", "7"});
  EXPECT_EQ(streamed.status, 0) << streamed.standard_error;
  const auto one_shot =
      run_program(directory, {"run", "--socket", socket, "--workers", " a ,b", "--input", R"( {"q": [1, 2]} )", "--no-events"});
  EXPECT_EQ(one_shot.status, 0) << one_shot.standard_error;

  const auto received = fake.received();
  // Two runs, each a register frame followed by one run request, so the run requests sit at
  // indexes 1 and 3.
  ASSERT_EQ(received.size(), 4U);
  EXPECT_EQ(frames::method_of(received[1]), "workflow.run_stream");
  const std::string stream_id = frames::stream_id_in(received[1]);
  EXPECT_TRUE(stream_id.starts_with("wf-")) << stream_id;
  // "wf-" plus 32 further characters make the 35.
  EXPECT_EQ(stream_id.size(), 35U);
  Json expected = Json::parse(R"({"workers":["a","b",""],"input":7})");
  // Only the streamed request carries the stream_id in its params; the one-shot params at index 3
  // hold just workers and input.
  expected["stream_id"] = stream_id;
  EXPECT_EQ(frames::params_of(received[1]), expected);
  EXPECT_EQ(frames::method_of(received[3]), "workflow.run");
  EXPECT_EQ(frames::params_of(received[3]), Json::parse(R"({"workers":["a","b"],"input":{"q":[1,2]}})"));
}

TEST(RunProgramTest, BadInputOrNoRuntimeFailsBeforeAnythingIsSent) {
  TempDir directory;
  FakeRuntime fake(run_answer);
  const std::string socket = fake.socket_path().string();
  // Never created, so connecting to it fails with "No such file or directory".
  const std::string missing = (directory.path() / "absent.sock").string();
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string error;
  };
  // The first three cases give a reachable socket, yet the parser's message is the whole error; "7
  // 8" fails at column 3, the blank after the first value.
  const std::vector<Case> cases = {
      {"InputNotJson", {"run", "--socket", socket, "--workers", "a", "--input", "{q:1}"},
       "key must be a string at line 1 column 2"},
      {"InputEmpty", {"run", "--socket", socket, "--workers", "a", "--input", ""},
       "EOF while parsing a value at line 1 column 0"},
      {"InputWithTrailingText", {"run", "--socket", socket, "--workers", "a", "--input", "7 8", "--no-events"},
       "trailing characters at line 1 column 3"},
      {"NoRuntime", {"run", "--socket", missing, "--workers", "a", "--input", "7"},
       "[InternalError] Failed to connect to runtime at '" + missing + "': No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = run_program(directory, c.args);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.standard_output, "");
    EXPECT_EQ(result.standard_error, "Error: " + c.error + "\n");
  }
  // Not even a register frame arrived, so bad input is rejected before the program sends anything
  // to the runtime.
  EXPECT_TRUE(fake.received().empty());
}

}  // namespace
}  // namespace quelmo
