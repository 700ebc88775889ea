/*
 * Tests RuntimeConfig end to end. from_toml and from_file read TOML into a record, defaults fill
 * unset keys, and undefined keys are skipped with a debug log line. A refused document produces a
 * report that points at the offending value. Defaults are checked by encoding the record to JSON
 * and comparing it with kDefaults, and errors are checked through helpers that compare full
 * reports or just reasons. The file fixture writes documents into a per-test scratch directory and
 * shows that file values sit between the built-in defaults and the environment overrides.
 */
#include "agent_runtime/config/runtime_config.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_proto/encoding/codec.hpp"
#include "agent_proto/json/exact_equal.hpp"
#include "agent_proto/json/text_reader.hpp"
#include "agent_proto/json/text_writer.hpp"
#include "support/config_reading.hpp"
#include "support/log_capture.hpp"

namespace agent_runtime::config {
namespace {

using test_support::config_failure;
using test_support::read_config;

// Every default of the configuration, written out key by key.
constexpr std::string_view kDefaults = R"({
  "socket_path": "/tmp/quelmo.sock",
  "websocket_port": 0,
  "websocket_enabled": false,
  "websocket_host": "127.0.0.1",
  "max_extensions": 100,
  "heartbeat_interval_ms": 60000,
  "heartbeat_miss_threshold": 45,
  "budget": {"soft_limit_usd": 20.0, "hard_limit_usd": 120.0, "per_call_max_tokens": 0,
             "worker_limits_usd": {}, "dag_limits_usd": {}, "storage": "memory"},
  "dag": {"max_parallel_nodes": 100, "default_node_timeout_ms": 3600000, "max_dag_timeout_ms": 7200000,
          "max_nesting_depth": 100, "scheduler_idle_tick_ms": 5},
  "skills": {"directories": ["~/.config/quelmo/skills"], "auto_activate": true, "max_activated": 20,
             "max_skill_tokens": 0},
  "session": {"storage": "file", "directory": "~/.config/quelmo/sessions"},
  "permissions": {"storage": "memory"},
  "audit": {"storage": "memory", "retention_days": 30, "summary_max_bytes": 4096, "in_memory_capacity": 4096},
  "telemetry": {"ring_buffer_size": 20000, "broadcast_capacity": 1024},
  "observability": {"enabled": true, "host": "127.0.0.1", "port": 9090},
  "tls": {"enabled": false, "cert_path": "", "key_path": ""},
  "providers": {},
  "models": {},
  "extensions": [],
  "orchestrators": {},
  "multi_tenant": false,
  "webhook_ingress": {"host": "127.0.0.1", "port": 9100, "max_body_bytes": 10000000, "max_sync_timeout_ms": 300000,
                      "allow_worker_list": true, "in_memory_dedupe_capacity": 10000},
  "webhook": {"storage": "memory"},
  "event_bus": {"storage": "memory", "in_memory_capacity": 10000, "dedupe_ttl_hours": 24, "delivery_max_attempts": 3,
                "delivery_backoff_ms": [100, 500, 2000], "retention_days": 30, "fallback_retry_backoff_ms": 500,
                "default_list_page_size": 100},
  "auth": {"required": false, "verify_cache_capacity": 1024, "verify_cache_ttl_secs": 60,
           "argon2": {"memory_kib": 19456, "iterations": 2, "parallelism": 1}, "inline_credentials_allowed": true},
  "compaction": {"auto_trigger_threshold_tokens": 0},
  "schedule": {"storage": "memory", "catch_up_max_fires_per_schedule": 1000, "tick_interval_ms": 250, "declared": {}},
  "sandbox": {"mode": "enforce", "backend": "auto", "default_allow_fs_read": [], "default_allow_fs_write": [],
              "default_allow_net": [], "default_allow_exec": [], "default_allow_env": [], "extensions": {},
              "teams": {}, "workers": {}, "tools": {}, "skills": {}, "principal_scopes": {}},
  "timeouts": {"router_request_ms": 300000, "sandbox_script_ms": 60000, "child_process_shutdown_ms": 5000,
               "cli_shutdown_drain_ms": 5000},
  "sdk": {"heartbeat_check_ms": 5000},
  "anthropic": {"stream_channel_capacity": 64, "default_max_tokens": 4096, "default_thinking_budget_tokens": 1024},
  "extensions_policy": {"restart_backoff_jitter": "full"},
  "proto": {"max_message_bytes": 16777216},
  "storage": {"startup_conformance_gate": true},
  "conversation": {"silent_for_evaluation": "ticker", "silent_for_check_interval_ms": 1000},
  "durability": {"enabled": false, "auto_resume_on_start": "explicit", "retention_days": 30,
                 "max_snapshot_bytes": 1048576, "auto_resume_wait_ms": 300000}
})";

// Encodes the record with the JSON codec and compares it with kDefaults, printing the encoded form
// on a mismatch. The ASSERT returns only from this helper, so if kDefaults fails to parse the test
// is marked failed but the caller goes on.
void expect_defaults(const RuntimeConfig& config) {
  auto expected = agent_proto::json::parse(kDefaults);
  ASSERT_TRUE(expected.has_value()) << expected.error().text();
  const agent_proto::Json written = agent_proto::encoding::to_json(config);
  EXPECT_TRUE(agent_proto::json::exact_equal(written, *expected)) << agent_proto::json::dump(written);
}

TEST(RuntimeConfigTest, DefaultRecordHoldsEveryBuiltInValue) { expect_defaults(RuntimeConfig{}); }

TEST(RuntimeConfigTest, EmptyOrCommentOnlyDocumentGivesTheDefaults) {
  // Both the empty string and a document of only comments and blank lines must give the defaults,
  // checked through the JSON form and through operator== so that the two comparisons agree.
  for (std::string_view text : {"", "# only a comment\n\n   # and another\n"}) {
    SCOPED_TRACE(text);
    const RuntimeConfig config = read_config(text);
    expect_defaults(config);
    EXPECT_EQ(config, RuntimeConfig{});
  }
}

TEST(RuntimeConfigTest, EmptySectionsGiveTheSameRecordsAsAbsentOnes) {
  // Every section header appears with no keys, including the nested auth.argon2 and
  // schedule.declared tables, and none of them may change a default.
  const RuntimeConfig config = read_config(R"(
[budget]
[dag]
[skills]
[session]
[permissions]
[audit]
[telemetry]
[observability]
[tls]
[providers]
[models]
[orchestrators]
[webhook_ingress]
[webhook]
[event_bus]
[auth]
[auth.argon2]
[compaction]
[schedule]
[schedule.declared]
[sandbox]
[timeouts]
[sdk]
[anthropic]
[extensions_policy]
[proto]
[storage]
[conversation]
[durability]
)");
  EXPECT_EQ(config, RuntimeConfig{});
}

TEST(RuntimeConfigTest, KeysTheConfigurationDoesNotDefineAreSkippedEverywhere) {
  // Key names are case-sensitive, so Socket_Path is unknown and socket_path stays at its default.
  // Unknown keys are skipped whatever their value type, even inside known sections, and their
  // siblings are kept: the provider entry exists with defaults and the extension keeps only its
  // name.
  const RuntimeConfig config = read_config(R"(
Socket_Path = "/elsewhere"
unknown_scalar = 1979-05-27
unknown_array = [1, "two", { three = 3 }]
[unknown_section.deep]
whatever = true
[dag]
max_parallel = 4
nested = { table = [1, 2] }
[auth.argon2]
memory = 1
[providers.openai]
api_keys = "typo"
[[extensions]]
name = "worker"
max_restart = 1
)");
  RuntimeConfig expected;
  expected.providers["openai"] = ProviderEntry{};
  ExtensionEntry worker;
  worker.name = "worker";
  expected.extensions.push_back(worker);
  EXPECT_EQ(config, expected);
}

TEST(RuntimeConfigTest, ListsSkippedKeysAtDebugLevel) {
  // Every captured line must be this one debug message, giving exactly one line per skipped key in
  // document order. Each line names the key by its full dotted path, and a model name containing
  // dots keeps its quotes.
  const agent_proto::test_support::LogCapture log;
  const RuntimeConfig config = read_config("websocket_prot = 1\n[dag]\nmax_parallel = 4\n[models.\"gpt-4.1\"]\nprice = 1\n");
  std::vector<std::string> skipped;
  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.level, agent_log::Level::debug);
    EXPECT_EQ(line.target, "agent_runtime::config");
    EXPECT_EQ(line.message, "configuration key is not defined; skipped");
    skipped.push_back(line.fields.at("key"));
  }
  EXPECT_EQ(skipped, (std::vector<std::string>{"websocket_prot", "dag.max_parallel", "models.\"gpt-4.1\".price"}));
  EXPECT_EQ(config.dag, DagConfig{});
}

TEST(RuntimeConfigTest, ReadsScalarKeysAndSectionsInEveryForm) {
  // Exercises the limits and each way of giving a section. 65535 is the top of u16,
  // 9223372036854775807 is the largest TOML integer, 4294967295 is the top of u32, and 0 is a
  // valid interval. dag is an inline table, timeouts a dotted key, tls a positional array with a
  // surplus fourth element, conversation an empty array that leaves the defaults, and
  // observability a header.
  const RuntimeConfig config = read_config(R"(
socket_path = "/run/q.sock"
websocket_port = 65535
websocket_enabled = true
websocket_host = "0.0.0.0"
max_extensions = 9223372036854775807
heartbeat_interval_ms = 0
heartbeat_miss_threshold = 4294967295
multi_tenant = true
dag = { max_parallel_nodes = 8 }
timeouts.router_request_ms = 1000
tls = [true, "cert.pem", "key.pem", "surplus"]
conversation = []

[observability]
port = 9191
)");
  EXPECT_EQ(config.socket_path, "/run/q.sock");
  EXPECT_EQ(config.websocket_port, 65535);
  EXPECT_TRUE(config.websocket_enabled);
  EXPECT_EQ(config.websocket_host, "0.0.0.0");
  EXPECT_EQ(config.max_extensions, 9223372036854775807ULL);
  EXPECT_EQ(config.heartbeat_interval_ms, 0U);
  EXPECT_EQ(config.heartbeat_miss_threshold, 4294967295U);
  EXPECT_TRUE(config.multi_tenant);
  EXPECT_EQ(config.dag.max_parallel_nodes, 8U);
  EXPECT_EQ(config.dag.default_node_timeout_ms, 3600000U);
  EXPECT_EQ(config.timeouts.router_request_ms, 1000U);
  EXPECT_EQ(config.timeouts.sandbox_script_ms, 60000U);
  // TlsConfig holds enabled, cert_path and key_path in that order, which is the order the
  // positional array fills.
  EXPECT_EQ(config.tls, (TlsConfig{true, "cert.pem", "key.pem"}));
  EXPECT_EQ(config.conversation, ConversationConfig{});
  EXPECT_EQ(config.observability, (ObservabilityConfig{true, "127.0.0.1", 9191}));
}

// Each report gives a 1-based line and column, then a gutter as wide as the line number, the
// source line, carets under the offending span, and the reason.
TEST(RuntimeConfigTest, ErrorReportLocatesTheOffendingValue) {
  test_support::expect_refused({
      {"StringForPort", R"(websocket_port = "abc")",
       "TOML parse error at line 1, column 18\n"
       "  |\n"
       "1 | websocket_port = \"abc\"\n"
       "  |                  ^^^^^\n"
       "invalid type: string \"abc\", expected u16"},
      {"PortOutOfRange", "socket_path = \"/tmp/x.sock\"\nwebsocket_port = 65536",
       "TOML parse error at line 2, column 18\n"
       "  |\n"
       "2 | websocket_port = 65536\n"
       "  |                  ^^^^^\n"
       "invalid value: integer `65536`, expected u16"},
      {"NegativePort", "websocket_port = -1",
       "TOML parse error at line 1, column 18\n"
       "  |\n"
       "1 | websocket_port = -1\n"
       "  |                  ^^\n"
       "invalid value: integer `-1`, expected u16"},
      {"FloatForPort", "websocket_port = 8.0",
       "TOML parse error at line 1, column 18\n"
       "  |\n"
       "1 | websocket_port = 8.0\n"
       "  |                  ^^^\n"
       "invalid type: floating point `8.0`, expected u16"},
      {"StringForBoolean", "websocket_enabled = \"true\"",
       "TOML parse error at line 1, column 21\n"
       "  |\n"
       "1 | websocket_enabled = \"true\"\n"
       "  |                     ^^^^^^\n"
       "invalid type: string \"true\", expected a boolean"},
      {"NumberForSection", "budget = 5",
       "TOML parse error at line 1, column 10\n"
       "  |\n"
       "1 | budget = 5\n"
       "  |          ^\n"
       "invalid type: integer `5`, expected struct BudgetConfig"},
      {"DateForSection", "dag = 1979-05-27",
       "TOML parse error at line 1, column 7\n"
       "  |\n"
       "1 | dag = 1979-05-27\n"
       "  |       ^^^^^^^^^^\n"
       "invalid type: date, expected struct DagConfig"},
      {"ExtensionsAsTable", "[extensions]\nname = \"x\"",
       "TOML parse error at line 1, column 1\n"
       "  |\n"
       "1 | [extensions]\n"
       "  | ^^^^^^^^^^^^\n"
       "invalid type: map, expected a sequence"},
      {"SecondExtensionWithoutName", "[[extensions]]\nname = \"a\"\n\n[[extensions]]\nlanguage = \"python\"\n",
       "TOML parse error at line 4, column 1\n"
       "  |\n"
       "4 | [[extensions]]\n"
       "  | ^^^^^^^^^^^^^^\n"
       "missing field `name`"},
      {"WrongKindInsideSection", "[dag]\nmax_parallel_nodes = \"eight\"\n",
       "TOML parse error at line 2, column 22\n"
       "  |\n"
       "2 | max_parallel_nodes = \"eight\"\n"
       "  |                      ^^^^^^^\n"
       "invalid type: string \"eight\", expected u32"},
      {"UnknownVariant", "[conversation]\nsilent_for_evaluation = \"Ticker\"\n",
       "TOML parse error at line 2, column 25\n"
       "  |\n"
       "2 | silent_for_evaluation = \"Ticker\"\n"
       "  |                         ^^^^^^^^\n"
       "unknown variant `Ticker`, expected `ticker` or `poll`"},
      {"ColumnsCountCharacters", "tls = { cert_path = \"\xC3\xA9\", enabled = \"x\" }",
       "TOML parse error at line 1, column 36\n"
       "  |\n"
       "1 | tls = { cert_path = \"\xC3\xA9\", enabled = \"x\" }\n"
       "  |                                    ^^^\n"
       "invalid type: string \"x\", expected a boolean"},
      {"LineNumberWidensTheGutter", "\n\n\n\n\n\n\n\n\n[dag]\nmax_nesting_depth = true",
       "TOML parse error at line 11, column 21\n"
       "   |\n"
       "11 | max_nesting_depth = true\n"
       "   |                     ^^^^\n"
       "invalid type: boolean `true`, expected u32"},
      {"SecretOnTheShownLine", "[providers]\nopenai = { api_key = \"sk-live-1\", base_url = 5 }\n",
       "TOML parse error at line 2, column 46\n"
       "  |\n"
       "2 | openai = { api_key = \"*********\", base_url = 5 }\n"
       "  |                                              ^\n"
       "invalid type: integer `5`, expected a string"},
      {"KeyGivenTwice", "websocket_port = 1\nwebsocket_port = 2\n",
       "TOML parse error at line 2, column 1\n"
       "  |\n"
       "2 | websocket_port = 2\n"
       "  | ^^^^^^^^^^^^^^\n"
       "duplicate key `websocket_port`"},
      {"HeaderGivenTwice", "[dag]\n[dag]\n",
       "TOML parse error at line 2, column 2\n"
       "  |\n"
       "2 | [dag]\n"
       "  |  ^^^\n"
       "duplicate key `dag`"},
      {"QuotedKeyGivenTwiceInline", "[models]\nx = { \"a.b\" = 1, \"a.b\" = 2 }\n",
       "TOML parse error at line 2, column 18\n"
       "  |\n"
       "2 | x = { \"a.b\" = 1, \"a.b\" = 2 }\n"
       "  |                  ^^^^^\n"
       "duplicate key `a.b`"},
  });
}

TEST(RuntimeConfigTest, SyntaxErrorsKeepTheParsersWords) {
  // A syntax error keeps the parser's own wording. At end of input the caret sits one column past
  // the last character: the text is 17 characters long, so the caret is at column 18.
  const std::string report = config_failure("websocket_port = ");
  EXPECT_EQ(report,
            "TOML parse error at line 1, column 18\n"
            "  |\n"
            "1 | websocket_port = \n"
            "  |                  ^\n"
            "Error while parsing key-value pair: encountered end-of-file");
}

TEST(RuntimeConfigTest, ReportsTheFirstFaultInDocumentOrder) {
  // Only the first fault is reported, in document order. Within a section the earlier key wins,
  // and top-level keys and earlier sections win over later sections.
  test_support::expect_reasons({
      {"WithinSection", "[tls]\nkey_path = 1\nenabled = \"yes\"\n", "invalid type: integer `1`, expected a string"},
      {"AcrossTopLevelKeys", "websocket_port = \"x\"\n[audit]\nretention_days = -1\n",
       "invalid type: string \"x\", expected u16"},
      {"AcrossSections", "[tls]\nenabled = 1\n[audit]\nretention_days = -1\n",
       "invalid type: integer `1`, expected a boolean"},
  });
}

TEST(RuntimeConfigTest, NoPartOfAFailedDocumentIsKept) {
  // A failed read yields only the error and no record. Its key_path names the dotted field, and
  // its span gives the 1-based line of the value, 3 here.
  auto read = RuntimeConfig::from_toml("socket_path = \"/kept?\"\n[dag]\nmax_parallel_nodes = -1\n");
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().key_path(), "dag.max_parallel_nodes");
  ASSERT_TRUE(read.error().span().has_value());
  EXPECT_EQ(read.error().span()->line, 3U);
}

TEST(RuntimeConfigTest, DebugFormRedactsSecrets) {
  const RuntimeConfig config = read_config(R"(
[providers.openai]
api_key = "sk-file-secret"
[orchestrators.planner]
api_key = "sk-planner-secret"
)");
  std::ostringstream out;
  // operator<< writes a JSON form in which each api_key reads [REDACTED], while the record itself
  // still holds the real key, so redaction applies only to the printed form.
  out << config;
  EXPECT_EQ(out.str().find("secret"), std::string::npos) << out.str();
  EXPECT_NE(out.str().find(R"("api_key":"[REDACTED]")"), std::string::npos) << out.str();
  EXPECT_EQ(config.providers.at("openai").api_key, "sk-file-secret");
}

TEST(RuntimeConfigTest, ErrorReportHidesAKeyWrittenWithoutQuotes) {
  // An unquoted value is a syntax error, and the report still masks it on the shown line, one
  // asterisk per character, both under a section header and inside an inline table.
  const std::vector<std::string_view> documents = {
      "[providers.openai]\napi_key = sk-live-secret\n",
      "[orchestrators]\nplanner = { api_key = sk-live-secret, model = \"m\" }\n",
  };
  for (std::string_view text : documents) {
    SCOPED_TRACE(text);
    const std::string report = config_failure(text);
    EXPECT_EQ(report.find("secret"), std::string::npos) << report;
    EXPECT_NE(report.find("api_key = **************"), std::string::npos) << report;
  }
}

// A scratch directory of its own, removed afterwards.
class RuntimeConfigFileTest : public ::testing::Test {
 protected:
  // The name combines the process id and the test name, so concurrent test processes and separate
  // tests do not share a directory.
  void SetUp() override {
    dir_ = std::filesystem::path(::testing::TempDir()) /
           ("runtime_config_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Writes in binary mode so the bytes land unchanged. The stream is a temporary that closes at
  // the end of the statement, so the file is complete before the path is returned.
  std::filesystem::path write(std::string_view name, std::string_view content) {
    const auto path = dir_ / name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  std::filesystem::path dir_;
};

TEST_F(RuntimeConfigFileTest, MissingFileGivesDefaultsWithEnvironment) {
  const Environment env{{"QUELMO_SOCKET_PATH", "/run/env.sock"}};
  // A path that does not exist and a path that runs through a regular file both count as a missing
  // file, giving the defaults with the environment applied on top.
  for (const auto& path : {dir_ / "framework.toml", write("plain", "") / "below-a-file.toml"}) {
    SCOPED_TRACE(path.string());
    auto config = RuntimeConfig::from_file(path, env);
    ASSERT_TRUE(config.has_value()) << config.error().message();
    RuntimeConfig expected;
    expected.socket_path = "/run/env.sock";
    EXPECT_EQ(*config, expected);
  }
}

TEST_F(RuntimeConfigFileTest, FileValuesLieBetweenDefaultsAndEnvironment) {
  const auto path = write("framework.toml", "socket_path = \"/run/file.sock\"\nwebsocket_host = \"10.0.0.1\"\n");
  // Precedence runs defaults, then file, then environment. The file's socket_path survives, its
  // websocket_host is replaced by the environment value, and untouched sections keep their
  // defaults.
  auto config = RuntimeConfig::from_file(path, Environment{{"QUELMO_WEBSOCKET_HOST", "10.0.0.2"}});
  ASSERT_TRUE(config.has_value()) << config.error().message();
  EXPECT_EQ(config->socket_path, "/run/file.sock");
  EXPECT_EQ(config->websocket_host, "10.0.0.2");
  EXPECT_EQ(config->dag, DagConfig{});
}

TEST_F(RuntimeConfigFileTest, EmptyFileEqualsMissingFile) {
  // The environment value yes is read as true for multi_tenant, and an empty file must give the
  // same record as a missing one.
  const Environment env{{"QUELMO_MULTI_TENANT", "yes"}};
  auto empty = RuntimeConfig::from_file(write("empty.toml", ""), env);
  auto missing = RuntimeConfig::from_file(dir_ / "missing.toml", env);
  ASSERT_TRUE(empty.has_value());
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(*empty, *missing);
  EXPECT_TRUE(empty->multi_tenant);
}

TEST_F(RuntimeConfigFileTest, UnreadableFilesAreErrors) {
  struct Case {
    std::string_view name;
    std::filesystem::path path;
    std::string_view message;
  };
  // Unlike a missing file, a directory, bytes that are not valid UTF-8, and a bad value are all
  // errors. message() carries the OS text, the decoder text or the full parse report.
  const std::vector<Case> cases = {
      {"Directory", dir_, "Is a directory (os error 21)"},
      {"NotUtf8", write("latin1.toml", "socket_path = \"caf\xE9\"\n"), "stream did not contain valid UTF-8"},
      {"BadValue", write("bad.toml", "budget = 5\n"),
       "TOML parse error at line 1, column 10\n  |\n1 | budget = 5\n  |          ^\n"
       "invalid type: integer `5`, expected struct BudgetConfig"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = RuntimeConfig::from_file(c.path, Environment{});
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error().message(), c.message);
  }
}

}  // namespace
}  // namespace agent_runtime::config
