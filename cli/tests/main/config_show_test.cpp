// `quelmo config show` and the loading of ".env" files, through the built program.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/lines.hpp"
#include "support/program_runner.hpp"
#include "support/temp_dir.hpp"

namespace quelmo {
namespace {

namespace fs = std::filesystem;
using test_support::lines_of;
using test_support::minimal_environment;
using test_support::ProgramResult;
using test_support::ProgramRun;
using test_support::run_program;

// Expected `config show` output with no configuration at all: 40 lines in the program's fixed
// order, each key padded so " = " starts at column 47. admin_api_key prints as "<unset>".
const std::string kPlainDefaults =
    "runtime.timeouts.router_request_ms             = 300000\n"
    "runtime.timeouts.sandbox_script_ms             = 60000\n"
    "runtime.timeouts.child_process_shutdown_ms     = 5000\n"
    "runtime.timeouts.cli_shutdown_drain_ms         = 5000\n"
    "runtime.dag.scheduler_idle_tick_ms             = 5\n"
    "sdk.heartbeat_check_ms                         = 5000\n"
    "runtime.telemetry.broadcast_capacity           = 1024\n"
    "anthropic.stream_channel_capacity              = 64\n"
    "anthropic.default_max_tokens                   = 4096\n"
    "anthropic.default_thinking_budget_tokens       = 1024\n"
    "auth.argon2.memory_kib                         = 19456\n"
    "auth.argon2.iterations                         = 2\n"
    "auth.argon2.parallelism                        = 1\n"
    "auth.verify_cache.capacity                     = 1024\n"
    "auth.verify_cache.ttl_secs                     = 60\n"
    "proto.max_message_bytes                        = 16777216\n"
    "runtime.outbound_bus.fallback_retry_backoff_ms = 500\n"
    "runtime.outbound_bus.default_list_page_size    = 100\n"
    "runtime.extensions.restart_backoff_jitter      = full\n"
    "runtime.socket_path                            = /tmp/quelmo.sock\n"
    "runtime.max_extensions                         = 100\n"
    "runtime.heartbeat_interval_ms                  = 60000\n"
    "runtime.heartbeat_miss_threshold               = 45\n"
    "runtime.dag.max_parallel_nodes                 = 100\n"
    "runtime.dag.default_node_timeout_ms            = 3600000\n"
    "runtime.dag.max_dag_timeout_ms                 = 7200000\n"
    "runtime.dag.max_nesting_depth                  = 100\n"
    "runtime.skills.max_activated                   = 20\n"
    "runtime.skills.max_skill_tokens                = 0\n"
    "runtime.budget.per_call_max_tokens             = 0\n"
    "runtime.budget.soft_limit_usd                  = 20\n"
    "runtime.budget.hard_limit_usd                  = 120\n"
    "runtime.telemetry.ring_buffer_size             = 20000\n"
    "webhook_ingress.max_body_bytes                 = 10000000\n"
    "webhook_ingress.max_sync_timeout_ms            = 300000\n"
    "websocket_host                                 = 127.0.0.1\n"
    "websocket_port                                 = 0\n"
    "auth.required                                  = false\n"
    "auth.inline_credentials_allowed                = true\n"
    "admin_api_key                                  = <unset>\n";

// The same 40 lines in --explain form. Each value is padded to 16 characters, the width of
// "/tmp/quelmo.sock", then followed by five spaces and its source, which is "built-in default" for
// every line. The tests derive their expected outputs from this string through row and with_lines.
const std::string kExplainedDefaults =
    "runtime.timeouts.router_request_ms             = 300000               (source: built-in default)\n"
    "runtime.timeouts.sandbox_script_ms             = 60000                (source: built-in default)\n"
    "runtime.timeouts.child_process_shutdown_ms     = 5000                 (source: built-in default)\n"
    "runtime.timeouts.cli_shutdown_drain_ms         = 5000                 (source: built-in default)\n"
    "runtime.dag.scheduler_idle_tick_ms             = 5                    (source: built-in default)\n"
    "sdk.heartbeat_check_ms                         = 5000                 (source: built-in default)\n"
    "runtime.telemetry.broadcast_capacity           = 1024                 (source: built-in default)\n"
    "anthropic.stream_channel_capacity              = 64                   (source: built-in default)\n"
    "anthropic.default_max_tokens                   = 4096                 (source: built-in default)\n"
    "anthropic.default_thinking_budget_tokens       = 1024                 (source: built-in default)\n"
    "auth.argon2.memory_kib                         = 19456                (source: built-in default)\n"
    "auth.argon2.iterations                         = 2                    (source: built-in default)\n"
    "auth.argon2.parallelism                        = 1                    (source: built-in default)\n"
    "auth.verify_cache.capacity                     = 1024                 (source: built-in default)\n"
    "auth.verify_cache.ttl_secs                     = 60                   (source: built-in default)\n"
    "proto.max_message_bytes                        = 16777216             (source: built-in default)\n"
    "runtime.outbound_bus.fallback_retry_backoff_ms = 500                  (source: built-in default)\n"
    "runtime.outbound_bus.default_list_page_size    = 100                  (source: built-in default)\n"
    "runtime.extensions.restart_backoff_jitter      = full                 (source: built-in default)\n"
    "runtime.socket_path                            = /tmp/quelmo.sock     (source: built-in default)\n"
    "runtime.max_extensions                         = 100                  (source: built-in default)\n"
    "runtime.heartbeat_interval_ms                  = 60000                (source: built-in default)\n"
    "runtime.heartbeat_miss_threshold               = 45                   (source: built-in default)\n"
    "runtime.dag.max_parallel_nodes                 = 100                  (source: built-in default)\n"
    "runtime.dag.default_node_timeout_ms            = 3600000              (source: built-in default)\n"
    "runtime.dag.max_dag_timeout_ms                 = 7200000              (source: built-in default)\n"
    "runtime.dag.max_nesting_depth                  = 100                  (source: built-in default)\n"
    "runtime.skills.max_activated                   = 20                   (source: built-in default)\n"
    "runtime.skills.max_skill_tokens                = 0                    (source: built-in default)\n"
    "runtime.budget.per_call_max_tokens             = 0                    (source: built-in default)\n"
    "runtime.budget.soft_limit_usd                  = 20                   (source: built-in default)\n"
    "runtime.budget.hard_limit_usd                  = 120                  (source: built-in default)\n"
    "runtime.telemetry.ring_buffer_size             = 20000                (source: built-in default)\n"
    "webhook_ingress.max_body_bytes                 = 10000000             (source: built-in default)\n"
    "webhook_ingress.max_sync_timeout_ms            = 300000               (source: built-in default)\n"
    "websocket_host                                 = 127.0.0.1            (source: built-in default)\n"
    "websocket_port                                 = 0                    (source: built-in default)\n"
    "auth.required                                  = false                (source: built-in default)\n"
    "auth.inline_credentials_allowed                = true                 (source: built-in default)\n"
    "admin_api_key                                  = <unset>              (source: built-in default)\n";

// Parent directories are created first, so a nested path such as "conf/other.toml" needs no
// separate directory entry.
void write_config_file(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  // The temporary stream is flushed and closed at the end of this statement, before any program
  // runs. Binary mode writes bytes such as a leading byte order mark or "\xff" unchanged.
  std::ofstream(path, std::ios::binary) << content;
}

// An explained line whose value is at most 16 characters long, the longest default value.
std::string row(const std::string& key, const std::string& value, const std::string& source) {
  // The key is padded to 46 characters, as in kExplainedDefaults. For example,
  // row("auth.required", "true", "x") gives "auth.required", 33 spaces, " = ", "true", 12 spaces,
  // then "     (source: x)".
  std::string line = key;
  line.resize(46, ' ');
  std::string padded = value;
  // A value longer than 16 characters keeps its full length, which would push its source further
  // right.
  padded.resize(std::max<std::size_t>(16, value.size()), ' ');
  return line + " = " + padded + "     (source: " + source + ")";
}

// `golden` with each line of `changed` in place of the line that has the same key.
std::string with_lines(const std::string& golden, const std::vector<std::string>& changed) {
  // A line's key is its text up to the first space; every golden key is followed by padding, so
  // this yields the whole key. Golden lines keep their order and count. A changed line whose key
  // is not in golden is never used.
  std::string text;
  for (const auto& line : lines_of(golden)) {
    // For a line without a space, find returns npos and substr takes the whole line.
    const std::string key = line.substr(0, line.find(' '));
    const auto replacement =
        std::find_if(changed.begin(), changed.end(), [&](const std::string& c) { return c.substr(0, c.find(' ')) == key; });
    // A newline follows every line, so the result ends with one just as the program's output does.
    text += (replacement == changed.end() ? line : *replacement) + "\n";
  }
  return text;
}

// Every occurrence is replaced. The search resumes after the inserted text, so a `to` that
// contains `from` is not replaced again. For example, "{dir}" becomes the tree's root path.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

using Files = std::vector<std::pair<std::string, std::string>>;
using Variables = std::map<std::string, std::string>;

// A fresh directory for one run of the program.
class Tree {
 public:
  // root_ is canonical, with links resolved, so a "{dir}" substitution matches the absolute path
  // the program prints. root_ uses dir_ in its initializer, which works because dir_ is declared
  // first and so is constructed first.
  Tree() : root_(fs::canonical(dir_.path())) {}

  [[nodiscard]] const fs::path& root() const { return root_; }

  // Runs the program with `args` in `working_directory` (relative to the tree) after writing
  // `files` into the tree (a path ending in "/" is a directory); the environment holds PATH and
  // `environment`.
  ProgramResult run(const Files& files, const Variables& environment, const std::vector<std::string>& args,
                    const std::string& working_directory = {}) const {
    // Files are written in the order listed. An entry ending in "/" only creates the directory,
    // and its content is ignored.
    for (const auto& [path, content] : files) {
      if (path.ends_with('/')) {
        fs::create_directories(root_ / path);
      } else {
        write_config_file(root_ / path, content);
      }
    }
    ProgramRun run;
    run.program = QUELMO_PROGRAM;
    run.args = args;
    // Per the comment above, the environment holds only PATH and the given variables. Entries of
    // `environment` are set on top and replace any of the same name.
    run.environment = minimal_environment();
    for (const auto& [name, value] : environment) run.environment[name] = value;
    // An empty working_directory means the root itself. It is created so that a nested one like
    // "a/b" exists even when no file is written there.
    run.working_directory = root_ / working_directory;
    fs::create_directories(run.working_directory);
    return run_program(run);
  }

 private:
  // Must stay declared before root_, whose initializer reads it.
  test_support::TempDir dir_;
  fs::path root_;
};

// Also checks the count of 40 lines, so a new setting means updating both kPlainDefaults and
// kExplainedDefaults.
TEST(ConfigShowTest, WithNothingEverySettingIsItsDefault) {
  const Tree tree;
  const auto plain = tree.run({}, {}, {"config", "show"});
  EXPECT_EQ(plain.status, 0);
  EXPECT_EQ(plain.standard_output, kPlainDefaults);
  EXPECT_EQ(lines_of(plain.standard_output).size(), 40U);

  const auto explained = tree.run({}, {}, {"config", "show", "--explain"});
  EXPECT_EQ(explained.status, 0);
  EXPECT_EQ(explained.standard_output, kExplainedDefaults);
}

// Each case runs in its own Tree and compares the whole explained output with the defaults, with
// that case's lines swapped in. An unexpected change to any other setting therefore fails too.
TEST(ConfigShowTest, TellsWhereEachValueComesFrom) {
  struct Case {
    std::string name;
    Files files;
    Variables environment;
    std::vector<std::string> args;
    // The explained lines that differ from the defaults; "{dir}" stands for the run's directory.
    std::vector<std::string> changed;
    std::string working_directory = {};
  };
  // Values equal to the defaults keep the source "built-in default": router_request_ms 300000 and
  // websocket_host are not among the changed lines. Section names differ from the printed
  // prefixes; for example, [event_bus] fallback_retry_backoff_ms is shown as
  // runtime.outbound_bus.fallback_retry_backoff_ms. 50.0 prints as 50.
  const std::string kToml =
      "websocket_host = \"127.0.0.1\"\n"
      "[timeouts]\nrouter_request_ms = 300000\nsandbox_script_ms = 1000\n"
      "[dag]\nmax_parallel_nodes = 7\n"
      "[budget]\nsoft_limit_usd = 0.25\nhard_limit_usd = 50.0\n"
      "[auth]\nrequired = true\n"
      "[extensions_policy]\nrestart_backoff_jitter = \"none\"\n"
      "[event_bus]\nfallback_retry_backoff_ms = 750\n";
  // A configuration file's source names it with the path as given on the command line;
  // "framework.toml" alone when no --config is used.
  const std::string kFile = "framework.toml at framework.toml";
  // A ".env" source shows an absolute path; "{dir}" is replaced by the tree's root in the loop
  // below.
  const std::string kEnvFile = ".env at {dir}/.env";
  // A shell variable beats the file: router_request_ms is 42, not the file's 1000. Jitter "NONE"
  // is printed lowercase. A blank variable leaves the file's 900 in place. An unparsable variable
  // keeps the default value but is still named as the source. When the shell and ".env" differ the
  // shell wins; when they agree the ".env" is named. QUELMO_HOST and PORT change values while the
  // source stays "built-in default". An administrator key of only white space counts as unset.
  const std::vector<Case> cases = {
      {"ConfigurationFile",
       {{"framework.toml", kToml}},
       {},
       {},
       {row("runtime.timeouts.sandbox_script_ms", "1000", kFile), row("runtime.dag.max_parallel_nodes", "7", kFile),
        row("runtime.budget.soft_limit_usd", "0.25", kFile), row("runtime.budget.hard_limit_usd", "50", kFile),
        row("auth.required", "true", kFile), row("runtime.extensions.restart_backoff_jitter", "none", kFile),
        row("runtime.outbound_bus.fallback_retry_backoff_ms", "750", kFile)}},
      {"ConfigurationFileNamedOnTheCommandLine",
       {{"framework.toml", kToml}, {"conf/other.toml", "[dag]\nmax_parallel_nodes = 9\n"}},
       {},
       {"--config", "conf/other.toml"},
       {row("runtime.dag.max_parallel_nodes", "9", "framework.toml at conf/other.toml")}},
      {"ShellVariables",
       {{"framework.toml", "[timeouts]\nrouter_request_ms = 1000\n"}},
       {{"QUELMO_ROUTER_REQUEST_TIMEOUT_MS", "42"},
        {"QUELMO_SOCKET_PATH", "/srv/quelmo.sock"},
        {"QUELMO_BUDGET_HARD_USD", "7.5"},
        {"QUELMO_WEBSOCKET_PORT", "8080"},
        {"QUELMO_RESTART_BACKOFF_JITTER", "NONE"}},
       {},
       {row("runtime.timeouts.router_request_ms", "42", "env var QUELMO_ROUTER_REQUEST_TIMEOUT_MS"),
        row("runtime.socket_path", "/srv/quelmo.sock", "env var QUELMO_SOCKET_PATH"),
        row("runtime.budget.hard_limit_usd", "7.5", "env var QUELMO_BUDGET_HARD_USD"),
        row("websocket_port", "8080", "env var QUELMO_WEBSOCKET_PORT"),
        row("runtime.extensions.restart_backoff_jitter", "none", "env var QUELMO_RESTART_BACKOFF_JITTER")}},
      {"BlankAndUnparsableVariables",
       {{"framework.toml", "[sdk]\nheartbeat_check_ms = 900\n"}},
       {{"QUELMO_SDK_HEARTBEAT_CHECK_MS", "   "},
        {"QUELMO_PROTO_MAX_MESSAGE_BYTES", "lots"},
        {"QUELMO_AUTH_REQUIRED", "maybe"}},
       {},
       {row("sdk.heartbeat_check_ms", "900", kFile),
        row("proto.max_message_bytes", "16777216", "env var QUELMO_PROTO_MAX_MESSAGE_BYTES"),
        row("auth.required", "false", "env var QUELMO_AUTH_REQUIRED")}},
      {"EnvFileOnly",
       {{".env", "QUELMO_DAG_SCHEDULER_IDLE_TICK_MS=9\nQUELMO_ADMIN_API_KEY=quelmo_secret\n"}},
       {},
       {},
       {row("runtime.dag.scheduler_idle_tick_ms", "9", kEnvFile), row("admin_api_key", "<redacted, set>", kEnvFile)}},
      {"EnvFileFoundUpward",
       {{".env", "QUELMO_DAG_SCHEDULER_IDLE_TICK_MS=9\n"}},
       {},
       {},
       {row("runtime.dag.scheduler_idle_tick_ms", "9", kEnvFile)},
       "a/b"},
      {"ShellAndEnvFileDiffer",
       {{".env", "QUELMO_AUTH_REQUIRED=true\n"}},
       {{"QUELMO_AUTH_REQUIRED", "false"}},
       {},
       {row("auth.required", "false", "env var QUELMO_AUTH_REQUIRED")}},
      {"ShellAndEnvFileAgree",
       {{".env", "QUELMO_AUTH_REQUIRED=true\n"}},
       {{"QUELMO_AUTH_REQUIRED", "true"}},
       {},
       {row("auth.required", "true", kEnvFile)}},
      {"OtherVariablesOfTheSameSetting",
       {},
       {{"QUELMO_HOST", "0.0.0.0"}, {"PORT", "8080"}},
       {},
       {row("websocket_host", "0.0.0.0", "built-in default"), row("websocket_port", "8080", "built-in default")}},
      {"AdministratorKeyWhiteSpace", {}, {{"QUELMO_ADMIN_API_KEY", " \t "}}, {}, {}},
      {"AdministratorKeyInTheShell",
       {},
       {{"QUELMO_ADMIN_API_KEY", "quelmo_secret"}},
       {},
       {row("admin_api_key", "<redacted, set>", "env var QUELMO_ADMIN_API_KEY")}},
      {"ByteOrderMarkInTheEnvFile",
       {{".env", "\xEF\xBB\xBF" "QUELMO_DAG_SCHEDULER_IDLE_TICK_MS=9\n"}},
       {},
       {},
       {row("runtime.dag.scheduler_idle_tick_ms", "9", kEnvFile)}},
      {"EnvFileNamedOnTheCommandLine",
       {{".env", "QUELMO_SDK_HEARTBEAT_CHECK_MS=1\n"}, {"conf/app.env", "QUELMO_DAG_SCHEDULER_IDLE_TICK_MS=9\n"}},
       {},
       {"--env-file", "conf/app.env"},
       {row("runtime.dag.scheduler_idle_tick_ms", "9", ".env at {dir}/conf/app.env")}},
      {"MissingEnvFileNamedOnTheCommandLine",
       {{".env", "QUELMO_DAG_SCHEDULER_IDLE_TICK_MS=9\n"}},
       {},
       {"--env-file", "missing.env"},
       {}},
      // Loading stops at the malformed line; what follows it is in the file but not in effect.
      {"MalformedEnvFileLine",
       {{".env", "QUELMO_DAG_SCHEDULER_IDLE_TICK_MS=9\nBROKEN LINE\nQUELMO_SDK_HEARTBEAT_CHECK_MS=1\n"}},
       {},
       {},
       {row("runtime.dag.scheduler_idle_tick_ms", "9", kEnvFile)}},
  };
  // Env-file cases: a ".env" is found from a subdirectory ("a/b"), and a leading byte order mark
  // does not hide the first variable. A named --env-file replaces the default ".env" rather than
  // adding to it: its heartbeat of 1 is not applied. A named file that is missing loads nothing,
  // not even the default ".env".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Tree tree;
    std::vector<std::string> args = c.args;
    // The case's global options, such as --config or --env-file, stay in front of the subcommand.
    args.insert(args.end(), {"config", "show", "--explain"});
    const auto result = tree.run(c.files, c.environment, args, c.working_directory);
    EXPECT_EQ(result.status, 0);
    std::vector<std::string> changed;
    // Substituted only now because each Tree has a different root.
    for (const auto& line : c.changed) changed.push_back(replaced(line, "{dir}", tree.root().string()));
    EXPECT_EQ(result.standard_output, with_lines(kExplainedDefaults, changed));
    // "secret" appears only inside administrator key values, so its absence from both streams
    // shows the key is printed only as "<redacted, set>".
    EXPECT_EQ(result.standard_output.find("secret"), std::string::npos);
    EXPECT_EQ(result.standard_error.find("secret"), std::string::npos);
  }
}

// A 40-character socket path, longer than any default, widens the value column on every line.
// Plain lines keep " = " at the same offset. In explained lines, "(source: " moves so that it sits
// five spaces after the longest value. The column width therefore follows the longest value shown,
// rather than a fixed 16.
TEST(ConfigShowTest, AlignsTheValuesAndSourcesOfEveryLine) {
  const Tree tree;
  // 40 characters, longer than every other value.
  const std::string socket = "/var/run/quelmo/instances/main/rt.socket";
  // Guard: the offsets checked below follow from this exact length.
  ASSERT_EQ(socket.size(), 40U);
  const Variables environment = {{"QUELMO_SOCKET_PATH", socket}};
  const auto plain = tree.run({}, environment, {"config", "show"});
  const auto explained = tree.run({}, environment, {"config", "show", "--explain"});
  const auto plain_lines = lines_of(plain.standard_output);
  const auto explained_lines = lines_of(explained.standard_output);
  ASSERT_EQ(plain_lines.size(), 40U);
  ASSERT_EQ(explained_lines.size(), 40U);
  for (std::size_t i = 0; i < 40; ++i) {
    SCOPED_TRACE(explained_lines[i]);
    // Column 47 and, five spaces after the longest value, column 95 (counted from 1).
    EXPECT_EQ(plain_lines[i].find(" = "), 46U);
    EXPECT_EQ(explained_lines[i].find(" = "), 46U);
    // 46 + 3 + 40 + 5 = 94, as a zero-based index.
    EXPECT_EQ(explained_lines[i].find("(source: "), 94U);
    // The five characters before "(source: " are spaces, even on the line holding the longest
    // value.
    EXPECT_EQ(explained_lines[i].substr(89, 5), "     ");
  }
  // Index 19 is runtime.socket_path in the fixed order of the settings.
  EXPECT_EQ(explained_lines[19], "runtime.socket_path                            = " + socket +
                                     "     (source: env var QUELMO_SOCKET_PATH)");
  // Index 37 is auth.required. "false" plus 35 spaces fills the 40-character value column.
  EXPECT_EQ(explained_lines[37], "auth.required                                  = false" + std::string(35, ' ') +
                                     "     (source: built-in default)");
}

// A configuration that cannot be loaded fails the whole command with status 1 and empty standard
// output, even with --explain. A TOML type mismatch reports the line, a caret under the value and
// the expected type. A file that is not UTF-8, or a path that is a directory, reports the read
// error.
TEST(ConfigShowTest, ARejectedConfigurationPrintsNothing) {
  struct Case {
    std::string name;
    Files files;
    std::vector<std::string> args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"NotToml",
       {{"framework.toml", "websocket_port = \"abc\"\n"}},
       {},
       "Error: TOML parse error at line 1, column 18\n"
       "  |\n"
       "1 | websocket_port = \"abc\"\n"
       "  |                  ^^^^^\n"
       "invalid type: string \"abc\", expected u16\n"},
      {"NotUtf8", {{"conf/q.toml", "\xff"}}, {"--config", "conf/q.toml"}, "Error: stream did not contain valid UTF-8\n"},
      {"Directory", {{"conf/", ""}}, {"--config", "conf"}, "Error: Is a directory (os error 21)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh tree per case, so no case sees files left by another.
    const Tree tree;
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"config", "show", "--explain"});
    const auto result = tree.run(c.files, {}, args);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.standard_output, "");
    EXPECT_EQ(result.standard_error, c.error);
  }
}

// `text` without its digits: log lines of one format, apart from their times.
std::string without_digits(std::string text) {
  // Removing every digit lets two runs' log output be compared even though their times differ. A
  // line written in a different log format would still differ.
  std::erase_if(text, [](char c) { return c >= '0' && c <= '9'; });
  return text;
}

// Both runs read ".env" and apply its router timeout of 1234, and both log "Loaded .env file". The
// second file also sets QUELMO_LOG_FORMAT=pretty, yet both runs' standard error is the same once
// digits are removed. So the log format is not taken from that variable in ".env".
TEST(EnvFileLoadingTest, TheLogFormatIsNotTakenFromTheEnvFileButConfigurationVariablesAre) {
  const Tree tree;
  const auto without_format = tree.run({{".env", "QUELMO_ROUTER_REQUEST_TIMEOUT_MS=1234\n"}}, {}, {"config", "show"});
  const auto with_format = tree.run({{".env", "QUELMO_LOG_FORMAT=pretty\nQUELMO_ROUTER_REQUEST_TIMEOUT_MS=1234\n"}}, {},
                                    {"config", "show"});
  // Pointers let the same checks run over both results without copying them.
  for (const auto* result : {&without_format, &with_format}) {
    EXPECT_EQ(result->status, 0);
    EXPECT_EQ(lines_of(result->standard_output).at(0), "runtime.timeouts.router_request_ms             = 1234");
    EXPECT_NE(result->standard_error.find("Loaded .env file"), std::string::npos) << result->standard_error;
  }
  EXPECT_EQ(without_digits(with_format.standard_error), without_digits(without_format.standard_error));
}

// The second line holds an unquoted space in its value, so loading stops there. The first line's
// 1234 is still in effect, the administrator key stays "<unset>", and the command succeeds. The
// logged parse error shows the value masked as "***".
TEST(EnvFileLoadingTest, AMalformedLineIsLoggedMaskedAndTheCommandRuns) {
  const Tree tree;
  const auto result =
      tree.run({{".env", "QUELMO_ROUTER_REQUEST_TIMEOUT_MS=1234\nQUELMO_ADMIN_API_KEY=sk live-secret\n"}}, {},
               {"config", "show"});
  EXPECT_EQ(result.status, 0);
  // Only the router timeout line differs from the defaults; admin_api_key still prints "<unset>".
  EXPECT_EQ(result.standard_output,
            with_lines(kPlainDefaults, {"runtime.timeouts.router_request_ms             = 1234"}));
  EXPECT_NE(result.standard_error.find("Failed to load .env file; relying on process environment"), std::string::npos)
      << result.standard_error;
  EXPECT_NE(result.standard_error.find("Error parsing line: 'QUELMO_ADMIN_API_KEY=***', error at line index: 24"),
            std::string::npos)
      << result.standard_error;
  // No part of the key's value reaches standard error, not even inside the parse error message.
  EXPECT_EQ(result.standard_error.find("secret"), std::string::npos);
}

}  // namespace
}  // namespace quelmo
