// The logging set-up in built programs: `quelmo` itself, the log emitter (which sets up logging
// as `quelmo` does and logs fixed events and spans) and the stand-in trace collector, each in a
// process of its own.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "agent_cli/logging/otlp_exporter.hpp"
#include "agent_proto/json/json.hpp"
#include "start/start_support.hpp"
#include "support/client_command.hpp"
#include "support/program_runner.hpp"
#include "support/stand_in_extension.hpp"
#include "support/temp_dir.hpp"
#include "support/workflow_declarations.hpp"

namespace agent_cli::logging {
namespace {

using quelmo::test_support::minimal_environment;
using quelmo::test_support::ProgramResult;
using quelmo::test_support::ProgramRun;
using quelmo::test_support::RunningProgram;
using Variables = std::map<std::string, std::string>;
using namespace std::chrono_literals;

constexpr std::string_view kRefusedFormat = "Error: unknown --format 'none' (expected 'text' or 'json')\n";

Variables environment(const Variables& extra) {
  auto variables = minimal_environment();
  for (const auto& [name, value] : extra) variables[name] = value;
  return variables;
}

// Runs `quelmo <args> schedules list --format none`: a command that ends at once, after logging
// is set up, on its refused format and before any connection.
ProgramResult run_quelmo(std::vector<std::string> args, const Variables& extra, bool terminal = false) {
  ProgramRun run{QUELMO_PROGRAM, std::nullopt, std::move(args), environment(extra), {}, {}};
  run.args.push_back("schedules");
  run.args.push_back("list");
  run.args.push_back("--format");
  run.args.push_back("none");
  run.terminals.standard_error = terminal;
  return run_program(run);
}

ProgramResult run_emitter(std::string log_level, const Variables& extra, std::string linger_ms = "0") {
  return run_program(ProgramRun{QUELMO_TEST_LOG_EMITTER, std::nullopt, {std::move(log_level), std::move(linger_ms)},
                                environment(extra), {}, {}});
}

// `text` with each JSON line's "timestamp" member taken out, which changes with every run.
std::string without_timestamps(const std::string& text) {
  std::string out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size() - 1;
    std::string line = text.substr(start, end + 1 - start);
    if (line.starts_with("{\"timestamp\":\"")) {
      const auto close = line.find("\",", 14);
      if (close != std::string::npos) line = "{" + line.substr(close + 2);
    }
    out += line;
    start = end + 1;
  }
  return out;
}

// `line` without ANSI styles and without its timestamp (the text up to the first space).
std::string plain_human(std::string line) {
  std::string plain;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\x1b') {
      i = line.find('m', i);
      continue;
    }
    plain.push_back(line[i]);
  }
  return plain.substr(plain.find(' ') + 1);
}

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n') + 1); }

constexpr std::string_view kInstalledJson =
    R"({"level":"INFO","message":"OTLP tracer installed","endpoint":"","target":"agent_cli::logging"})"
    "\n";
constexpr std::string_view kInstalledHuman = " INFO agent_cli::logging: OTLP tracer installed endpoint=\"\"\n";

struct FormatCase {
  std::string_view name;
  Variables variables;
  bool terminal;
  bool json;
  bool coloured;
};

TEST(LoggingProgramTest, LineFormatFollowsTheVariableAndTheTerminal) {
  const std::vector<FormatCase> cases = {
      {"PipeGivesJson", {}, false, true, false},
      {"TerminalGivesHumanLinesInColour", {}, true, false, true},
      {"PaddedUpperCaseJsonOnATerminal", {{"QUELMO_LOG_FORMAT", " JSON "}}, true, true, false},
      {"PrettyOnAPipeKeepsColours", {{"QUELMO_LOG_FORMAT", "Pretty"}}, false, false, true},
      {"NoColorTurnsColoursOff", {{"QUELMO_LOG_FORMAT", "text"}, {"NO_COLOR", "1"}}, false, false, false},
      {"EmptyNoColorLeavesColoursOn", {{"QUELMO_LOG_FORMAT", "text"}, {"NO_COLOR", ""}}, false, false, true},
      {"UnknownWordOnAPipeGivesJson", {{"QUELMO_LOG_FORMAT", "yaml"}}, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto variables = c.variables;
    variables["QUELMO_OTLP_ENDPOINT"] = "";
    const auto result = run_quelmo({}, variables, c.terminal);
    EXPECT_EQ(result.status, 1);
    const auto line = first_line(result.standard_error);
    EXPECT_EQ(line.find('\x1b') != std::string::npos, c.coloured) << line;
    if (c.json) {
      EXPECT_EQ(without_timestamps(line), kInstalledJson);
    } else {
      EXPECT_EQ(plain_human(line), kInstalledHuman);
    }
  }
}

struct FilterCase {
  std::string_view name;
  std::vector<std::string> args;
  Variables variables;
  std::string standard_error;
};

TEST(LoggingProgramTest, FilterComesFromTheVariableStrictlyElseFromTheOptionLeniently) {
  const std::string installed(kInstalledJson);
  const std::string refused(kRefusedFormat);
  const std::vector<FilterCase> cases = {
      {"DefaultInfoShowsInfo", {}, {}, installed + refused},
      {"OptionHidesInfo", {"--log-level", "warn"}, {}, refused},
      {"ValidVariableOverridesTheOption", {"--log-level", "info"}, {{"SPDLOG_LEVEL", "warn"}}, refused},
      {"ValidVariableWithATarget", {"--log-level", "off"}, {{"SPDLOG_LEVEL", "error,agent_cli=info"}}, installed + refused},
      {"InvalidVariableLeavesTheOptionSilently", {"--log-level", "info"}, {{"SPDLOG_LEVEL", "info,loud"}}, installed + refused},
      {"EmptyVariableLeavesTheOption", {"--log-level", "warn"}, {{"SPDLOG_LEVEL", ""}}, refused},
      {"BadPiecesOfTheOptionAreNoted",
       {"--log-level", "verbose,agent_cli::logging=info,=warn"},
       {},
       "ignoring `verbose`: expected a level: off, error, warn, info, debug or trace\n"
       "ignoring `=warn`: missing target before `=`\n" +
           installed + refused},
      {"NothingValidPassesNothing",
       {"--log-level", "loud"},
       {},
       "ignoring `loud`: expected a level: off, error, warn, info, debug or trace\n" + refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto variables = c.variables;
    variables["QUELMO_OTLP_ENDPOINT"] = "";
    const auto result = run_quelmo(c.args, variables);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(without_timestamps(result.standard_error), c.standard_error);
  }
}

TEST(LoggingProgramTest, TheEndpointIsShownWithoutItsUserInfo) {
  const auto result = run_quelmo({}, {{"QUELMO_OTLP_ENDPOINT", "http://user:secret@127.0.0.1:9"}});
  EXPECT_EQ(without_timestamps(result.standard_error),
            R"({"level":"INFO","message":"OTLP tracer installed","endpoint":"http://127.0.0.1:9",)"
            R"("target":"agent_cli::logging"})"
            "\n" +
                std::string(kRefusedFormat));
}

constexpr std::string_view kEmitted =
    R"({"level":"INFO","message":"emitting","target":"quelmo"})"
    "\n";
constexpr std::string_view kDebugEmitted =
    R"({"level":"DEBUG","message":"a debug event","target":"quelmo::detail"})"
    "\n";
constexpr std::string_view kInsideSpans =
    R"({"level":"INFO","message":"inside the step","attempt":2,"target":"quelmo","span":{"name":"step","index":1},)"
    R"("spans":[{"name":"emit","run":"r1"},{"name":"step","index":1}]})"
    "\n"
    R"({"level":"ERROR","message":"task ended with an exception","task":"emitter","error":"boom",)"
    R"("target":"agent_async::log_completion"})"
    "\n";

TEST(LoggingProgramTest, DebugEventsShowOnlyWhenAskedForAndLibraryLinesJoinTheOutput) {
  const auto by_default = run_emitter("info", {});
  EXPECT_EQ(by_default.status, 0);
  EXPECT_EQ(without_timestamps(by_default.standard_error), std::string(kEmitted) + std::string(kInsideSpans));
  const auto debug = run_emitter("debug", {});
  EXPECT_EQ(debug.status, 0);
  EXPECT_EQ(without_timestamps(debug.standard_error),
            std::string(kEmitted) + std::string(kDebugEmitted) + std::string(kInsideSpans));
}

TEST(LoggingProgramTest, AnInvalidCollectorAddressIsReportedAndLoggingGoesOn) {
  const auto result = run_emitter("info", {{"QUELMO_OTLP_ENDPOINT", "not a uri"}});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(without_timestamps(result.standard_error),
            "quelmo: failed to install OTLP tracer (install OTLP pipeline: `not a uri` is not a valid URI); logs still "
            "active without distributed tracing\n" +
                std::string(kEmitted) + std::string(kInsideSpans));
}

TEST(LoggingProgramTest, SpansReachACollectorWithTheScopeQuelmo) {
  RunningProgram collector(ProgramRun{QUELMO_TEST_OTLP_COLLECTOR, std::nullopt, {}, minimal_environment(), {}, {}});
  const auto port_line = collector.read_line(60s);
  ASSERT_TRUE(port_line.has_value());
  ASSERT_TRUE(port_line->starts_with("port ")) << *port_line;
  const std::string endpoint = "http://127.0.0.1:" + port_line->substr(5);

  RunningProgram emitter(ProgramRun{QUELMO_TEST_LOG_EMITTER,
                                    std::nullopt,
                                    {"info", "120000"},
                                    environment({{"QUELMO_OTLP_ENDPOINT", endpoint}, {"OTEL_BSP_SCHEDULE_DELAY", "20"}}),
                                    {},
                                    {}});
  std::vector<agent_proto::Json> spans;
  agent_proto::Json request;
  while (spans.size() < 2) {
    const auto line = collector.read_line(60s);
    ASSERT_TRUE(line.has_value()) << "the collector received " << spans.size() << " spans";
    request = agent_proto::Json::parse(*line);
    ASSERT_EQ(request["method"], std::string(kTraceExportMethod));
    ASSERT_TRUE(request.contains("request")) << *line;
    for (const auto& scope : request["request"]["scopes"]) {
      EXPECT_EQ(scope["name"], "quelmo");
      for (const auto& span : scope["spans"]) spans.push_back(span);
    }
  }
  const auto emitted = emitter.stop();
  const auto stopped_collector = collector.stop();

  EXPECT_EQ(request["request"]["resource"]["service.name"], "unknown_service");
  ASSERT_EQ(spans.size(), 2U);
  // The inner span ends first.
  const auto& step = spans[0];
  const auto& emit = spans[1];
  EXPECT_EQ(step["name"], "step");
  EXPECT_EQ(emit["name"], "emit");
  EXPECT_EQ(step["attributes"], (agent_proto::Json{{"index", 1}}));
  EXPECT_EQ(emit["attributes"], (agent_proto::Json{{"run", "r1"}}));
  EXPECT_EQ(step["trace_id"], emit["trace_id"]);
  EXPECT_EQ(step["parent_span_id"], emit["span_id"]);
  EXPECT_EQ(emit["parent_span_id"], "");
  EXPECT_LE(emit["start"].get<std::uint64_t>(), step["start"].get<std::uint64_t>());
  EXPECT_EQ(first_line(without_timestamps(emitted.standard_error)),
            R"({"level":"INFO","message":"OTLP tracer installed","endpoint":")" + endpoint +
                R"(","target":"agent_cli::logging"})"
                "\n");
}

// The stand-in trace collector, started beside the test; `endpoint` is its address.
struct StandInCollector {
  StandInCollector() : program(ProgramRun{QUELMO_TEST_OTLP_COLLECTOR, std::nullopt, {}, minimal_environment(), {}, {}}) {
    const auto port_line = program.read_line(60s);
    if (!port_line || !port_line->starts_with("port ")) {
      ADD_FAILURE() << "the collector did not start";
      return;
    }
    endpoint = "http://127.0.0.1:" + port_line->substr(5);
  }

  RunningProgram program;
  std::string endpoint;
};

// The spans of `trace` that the collector has received: read from its output, request after
// request, until `done` holds for them or no request comes for a minute.
std::vector<agent_proto::Json> spans_until(RunningProgram& collector,
                                           const std::function<bool(const std::vector<agent_proto::Json>&)>& done) {
  std::vector<agent_proto::Json> spans;
  while (!done(spans)) {
    const auto line = collector.read_line(60s);
    if (!line) {
      ADD_FAILURE() << "the collector received " << spans.size() << " spans";
      break;
    }
    const auto request = agent_proto::Json::parse(*line);
    EXPECT_EQ(request["method"], std::string(kTraceExportMethod));
    if (!request.contains("request")) {
      ADD_FAILURE() << *line;
      continue;
    }
    for (const auto& scope : request["request"]["scopes"]) {
      EXPECT_EQ(scope["name"], "quelmo");
      for (const auto& span : scope["spans"]) spans.push_back(span);
    }
  }
  return spans;
}

// The spans named `name`.
std::vector<agent_proto::Json> spans_named(const std::vector<agent_proto::Json>& spans, std::string_view name) {
  std::vector<agent_proto::Json> found;
  for (const auto& span : spans) {
    if (span["name"] == name) found.push_back(span);
  }
  return found;
}

TEST(LoggingProgramTest, ARunOfTwoNodesReachesTheCollectorAsOneTraceOfItsRequestRunAndNodes) {
  StandInCollector collector;
  ASSERT_FALSE(collector.endpoint.empty());
  const quelmo::test_support::TempDir directory;
  RunningProgram runtime(quelmo::test_support::runtime_run(
      directory.path(),
      quelmo::test_support::runtime_environment(
          directory.path(), {{"QUELMO_OTLP_ENDPOINT", collector.endpoint}, {"OTEL_BSP_SCHEDULE_DELAY", "20"}})));
  bool ready = false;
  static_cast<void>(quelmo::test_support::read_until(runtime, "Runtime ready", ready));
  ASSERT_TRUE(ready);

  // Workers "a" and "b", b's input bound to a's output; each answers {"out": its name}.
  using agent_runtime::test_support::ScriptedReply;
  using agent_runtime::test_support::worker_json;
  const auto socket = directory.path() / "quelmo.sock";
  const agent_proto::Json workers =
      agent_proto::Json::array({worker_json("a"), worker_json("b", agent_proto::Json{{"bindings", {{"x", "a.out"}}}})});
  agent_runtime::test_support::ScriptedStandIn extension(
      socket, "workers", agent_runtime::test_support::capabilities_json(workers),
      [](const agent_proto::RequestMsg& request) {
        return ScriptedReply::result(agent_proto::Json{{"out", request.params.value("worker_name", std::string())}});
      });
  const auto run = quelmo::test_support::run_client_command(
      directory.path(), {"run", "--socket", socket.string(), "--workers", "a, b", "--input", "{}", "--no-events"});
  ASSERT_EQ(run.status, 0) << run.standard_error;

  // The batches may reach the collector in any order: it is read until every span has come.
  const auto spans = spans_until(collector.program, [](const std::vector<agent_proto::Json>& received) {
    bool request = false;
    for (const auto& candidate : spans_named(received, "request")) {
      request = request || candidate["attributes"]["method"] == "workflow.run";
    }
    return request && !spans_named(received, "run").empty() && spans_named(received, "node").size() >= 2;
  });
  static_cast<void>(runtime.stop());
  static_cast<void>(collector.program.stop());

  agent_proto::Json request;
  for (const auto& candidate : spans_named(spans, "request")) {
    if (candidate["attributes"]["method"] == "workflow.run") request = candidate;
  }
  ASSERT_TRUE(request.is_object());
  const auto& request_fields = request["attributes"];
  EXPECT_FALSE(request_fields["correlation_id"].get<std::string>().empty());
  EXPECT_FALSE(request_fields["extension"].get<std::string>().empty());
  EXPECT_EQ(request["parent_span_id"], "");

  const auto runs = spans_named(spans, "run");
  ASSERT_EQ(runs.size(), 1U);
  const auto& run_span = runs[0];
  EXPECT_EQ(run_span["trace_id"], request["trace_id"]);
  EXPECT_EQ(run_span["parent_span_id"], request["span_id"]);
  EXPECT_TRUE(run_span["attributes"]["dag_id"].get<std::string>().starts_with("dag-"));
  EXPECT_EQ(run_span["attributes"]["durable"], false);
  EXPECT_EQ(run_span["attributes"]["resumed"], false);

  // The nodes in the order they started.
  auto nodes = spans_named(spans, "node");
  ASSERT_EQ(nodes.size(), 2U);
  if (nodes[0]["start"].get<std::uint64_t>() > nodes[1]["start"].get<std::uint64_t>()) std::swap(nodes[0], nodes[1]);
  const std::vector<std::string> order = {"a", "b"};
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    SCOPED_TRACE(order[i]);
    EXPECT_EQ(nodes[i]["trace_id"], request["trace_id"]);
    EXPECT_EQ(nodes[i]["parent_span_id"], run_span["span_id"]);
    EXPECT_EQ(nodes[i]["attributes"], (agent_proto::Json{{"attempt", 1}, {"node", order[i]}, {"worker", order[i]}}));
    EXPECT_LE(run_span["start"].get<std::uint64_t>(), nodes[i]["start"].get<std::uint64_t>());
    EXPECT_LE(nodes[i]["end"].get<std::uint64_t>(), run_span["end"].get<std::uint64_t>());
  }
}

// A TCP port that accepts connections into its backlog and never answers: a collector that
// does not respond.
class SilentListener {
 public:
  SilentListener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      ADD_FAILURE() << "cannot listen";
      return;
    }
    port_ = ntohs(address.sin_port);
  }
  ~SilentListener() {
    if (fd_ >= 0) ::close(fd_);
  }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  [[nodiscard]] int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

TEST(LoggingProgramTest, ACollectorThatDoesNotAnswerDoesNotHoldUpTheProgram) {
  const SilentListener silent;
  // Sends start every 10 ms while the program stays 300 ms; the one under way when it ends
  // waits for an answer that never comes.
  const auto result = run_emitter("info",
                                  {{"QUELMO_OTLP_ENDPOINT", "http://127.0.0.1:" + std::to_string(silent.port())},
                                   {"OTEL_BSP_SCHEDULE_DELAY", "10"}},
                                  "300");
  EXPECT_EQ(result.status, 0);
  EXPECT_NE(result.standard_error.find(R"("message":"emitting")"), std::string::npos) << result.standard_error;
}

}  // namespace
}  // namespace agent_cli::logging
