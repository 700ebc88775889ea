// `quelmo start` as the built program runs it: start-up lines, readiness, a client's round trip,
// the drain and the stop on a signal, and the failures that end start-up.

#include <signal.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_proto/json/json.hpp"
#include "start/start_support.hpp"
#include "support/client_loop.hpp"
#include "support/client_requests.hpp"
#include "support/lines.hpp"
#include "support/http_client.hpp"
#include "support/socket_probe.hpp"
#include "support/stand_in_extension.hpp"

namespace quelmo {
namespace {

using agent_proto::Json;
using agent_runtime::test_support::accepts_connections;
using agent_runtime::test_support::StandInExtension;
using test_support::in_order;
using test_support::messages_of;
using test_support::port_of;
using test_support::port_open;
using test_support::read_until;
using test_support::record_of;
using test_support::records_of;
using test_support::RunningProgram;
using test_support::runtime_environment;
using test_support::runtime_run;
using test_support::expect_failed_start;
using test_support::FailedStart;
using test_support::TempDir;

// The exact first line that start-up logs when no config file is found. Every test here runs in a
// fresh temporary directory that has no framework.toml, so the default run expects this line to
// come first, and its "config" field still names framework.toml.
constexpr std::string_view kNoConfigLine =
    "No framework.toml found; starting on built-in defaults plus QUELMO_* env-var overrides. Pass --config <path> "
    "or write a framework.toml for production-grade fine-grained control.";

// Registers as an extension and asks for "runtime.status"; the answer's result.
Json status_round_trip(const std::filesystem::path& socket) {
  // Each value returned by send_payload is what receive_reply is given later, so it can pick out
  // the reply to that message among the others.
  StandInExtension extension(socket);
  const std::string registered =
      extension.send_payload("register", R"({"id":"start-test","version":"1.0","capabilities":{}})");
  auto ack = extension.receive_reply(registered);
  EXPECT_TRUE(ack.has_value());
  // Returns early so a missing reply is never dereferenced; the caller then gets an empty Json,
  // and its own checks fail.
  if (!ack) return Json();
  EXPECT_EQ(ack->type, "register_ack");
  // Sent only after the register_ack has been checked, because the request follows registration on
  // the same connection.
  const std::string asked = extension.send_payload("request", R"({"method":"runtime.status"})");
  auto answer = extension.receive_reply(asked);
  EXPECT_TRUE(answer.has_value());
  if (!answer) return Json();
  EXPECT_EQ(answer->type, "response");
  // Gives an empty Json when the response has no "result" field, so the caller's value() lookups
  // fall back to their defaults.
  return answer->payload.value("result", Json());
}

TEST(StartCommandTest, ServesOnTheDefaultsAndStopsInOrderOnSigterm) {
  TempDir dir;
  const auto socket = dir.path() / "quelmo.sock";
  // runtime_environment roots the program in the temporary directory, which is why the socket is
  // expected at dir/quelmo.sock.
  RunningProgram runtime(runtime_run(dir.path(), runtime_environment(dir.path())));
  bool ready = false;
  // Collects the logged records up to the first "Runtime ready" and sets ready only if that line
  // came; on failure the assertion prints the program's standard error.
  const auto started = read_until(runtime, "Runtime ready", ready);
  ASSERT_TRUE(ready) << runtime.stop().standard_error;
  const auto messages = messages_of(started);
  const std::string observability_line = "Observability listening on /health /readyz /metrics";
  // The observability port is read from the "addr" field of its own record, not fixed ahead of
  // time. A zero port would make the probe and the closed-port check below meaningless, so the
  // test stops there.
  const std::uint16_t port = port_of(record_of(started, observability_line).value("addr", ""));
  ASSERT_NE(port, 0);
  // Both observability lines are required: the lower-level one with the address written into its
  // text, and the structured one whose addr field gave the port.
  EXPECT_TRUE(in_order(started, {std::string(kNoConfigLine), "Starting framework runtime",
                                  "Skills loading complete total_skills=0", "Skills loaded",
                                  "Runtime server listening",
                                  "observability server listening addr=127.0.0.1:" + std::to_string(port),
                                  observability_line, "Runtime ready"}))
      << ::testing::PrintToString(messages);
  EXPECT_EQ(record_of(started, kNoConfigLine).value("config", ""), "framework.toml");
  const Json starting = record_of(started, "Starting framework runtime");
  EXPECT_EQ(starting.value("socket", ""), socket.string());
  // The -1 defaults tell a missing field apart from a real count of zero.
  EXPECT_EQ(starting.value("providers", -1), 0);
  EXPECT_EQ(record_of(started, "Skills loaded").value("skills", -1), 0);
  EXPECT_EQ(record_of(started, "Runtime server listening").value("socket", ""), socket.string());

  // Proves the Unix socket serves registered extensions before the HTTP side is probed.
  const Json status = status_round_trip(socket);
  EXPECT_EQ(status.value("active_dags", -1), 0);
  EXPECT_EQ(status.value("runtime_version", ""), "0.1.6");
  // A raw HTTP/1.1 request to the observability port; only the status line's first 12 characters
  // and the body are compared.
  agent_runtime::test_support::Client probe(port);
  probe.send("GET /readyz HTTP/1.1\r\nHost: localhost\r\n\r\n");
  const auto readiness = probe.read_answer();
  EXPECT_EQ(readiness.head.substr(0, 12), "HTTP/1.1 200");
  EXPECT_EQ(readiness.body, "ready\n");

  // stop() ends the run with SIGTERM, as the reason "Sigterm" checked below shows. It returns the
  // exit status and the whole standard error, so the shutdown order is read from that text.
  const auto ended = runtime.stop();
  EXPECT_EQ(ended.status, 0) << ended.standard_error;
  const auto records = records_of(test_support::lines_of(ended.standard_error));
  EXPECT_TRUE(in_order(messages_of(records),
                       {"Runtime ready", "Runtime started. Press Ctrl+C to stop (or send SIGTERM).",
                        "Shutdown signal received", "Draining in-flight workflows", "Drain complete (idle)",
                        "Shutting down..."}))
      << ended.standard_error;
  EXPECT_EQ(record_of(records, "Shutdown signal received").value("reason", ""), "Sigterm");
  // With no override the drain window is 5 seconds.
  EXPECT_EQ(record_of(records, "Draining in-flight workflows").value("drain_secs", -1), 5);
  // symlink_status checks the directory entry itself, so a leftover socket file counts as
  // existing, and the check fails unless the runtime removed it.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(socket)));
  // Once the program has exited, the observability port must no longer accept connections.
  EXPECT_FALSE(port_open(port));
}

// Both sources name a socket; the --socket option must win, and nothing may be created at the
// environment path.
TEST(StartCommandTest, SocketOptionWinsOverTheEnvironment) {
  TempDir dir;
  const auto from_option = dir.path() / "option.sock";
  const auto from_environment = dir.path() / "environment.sock";
  RunningProgram runtime(runtime_run(dir.path(),
                                     runtime_environment(dir.path(), {{"QUELMO_SOCKET_PATH", from_environment.string()}}),
                                     {"start", "--socket", from_option.string()}));
  bool ready = false;
  const auto started = read_until(runtime, "Runtime ready", ready);
  ASSERT_TRUE(ready) << runtime.stop().standard_error;
  EXPECT_EQ(record_of(started, "Starting framework runtime").value("socket", ""), from_option.string());
  EXPECT_TRUE(accepts_connections(from_option.string()));
  EXPECT_FALSE(std::filesystem::exists(from_environment));
  EXPECT_EQ(runtime.stop().status, 0);
  // The socket chosen by the option is removed on a clean stop, like the default one.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(from_option)));
}

// `--ws-port 0` turns the WebSocket listener on at a port the system chooses; the client library
// reaches the runtime at the port the log names.
TEST(StartCommandTest, WebSocketPortZeroIsTakenAsASetting) {
  TempDir dir;
  RunningProgram runtime(runtime_run(dir.path(), runtime_environment(dir.path()), {"start", "--ws-port", "0"}));
  bool ready = false;
  const auto started = read_until(runtime, "Runtime ready", ready);
  ASSERT_TRUE(ready) << runtime.stop().standard_error;
  const Json listening = record_of(started, "Runtime WebSocket server listening");
  ASSERT_TRUE(listening.is_object()) << ::testing::PrintToString(messages_of(started));
  EXPECT_EQ(listening.value("scheme", ""), "ws");
  const std::string prefix = "127.0.0.1:";
  const std::string addr = listening.value("addr", "");
  ASSERT_TRUE(addr.starts_with(prefix)) << addr;
  const std::string port = addr.substr(prefix.size());
  // A "0" here would mean the log echoed the requested port instead of the one actually bound.
  ASSERT_NE(port, "0");

  agent_sdk::test_support::ClientLoop loop;
  auto outcome = loop.run(agent_sdk::test_support::requests("ws://127.0.0.1:" + port, {"runtime.status"}));
  // Three layers are checked in turn: whether the loop produced an outcome at all, whether the
  // batch succeeded, and then the one request's own result.
  ASSERT_TRUE(outcome.has_value());
  ASSERT_TRUE(outcome->has_value()) << outcome->error().text();
  ASSERT_EQ((*outcome)->size(), 1U);
  const auto& status = (**outcome)[0];
  ASSERT_TRUE(status.has_value()) << status.error().text();
  EXPECT_EQ((*status)["runtime_version"], "0.1.6");
  EXPECT_EQ(runtime.stop().status, 0);
}

// The WebSocket listener's refusals end start-up with their own text. QUELMO_HOST and PORT are
// enough to expose it.
TEST(StartCommandTest, WebSocketRefusalsEndStartUp) {
  TempDir dir;
  boost::asio::io_context io;
  // Binding to port 0 gets a free port that stays held while the acceptor lives, so the PortTaken
  // case cannot bind it.
  boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::string taken_port = std::to_string(taken.local_endpoint().port());
  // Each case gives a name, environment overrides, the arguments and the exact error text that
  // start-up must end with.
  const std::vector<FailedStart> cases = {
      {"ExposedWithoutTls",
       {{"QUELMO_HOST", "0.0.0.0"}, {"PORT", "8080"}, {"QUELMO_AUTH_REQUIRED", "true"}},
       {"start"},
       "Error: [InternalError] websocket_host = '0.0.0.0' (top-level in framework.toml) is non-loopback but "
       "[tls].enabled = false. Either set [tls].enabled = true (with cert_path / key_path) or, only if you accept the "
       "risk, set the env var QUELMO_ALLOW_PLAINTEXT=1."},
      {"ExposedWithoutAuthentication",
       {{"QUELMO_HOST", "0.0.0.0"}, {"PORT", "8080"}, {"QUELMO_ALLOW_PLAINTEXT", "1"}},
       {"start"},
       "Error: [InternalError] websocket_host = '0.0.0.0' is non-loopback but [auth] required = false: every remote "
       "peer would get the admin local-dev principal. Set [auth] required = true (env: QUELMO_AUTH_REQUIRED=true)."},
      {"PortTaken",
       {},
       {"start", "--ws-port", taken_port},
       "Error: [InternalError] cannot bind WebSocket listener '127.0.0.1:" + taken_port + "': Address already in use"},
  };
  // All cases share one directory; SCOPED_TRACE labels any failure with the case name.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_failed_start(dir, c);
  }
}

// A SIGKILL leaves the socket file behind with no listener; a new start must replace it instead of
// failing.
TEST(StartCommandTest, ReplacesTheStaleSocketOfAKilledRuntime) {
  TempDir dir;
  const auto socket = dir.path() / "quelmo.sock";
  {
    RunningProgram killed(runtime_run(dir.path(), runtime_environment(dir.path())));
    bool ready = false;
    static_cast<void>(read_until(killed, "Runtime ready", ready));
    ASSERT_TRUE(ready);
    ::kill(killed.pid(), SIGKILL);
    // wait() reports a death by signal as 128 plus the signal number, so SIGKILL (9) gives 137.
    EXPECT_EQ(killed.wait().status, 128 + SIGKILL);
  }
  // The stale state is confirmed first: the file is still a socket, but nothing accepts on it.
  ASSERT_TRUE(std::filesystem::is_socket(socket));
  ASSERT_FALSE(accepts_connections(socket.string()));

  RunningProgram runtime(runtime_run(dir.path(), runtime_environment(dir.path())));
  bool ready = false;
  static_cast<void>(read_until(runtime, "Runtime ready", ready));
  ASSERT_TRUE(ready);
  // The second run accepts connections at the same path, so the stale file was replaced.
  EXPECT_TRUE(accepts_connections(socket.string()));
  EXPECT_EQ(runtime.stop().status, 0);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(socket)));
}

// With observability off, start-up still reaches readiness; the disabled line appears exactly once
// and the listening line not at all.
TEST(StartCommandTest, RunsWithoutObservabilityWhenItIsOff) {
  TempDir dir;
  RunningProgram runtime(
      runtime_run(dir.path(), runtime_environment(dir.path(), {{"QUELMO_OBSERVABILITY_ENABLED", "false"}})));
  bool ready = false;
  const auto started = read_until(runtime, "Runtime ready", ready);
  ASSERT_TRUE(ready) << runtime.stop().standard_error;
  const auto messages = messages_of(started);
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "Observability disabled (observability.enabled = false)"), 1);
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "Observability listening on /health /readyz /metrics"), 0);
  EXPECT_EQ(runtime.stop().status, 0);
}

TEST(StartCommandTest, ConfigurationAndObservabilityFailuresEndStartUp) {
  TempDir dir;
  // Passing a directory as --config makes reading the configuration fail with the operating
  // system's error.
  std::filesystem::create_directory(dir.path() / "config-dir");
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::string taken_port = std::to_string(taken.local_endpoint().port());

  // The observability host and port are joined as host:port and must parse as a socket address.
  // The error texts show that a host name such as localhost and an IPv6 address without brackets
  // both fail.
  const std::vector<FailedStart> cases = {
      {"ConfigIsADirectory", {}, {"--config", "config-dir", "start"}, "Error: Is a directory (os error 21)"},
      {"HostName",
       {{"QUELMO_OBSERVABILITY_HOST", "localhost"}, {"QUELMO_OBSERVABILITY_PORT", "9090"}},
       {"start"},
       "Error: invalid observability host:port 'localhost:9090' (host='localhost', port=9090): invalid socket address "
       "syntax"},
      {"Ipv6WithoutBrackets",
       {{"QUELMO_OBSERVABILITY_HOST", "::1"}, {"QUELMO_OBSERVABILITY_PORT", "9090"}},
       {"start"},
       "Error: invalid observability host:port '::1:9090' (host='::1', port=9090): invalid socket address syntax"},
      {"PortTaken", {{"QUELMO_OBSERVABILITY_PORT", taken_port}}, {"start"}, "Error: bind observability: Address already in use"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_failed_start(dir, c);
  }
}

// The whole of standard error must be the parse report, so nothing else may be logged before a bad
// config file ends the run.
TEST(StartCommandTest, ConfigurationErrorIsTheWholeReport) {
  TempDir dir;
  {
    std::ofstream bad(dir.path() / "bad.toml");
    bad << "websocket_port = \"abc\"\n";
  }
  const auto result =
      test_support::run_program(runtime_run(dir.path(), runtime_environment(dir.path()), {"--config", "bad.toml", "start"}));
  EXPECT_EQ(result.status, 1);
  // "websocket_port = " is 17 characters, so the value starts at column 18; the five carets cover
  // "abc" with its quotes.
  EXPECT_EQ(result.standard_error,
            "Error: TOML parse error at line 1, column 18\n"
            "  |\n"
            "1 | websocket_port = \"abc\"\n"
            "  |                  ^^^^^\n"
            "invalid type: string \"abc\", expected u16\n");
}

// A drain window of 0 skips draining entirely after the signal.
TEST(StartCommandTest, DrainVariableOfZeroStopsWithoutDraining) {
  TempDir dir;
  RunningProgram runtime(
      runtime_run(dir.path(), runtime_environment(dir.path(), {{"QUELMO_SHUTDOWN_DRAIN_SECS", "0"}})));
  bool ready = false;
  static_cast<void>(read_until(runtime, "Runtime ready", ready));
  ASSERT_TRUE(ready);
  ::kill(runtime.pid(), SIGINT);
  // wait() is used because the signal was already sent by hand, here SIGINT, which the log reports
  // as "CtrlC".
  const auto ended = runtime.wait();
  EXPECT_EQ(ended.status, 0);
  const auto records = records_of(test_support::lines_of(ended.standard_error));
  const auto messages = messages_of(records);
  EXPECT_TRUE(in_order(messages, {"Shutdown signal received",
                                  "Drain disabled (QUELMO_SHUTDOWN_DRAIN_SECS=0); shutting down immediately",
                                  "Shutting down..."}))
      << ended.standard_error;
  EXPECT_EQ(record_of(records, "Shutdown signal received").value("reason", ""), "CtrlC");
  // The drain line must be absent, not just out of order.
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "Draining in-flight workflows"), 0);
}

}  // namespace
}  // namespace quelmo
