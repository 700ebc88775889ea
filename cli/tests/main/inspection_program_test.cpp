// The built program's inspection commands (`status`, `list`, `budget`, `dag-viz`) against the
// scripted stand-in runtime and against the runtime's own server core, and the main body's
// handling of the ".env" file around them.

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_proto/json/json.hpp"
#include "support/client_command.hpp"
#include "support/fake_runtime.hpp"
#include "support/program_runner.hpp"
#include "support/server_for_tests.hpp"
#include "support/socket_runtime.hpp"
#include "support/temp_dir.hpp"

namespace quelmo {
namespace {

using agent_proto::Envelope;
using agent_proto::Json;
using agent_sdk::test_support::FakeAction;
using agent_sdk::test_support::FakeRuntime;
using test_support::ProgramResult;
using test_support::ProgramRun;
using test_support::TempDir;

// The program run from an empty temporary directory (no ".env" above it) with only PATH set.
ProgramResult run_quelmo(const TempDir& directory, std::vector<std::string> args,
                         const std::map<std::string, std::string>& extra_environment = {}) {
  // Each call starts a fresh child process, so every case in the tables below is its own program
  // run. Runs share only the directory and any ".env" written into it. `extra_environment` adds
  // variables on top of the minimal one.
  return test_support::run_client_command(directory.path(), std::move(args), extra_environment);
}

// The replies of a small runtime: one extension, two tools, a skill, a model, a provider, a
// budget and a team graph in the format asked for.
std::vector<FakeAction> answer(const Envelope& received) {
  using agent_sdk::test_support::result_to;
  // The client's register envelope is acknowledged before any method is looked up. The failure
  // test below counts it as one of the two envelopes a dag-viz run sends.
  if (received.type == "register") return {FakeAction::send(agent_sdk::test_support::register_ack_to(received))};
  // Dispatch is by exact method name. Anything not matched below falls to the final error branch.
  const std::string method = agent_sdk::test_support::method_of(received);
  Json result;
  if (method == "runtime.status") {
    // In text form cumulative_cost_usd 0.25 is printed with four decimals as "0.2500". The one
    // extension becomes the line "ext v2.0 [healthy], tools=2 workers=1".
    result = Json::parse(R"({"runtime_version":"0.1.6","protocol_version":"0.1","uptime_s":7,"active_dags":0,
        "cumulative_cost_usd":0.25,"extensions":[{"id":"ext","version":"2.0","health":"healthy","tool_count":2,
        "worker_count":1}]})");
  } else if (method == "registry.query") {
    // One registry.query reply carries three lists. The empty "teams" shows as "Teams (0):" in
    // text and as "teams": [] in JSON.
    result = Json::parse(R"({"tools":["search","fetch"],"workers":["writer"],"teams":[]})");
  } else if (method == "skill.list") {
    result = Json::parse(R"({"skills":[{"name":"pdf","description":"Reads PDFs"}]})");
  } else if (method == "provider.list_models") {
    // Model costs are per million tokens. The text form prints them with two decimals: 1 becomes
    // "$1.00/M in" and 2.5 becomes "$2.50/M out".
    result = Json::parse(R"({"models":[{"id":"m","provider":"p","context_window":1000,"cost_per_1m_input":1,
        "cost_per_1m_output":2.5}]})");
  } else if (method == "provider.list_providers") {
    result = Json::parse(R"({"providers":["anthropic"]})");
  } else if (method == "budget.query") {
    // per_worker lists "b" before "a" here. Both outputs still put "a" first, text as "a: 2.0000
    // USD" and JSON with sorted keys.
    result = Json::parse(R"({"cumulative":{"tokens_in":1,"tokens_out":2,"cost_usd":0.25},
        "per_worker":{"b":{"cost_usd":1},"a":{"cost_usd":2}}})");
  } else if (method == "registry.team_visualize") {
    const Json& params = received.payload["params"];
    // Only the team "crew" exists. Any other name, such as "ghost" in the failure test, is
    // answered with RegistryNotFound, and the program prints that message after
    // "[RegistryNotFound]".
    if (params["team"] != "crew") {
      return {FakeAction::send(agent_sdk::test_support::error_to(
          received, agent_proto::FrameworkError(agent_proto::FrameworkErrorCode::RegistryNotFound,
                                                "Team 'ghost' not found")))};
    }
    // The requested format picks the shape of "content": an object for json, a graph string
    // otherwise. The program prints only the content, not the surrounding reply.
    result = params["format"] == "json" ? Json::parse(R"({"content":{"nodes":["a"]}})")
                                        : Json::parse(R"({"content":"graph TD\n  a --> b"})");
  } else {
    // Unlisted methods get ProtoUnknownType, the same answer answer_without() gives a method it
    // does not serve.
    return {FakeAction::send(agent_sdk::test_support::error_to(
        received, agent_proto::FrameworkError(agent_proto::FrameworkErrorCode::ProtoUnknownType,
                                              "Unknown RPC method: " + method)))};
  }
  return {FakeAction::send(result_to(received, std::move(result)))};
}

// All cases run against one scripted runtime and compare the complete standard output, so spacing,
// key order and trailing newlines are all pinned.
TEST(InspectionProgramTest, CommandsPrintTheirRepliesAsTextOrJson) {
  TempDir directory;
  FakeRuntime fake(answer);
  const std::string socket = fake.socket_path().string();
  struct Case {
    std::vector<std::string> args;
    std::string output;
  };
  // JSON is pretty-printed with sorted keys and two-space indents. Status, list and budget JSON
  // end without a newline, while dag-viz JSON and every text form end with one. The selector
  // "Tools" is matched case-sensitively and selects nothing: empty text, "{}" in JSON, status 0.
  const std::vector<Case> cases = {
      {{"status", "--socket", socket},
       "Runtime Status\n==============\nRuntime version:      0.1.6\nProtocol version:     0.1\n"
       "Uptime (s):           7\nActive DAGs:          0\nCumulative cost (USD): 0.2500\n\nExtensions (1):\n"
       "  - ext v2.0 [healthy], tools=2 workers=1\n"},
      {{"status", "--socket", socket, "--format", "json"},
       "{\n  \"active_dags\": 0,\n  \"cumulative_cost_usd\": 0.25,\n  \"extensions\": [\n    {\n"
       "      \"health\": \"healthy\",\n      \"id\": \"ext\",\n      \"tool_count\": 2,\n      \"version\": \"2.0\",\n"
       "      \"worker_count\": 1\n    }\n  ],\n  \"protocol_version\": \"0.1\",\n  \"runtime_version\": \"0.1.6\",\n"
       "  \"uptime_s\": 7\n}"},
      {{"list", "--socket", socket},
       "Tools (2):\n  - search\n  - fetch\nWorkers (1):\n  - writer\nTeams (0):\nSkills (1):\n  - pdf: Reads PDFs\n"
       "Models (1):\n  - m [p]  ctx=1000  $1.00/M in  $2.50/M out\nProviders (1):\n  - anthropic\n"},
      {{"list", "tools", "--socket", socket, "--format", "json"}, "{\n  \"tools\": [\n    \"search\",\n    \"fetch\"\n  ]\n}"},
      {{"list", "Tools", "--socket", socket}, ""},
      {{"list", "Tools", "--socket", socket, "--format", "json"}, "{}"},
      {{"budget", "--socket", socket},
       "Budget\n======\nCumulative:\n  tokens_in=1  tokens_out=2  cost_usd=0.2500\nPer worker:\n  a: 2.0000 USD\n"
       "  b: 1.0000 USD\n"},
      {{"budget", "--socket", socket, "--format", "json"},
       "{\n  \"cumulative\": {\n    \"cost_usd\": 0.25,\n    \"tokens_in\": 1,\n    \"tokens_out\": 2\n  },\n"
       "  \"per_worker\": {\n    \"a\": {\n      \"cost_usd\": 2\n    },\n    \"b\": {\n      \"cost_usd\": 1\n    }\n"
       "  }\n}"},
      {{"dag-viz", "crew", "--socket", socket}, "graph TD\n  a --> b\n"},
      {{"dag-viz", "crew", "--socket", socket, "--format", "json"}, "{\n  \"nodes\": [\n    \"a\"\n  ]\n}\n"},
  };
  for (const auto& c : cases) {
    // Without --format the last argument is the socket path, so such traces read like "status
    // /tmp/...".
    SCOPED_TRACE(c.args[0] + " " + c.args.back());
    const auto result = run_quelmo(directory, c.args);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.standard_output, c.output);
    // No case writes a warning or log line to standard error.
    EXPECT_EQ(result.standard_error, "");
  }
}

TEST(InspectionProgramTest, FailuresPrintNothingAndEndWithStatusOne) {
  TempDir directory;
  FakeRuntime fake(answer);
  const std::string socket = fake.socket_path().string();
  // The path lies inside the temporary directory and is never created, so connecting fails with
  // "No such file or directory (os error 2)".
  const std::string missing = (directory.path() / "absent.sock").string();
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // --format is matched exactly against "text" and "json". "TEXT" and the empty string are refused
  // like "yaml", before any socket is opened.
  const std::vector<Case> cases = {
      // Judged before any connection: the fake sees nothing.
      {{"status", "--socket", socket, "--format", "TEXT"}, "unknown --format 'TEXT' (expected 'text' or 'json')"},
      {{"list", "--socket", socket, "--format", "yaml"}, "unknown --format 'yaml' (expected 'text' or 'json')"},
      {{"budget", "--socket", socket, "--format", ""}, "unknown --format '' (expected 'text' or 'json')"},
      {{"status", "--socket", missing},
       "[InternalError] Failed to connect to runtime at '" + missing + "': No such file or directory (os error 2)"},
      {{"dag-viz", "ghost", "--socket", socket}, "[RegistryNotFound] Team 'ghost' not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args.back());
    const auto result = run_quelmo(directory, c.args);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.standard_output, "");
    EXPECT_EQ(result.standard_error, "Error: " + c.error + "\n");
  }
  // Only the dag-viz run reached the runtime: its Register and its request.
  EXPECT_EQ(fake.received().size(), 2U);
}

// The small runtime of answer() without the request methods in `unserved`, which it answers as
// the runtime answers a method it does not serve, and with those in `refused` answered with an
// authorization error.
agent_sdk::test_support::FakeScript answer_without(std::set<std::string> unserved, std::set<std::string> refused = {}) {
  // The sets are moved into the returned closure, so the script owns them for as long as the
  // runtime holds it.
  return [unserved = std::move(unserved), refused = std::move(refused)](const Envelope& received) {
    const std::string method = agent_sdk::test_support::method_of(received);
    // Register envelopes skip both checks and always reach answer(), which acknowledges them. A
    // method named in `unserved` therefore never blocks registration.
    if (received.type != "register" && unserved.contains(method)) {
      return std::vector<FakeAction>{FakeAction::send(agent_sdk::test_support::error_to(
          received, agent_proto::FrameworkError(agent_proto::FrameworkErrorCode::ProtoUnknownType,
                                                "Unknown RPC method: " + method)))};
    }
    // `unserved` is checked first, so a method placed in both sets is answered as unserved.
    if (received.type != "register" && refused.contains(method)) {
      return std::vector<FakeAction>{FakeAction::send(agent_sdk::test_support::error_to(
          received, agent_proto::FrameworkError(agent_proto::FrameworkErrorCode::AuthorizationDenied,
                                                "Scope 'read' required")))};
    }
    return answer(received);
  };
}

TEST(InspectionProgramTest, ListPrintsTheListsTheRuntimeServesAndNamesTheOthers) {
  TempDir directory;
  const std::string skills_missing = "Warning: the runtime does not serve \"skill.list\"; skills are not listed\n";
  struct Case {
    std::string name;
    std::set<std::string> unserved;
    std::vector<std::string> args;
    int status;
    std::string output;
    std::string error;
  };
  // Each unserved request adds one warning on standard error, and the lists from served requests
  // still print with status 0. In JSON the skills key is left out, not printed empty. When none of
  // the selected lists is served, status is 1 and standard output stays empty. Only the requests
  // for the selected lists are sent, so "list providers" never asks for skills and gets no
  // warning. With "workers" alone, the warning names only workers, not tools and teams.
  const std::vector<Case> cases = {
      {"skills unserved, text", {"skill.list"}, {"list"}, 0,
       "Tools (2):\n  - search\n  - fetch\nWorkers (1):\n  - writer\nTeams (0):\n"
       "Models (1):\n  - m [p]  ctx=1000  $1.00/M in  $2.50/M out\nProviders (1):\n  - anthropic\n",
       skills_missing},
      {"skills unserved, json", {"skill.list"}, {"list", "--format", "json"}, 0,
       "{\n  \"models\": [\n    {\n      \"context_window\": 1000,\n      \"cost_per_1m_input\": 1,\n"
       "      \"cost_per_1m_output\": 2.5,\n      \"id\": \"m\",\n      \"provider\": \"p\"\n    }\n  ],\n"
       "  \"providers\": [\n    \"anthropic\"\n  ],\n  \"teams\": [],\n  \"tools\": [\n    \"search\",\n"
       "    \"fetch\"\n  ],\n  \"workers\": [\n    \"writer\"\n  ]\n}",
       skills_missing},
      // One line per unserved request, in the order asked, naming only the lists WHAT selected.
      {"registry and models unserved", {"registry.query", "provider.list_models"}, {"list"}, 0,
       "Skills (1):\n  - pdf: Reads PDFs\nProviders (1):\n  - anthropic\n",
       "Warning: the runtime does not serve \"registry.query\"; tools, workers and teams are not listed\n"
       "Warning: the runtime does not serve \"provider.list_models\"; models are not listed\n"},
      {"a list whose request is served", {"skill.list"}, {"list", "providers"}, 0, "Providers (1):\n  - anthropic\n",
       ""},
      // Nothing served: nothing on standard output (not even "{}"), status 1.
      {"the one list asked for unserved", {"registry.query"}, {"list", "workers"}, 1, "",
       "Warning: the runtime does not serve \"registry.query\"; workers are not listed\n"},
      {"every list unserved", {"registry.query", "skill.list", "provider.list_models", "provider.list_providers"},
       {"list", "--format", "json"}, 1, "",
       "Warning: the runtime does not serve \"registry.query\"; tools, workers and teams are not listed\n"
       "Warning: the runtime does not serve \"skill.list\"; skills are not listed\n"
       "Warning: the runtime does not serve \"provider.list_models\"; models are not listed\n"
       "Warning: the runtime does not serve \"provider.list_providers\"; providers are not listed\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh runtime per case keeps each case's unserved set from reaching the next.
    FakeRuntime fake(answer_without(c.unserved));
    std::vector<std::string> args = c.args;
    // The socket option goes after the command's own arguments, for example "list workers --socket
    // <path>".
    args.insert(args.end(), {"--socket", fake.socket_path().string()});
    const auto result = run_quelmo(directory, args);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.standard_output, c.output);
    EXPECT_EQ(result.standard_error, c.error);
  }
}

TEST(InspectionProgramTest, ListFailsWholeOnAnyOtherErrorReply) {
  TempDir directory;
  // "skill.list" is unserved and answered first; the refusal of the models request after it
  // still ends the command with its error, printing neither the lists nor the warning.
  FakeRuntime fake(answer_without({"skill.list"}, {"provider.list_models"}));
  // Without a selector every list request is sent. The AuthorizationDenied reply ends the whole
  // command, so the warning already earned by "skill.list" is dropped too.
  const auto result = run_quelmo(directory, {"list", "--socket", fake.socket_path().string()});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.standard_output, "");
  EXPECT_EQ(result.standard_error, "Error: [AuthorizationDenied] Scope 'read' required\n");
}

// The program run like run_quelmo(), with its standard output sent to `output`.
ProgramResult run_quelmo_into(const TempDir& directory, std::vector<std::string> args,
                              test_support::OutputTarget output) {
  // Built field by field so that `output` can redirect standard output. The other fields repeat
  // run_quelmo()'s setup: minimal environment, temporary working directory.
  ProgramRun run;
  run.program = QUELMO_PROGRAM;
  run.args = std::move(args);
  run.environment = test_support::minimal_environment();
  run.working_directory = directory.path();
  run.output = output;
  return test_support::run_program(run);
}

// full_device makes writes fail with "No space left on device (os error 28)"; closed_pipe makes
// them fail with "Broken pipe (os error 32)". Either way the program reports the failed write on
// standard error and exits 1.
TEST(InspectionProgramTest, AResultThatCannotBeWrittenEndsWithStatusOneAndTheReason) {
  TempDir directory;
  FakeRuntime fake(answer);
  const std::string socket = fake.socket_path().string();
  using test_support::OutputTarget;
  struct Case {
    std::vector<std::string> args;
    OutputTarget output;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"status", "--socket", socket}, OutputTarget::full_device,
       "Error: Failed to write output: No space left on device (os error 28)\n"},
      {{"list", "--socket", socket, "--format", "json"}, OutputTarget::closed_pipe,
       "Error: Failed to write output: Broken pipe (os error 32)\n"},
      {{"dag-viz", "crew", "--socket", socket}, OutputTarget::closed_pipe,
       "Error: Failed to write output: Broken pipe (os error 32)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args.back());
    const auto result = run_quelmo_into(directory, c.args, c.output);
    EXPECT_EQ(result.status, 1);
    // Standard output is not checked because it goes to the broken target, not to a captured
    // stream.
    EXPECT_EQ(result.standard_error, c.error);
  }
}

// A runtime whose texts hold terminal controls: an extension id that would clear the screen, a
// version that would ring the bell and an error that would turn the terminal red and send the
// cursor back over its line. The error keeps its line feed: an error report may span lines.
std::vector<FakeAction> hostile_answer(const Envelope& received) {
  if (received.type == "register") return {FakeAction::send(agent_sdk::test_support::register_ack_to(received))};
  if (agent_sdk::test_support::method_of(received) == "runtime.status") {
    // Only "id" and "version" are set. The other status fields are absent, which the text form
    // shows by dropping the version, uptime and cost lines, printing health as "[?]" and both
    // counts as 0.
    Json extension = Json::object();
    extension["id"] = "ext\x1b[2J";
    extension["version"] = "1\a";
    Json result = Json::object();
    result["extensions"] = Json::array({extension});
    return {FakeAction::send(agent_sdk::test_support::result_to(received, std::move(result)))};
  }
  // Every other method, the dag-viz request included, gets this error. It holds a carriage return
  // followed by a line feed, so the test can tell how each is treated.
  return {FakeAction::send(agent_sdk::test_support::error_to(
      received, agent_proto::FrameworkError(agent_proto::FrameworkErrorCode::RegistryNotFound,
                                            "Team '\x1b[31mx' not found\r\nError: forged")))};
}

TEST(InspectionProgramTest, ControlCharactersInTheRuntimesTextsAreShownEscaped) {
  TempDir directory;
  FakeRuntime fake(hostile_answer);
  const std::string socket = fake.socket_path().string();

  const auto status = run_quelmo(directory, {"status", "--socket", socket});
  EXPECT_EQ(status.status, 0) << status.standard_error;
  EXPECT_EQ(status.standard_output,
            "Runtime Status\n==============\n\nExtensions (1):\n"
            "  - ext\\u001b[2J v1\\u0007 [?], tools=0 workers=0\n");

  const auto refused = run_quelmo(directory, {"dag-viz", "x", "--socket", socket});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.standard_error,
            "Error: [RegistryNotFound] Team '\\u001b[31mx' not found\\u000d\nError: forged\n");
}

TEST(InspectionProgramTest, TheCommandsAskTheRuntimesOwnServer) {
  TempDir directory;
  agent_runtime::test_support::ServerBuilder builder;
  // ServerBuilder's default server is served on a socket, so these runs use the runtime's own
  // reply formats instead of the scripted ones.
  agent_runtime::test_support::SocketRuntime runtime(builder.build());
  const std::string socket = runtime.socket_path().string();

  const auto status = run_quelmo(directory, {"status", "--socket", socket, "--format", "json"});
  ASSERT_EQ(status.status, 0) << status.standard_error;
  const Json reply = Json::parse(status.standard_output);
  EXPECT_EQ(reply["runtime_version"], "0.1.6");
  // The client itself is the one registered connection.
  ASSERT_EQ(reply["extensions"].size(), 1U);
  EXPECT_TRUE(reply["extensions"][0]["id"].get<std::string>().starts_with("agent-cli-client-"));
  // JSON status output ends at the closing brace with no trailing newline, as in the scripted
  // table.
  EXPECT_NE(status.standard_output.back(), '\n');

  const auto text = run_quelmo(directory, {"status", "--socket", socket});
  ASSERT_EQ(text.status, 0) << text.standard_error;
  EXPECT_TRUE(text.standard_output.starts_with("Runtime Status\n==============\nRuntime version:      0.1.6\n"))
      << text.standard_output;
  // The real server reports health as "Healthy" while the script says "healthy". The program
  // prints the health text as given.
  EXPECT_TRUE(text.standard_output.ends_with(" v0.1.6 [Healthy], tools=0 workers=0\n")) << text.standard_output;
  EXPECT_NE(text.standard_output.find("\n\nExtensions (1):\n  - agent-cli-client-"), std::string::npos);

  const auto budget = run_quelmo(directory, {"budget", "--socket", socket});
  ASSERT_EQ(budget.status, 0) << budget.standard_error;
  EXPECT_TRUE(budget.standard_output.starts_with("Budget\n======\n")) << budget.standard_output;

  const auto tools = run_quelmo(directory, {"list", "tools", "--socket", socket});
  ASSERT_EQ(tools.status, 0) << tools.standard_error;
  // The server's registry holds no tools, so the list prints only its header with a count of 0.
  EXPECT_EQ(tools.standard_output, "Tools (0):\n");

  // Every list is served, the skills' too (the runtime's registry holds none).
  const auto all = run_quelmo(directory, {"list", "--socket", socket, "--format", "json"});
  EXPECT_EQ(all.status, 0);
  EXPECT_EQ(all.standard_error, "");
  const Json lists = Json::parse(all.standard_output);
  for (const char* member : {"tools", "workers", "teams", "skills", "models", "providers"}) {
    EXPECT_TRUE(lists.contains(member) && lists[member].is_array()) << member;
  }
  // Every list key is present and an array, and skills is empty rather than missing, because
  // skill.list is served here.
  EXPECT_TRUE(lists["skills"].empty()) << all.standard_output;

  const auto skills = run_quelmo(directory, {"list", "skills", "--socket", socket});
  EXPECT_EQ(skills.status, 0) << skills.standard_error;
  EXPECT_EQ(skills.standard_output, "Skills (0):\n");
  EXPECT_EQ(skills.standard_error, "");
}

TEST(InspectionProgramTest, ALogFilterOnlyInTheEnvFileLeavesThisProcessesLoggingAlone) {
  TempDir directory;
  {
    std::ofstream env(directory.path() / ".env");
    // The ofstream is closed at the end of the block, so the file is flushed before the program
    // starts.
    env << "SPDLOG_LEVEL=error\n";
  }
  // An unknown --format fails before any connection, so no runtime is needed. The run exists only
  // to show what is logged on standard error.
  const std::vector<std::string> args = {"status", "--format", "TEXT"};
  // The file's filter would hide the info line that reports the file itself.
  const auto from_file = run_quelmo(directory, args);
  EXPECT_EQ(from_file.status, 1);
  // SPDLOG_LEVEL set only in the file still lets the "Loaded .env file" line through. This
  // process's logging does not take its level from the file.
  EXPECT_NE(from_file.standard_error.find("Loaded .env file"), std::string::npos) << from_file.standard_error;
  const auto from_process = run_quelmo(directory, args, {{"SPDLOG_LEVEL", "error"}});
  EXPECT_EQ(from_process.status, 1);
  // The same filter set in the process environment hides that line, leaving only the error on
  // standard error.
  EXPECT_EQ(from_process.standard_error.find("Loaded .env file"), std::string::npos) << from_process.standard_error;
  EXPECT_EQ(from_process.standard_error, "Error: unknown --format 'TEXT' (expected 'text' or 'json')\n");
}

TEST(InspectionProgramTest, ConfigShowWithAMissingEnvFileSucceeds) {
  TempDir directory;
  // "absent.env" is resolved in the temporary directory and never created. The run must still
  // succeed.
  const auto shown = run_quelmo(directory, {"--env-file", "absent.env", "config", "show"});
  EXPECT_EQ(shown.status, 0) << shown.standard_error;
  EXPECT_NE(shown.standard_output, "");
  // Nothing in the shown configuration mentions ".env" when the named file is missing.
  EXPECT_EQ(shown.standard_output.find(".env"), std::string::npos) << shown.standard_output;
}

}  // namespace
}  // namespace quelmo

namespace quelmo {
namespace {

// Whether this build's program serves `start`: a start that cannot bind (its socket's directory
// does not exist) ends at once either way, with a different error.
bool start_is_served(const TempDir& directory) {
  // The socket's parent directory "no" does not exist, so a build that serves `start` fails to
  // bind and exits at once, as does a build without it. Only the error text tells the two apart.
  const auto probe = run_quelmo(directory, {"start", "--socket", (directory.path() / "no" / "q.sock").string()});
  // Any error other than the "not available" message counts as served.
  return probe.standard_error.find("is not available in this build") == std::string::npos;
}

TEST(InspectionProgramTest, TheCommandsAskAStartedRuntime) {
  TempDir directory;
  if (!start_is_served(directory)) GTEST_SKIP() << "`quelmo start` is not part of this build";
  const std::filesystem::path config = directory.path() / "framework.toml";
  {
    std::ofstream file(config);
    // The config turns observability off for the started runtime.
    file << "[observability]\nenabled = false\n";
  }
  const std::string socket = (directory.path() / "quelmo.sock").string();
  test_support::ProgramRun run;
  run.program = QUELMO_PROGRAM;
  run.args = {"--config", config.string(), "start", "--socket", socket};
  run.environment = test_support::minimal_environment();
  run.environment["HOME"] = directory.path().string();
  // HOME and the ledger database both point into the temporary directory, so the runtime's files
  // stay there.
  run.environment["QUELMO_HITL_LEDGER_PATH"] = "sqlite:" + (directory.path() / "ledger.db").string();
  run.working_directory = directory.path();
  // RunningProgram keeps the runtime running in the background until stop() below.
  test_support::RunningProgram runtime(run);

  // Asked until the runtime answers: a bounded number of attempts, no sleeping.
  ProgramResult status;
  // Each attempt is a full client process start, which paces the loop without sleeping. The loop
  // stops at the first status 0, and after 2000 failures the ASSERT below ends the test.
  for (int attempt = 0; attempt < 2000; ++attempt) {
    status = run_quelmo(directory, {"status", "--socket", socket, "--format", "json"});
    if (status.status == 0) break;
  }
  ASSERT_EQ(status.status, 0) << status.standard_error;
  EXPECT_EQ(Json::parse(status.standard_output)["runtime_version"], "0.1.6");

  struct Case {
    std::vector<std::string> args;
    std::string output_start;
  };
  // Only prefixes are compared, because a started runtime's uptime, extensions and providers vary
  // between runs.
  const std::vector<Case> cases = {
      {{"status", "--socket", socket}, "Runtime Status\n==============\nRuntime version:      0.1.6\n"},
      {{"budget", "--socket", socket}, "Budget\n======\n"},
      {{"budget", "--socket", socket, "--format", "json"}, "{\n"},
      {{"list", "providers", "--socket", socket}, "Providers ("},
      {{"list", "tools", "--socket", socket, "--format", "json"}, "{\n  \"tools\": []\n}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args.back());
    const auto result = run_quelmo(directory, c.args);
    EXPECT_EQ(result.status, 0) << result.standard_error;
    EXPECT_TRUE(result.standard_output.starts_with(c.output_start)) << result.standard_output;
  }
  const auto graph = run_quelmo(directory, {"dag-viz", "ghost", "--socket", socket});
  EXPECT_EQ(graph.status, 1);
  EXPECT_EQ(graph.standard_output, "");
  // The error code is not pinned, only that a bracketed code follows "Error: ".
  EXPECT_TRUE(graph.standard_error.starts_with("Error: [")) << graph.standard_error;
  const auto stopped = runtime.stop();
  // stop() ends the runtime, and a status of 0 means it shut down without error.
  EXPECT_EQ(stopped.status, 0) << stopped.standard_error;
}

}  // namespace
}  // namespace quelmo
