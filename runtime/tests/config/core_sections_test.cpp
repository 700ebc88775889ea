/*
 * Checks how the core sections of the runtime configuration are read from TOML, through the
 * read_config helper and RuntimeConfig::from_toml. Sections accept a table or a positional array,
 * numbers are held to the width of their field, and enumerations take a string or a one-key table.
 * Ring and queue sizes are held to a bounded length. Refusals are compared by their reason text, a
 * bound error is located at its section header, and the last cases cover the observability bind
 * address and two default helpers.
 */
#include "agent_runtime/config/core_sections.hpp"

#include <gtest/gtest.h>

#include "agent_runtime/config/runtime_config.hpp"
#include "support/config_reading.hpp"

namespace agent_runtime::config {
namespace {

using test_support::read_config;

TEST(CoreSectionsTest, PositionalFormFillsKeysInDeclarationOrder) {
  // Array elements fill fields in declaration order and the rest keep their defaults, so [8,
  // 60000] sets the first two fields and leaves 7200000, 100 and 5.
  EXPECT_EQ(read_config("dag = [8, 60000]").dag, (DagConfig{8, 60000, 7200000, 100, 5}));
  // Elements past the last field are dropped: of seven values, only the first five fit DagConfig.
  EXPECT_EQ(read_config("dag = [8, 60000, 1, 2, 3, 4, 5]").dag, (DagConfig{8, 60000, 1, 2, 3}));
  EXPECT_EQ(read_config("dag = []").dag, DagConfig{});
  // The string stays as written, in capitals, and the three fields not given take 30, 1048576 and
  // 300000.
  EXPECT_EQ(read_config("durability = [true, \"TRUE\"]").durability,
            (DurabilityConfig{true, "TRUE", 30, 1048576, 300000}));
  EXPECT_EQ(read_config("durability = [true, \"TRUE\", 7, 64, 0]").durability,
            (DurabilityConfig{true, "TRUE", 7, 64, 0}));
  // A one-element array sets only the jitter.
  EXPECT_EQ(read_config("extensions_policy = [\"none\"]").extensions_policy.restart_backoff_jitter,
            RestartBackoffJitter::none);
}

TEST(CoreSectionsTest, ReadsValuesAtTheEdgesOfTheirWidths) {
  // Each value sits at the edge of its field: the u32 maximum, zero where zero is allowed, and for
  // a u64 the largest integer TOML itself can hold.
  const RuntimeConfig config = read_config(R"(
[dag]
max_parallel_nodes = 4294967295
[proto]
max_message_bytes = 0
[observability]
port = 0
[tls]
enabled = true
[durability]
auto_resume_on_start = "TRUE"
auto_resume_wait_ms = 9223372036854775807
[conversation]
silent_for_evaluation = "poll"
silent_for_check_interval_ms = 0
[compaction]
auto_trigger_threshold_tokens = 4294967295
[anthropic]
default_max_tokens = 1
[extensions_policy]
restart_backoff_jitter = "none"
)");
  EXPECT_EQ(config.dag.max_parallel_nodes, 4294967295U);
  EXPECT_EQ(config.proto.max_message_bytes, 0U);
  EXPECT_EQ(config.observability.port, 0);
  // Setting only enabled leaves both strings empty.
  EXPECT_EQ(config.tls, (TlsConfig{true, "", ""}));
  EXPECT_EQ(config.durability.auto_resume_on_start, "TRUE");
  EXPECT_EQ(config.durability.auto_resume_wait_ms, 9223372036854775807U);
  EXPECT_EQ(config.conversation, (ConversationConfig{SilentForEvaluation::poll, 0}));
  EXPECT_EQ(config.compaction.auto_trigger_threshold_tokens, 4294967295U);
  // Only default_max_tokens, the second field, was given; the other two fields keep 64 and 1024.
  EXPECT_EQ(config.anthropic, (AnthropicConfig{64, 1, 1024}));
  EXPECT_EQ(config.extensions_policy.restart_backoff_jitter, RestartBackoffJitter::none);
}

// An enumeration can also be a table with one key naming the variant, whose value is an empty
// table or an empty array, written either inline or as a header.
TEST(CoreSectionsTest, EnumerationTakesTheOneKeyTableForm) {
  struct Case {
    std::string_view text;
    SilentForEvaluation expected;
  };
  const std::vector<Case> cases = {
      {"conversation = { silent_for_evaluation = { poll = {} } }", SilentForEvaluation::poll},
      {"conversation = { silent_for_evaluation = { poll = [] } }", SilentForEvaluation::poll},
      {"[conversation.silent_for_evaluation.ticker]", SilentForEvaluation::ticker},
      {"[conversation.silent_for_evaluation]\npoll = {}", SilentForEvaluation::poll},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_config(c.text).conversation.silent_for_evaluation, c.expected);
  }
}

TEST(CoreSectionsTest, RefusesValuesOfTheWrongKindOrRange) {
  // Each entry gives a case name, the document and the expected reason. A section given a scalar,
  // date-time or time is refused with the expected struct named. Widths follow the field type, so
  // -1 and 4294967296 fail for u32 and 65536 fails for the u16 port. Variant names are
  // case-sensitive, and a variant table must hold exactly one known key with an empty value.
  test_support::expect_reasons({
      {"SectionAsNumber", "dag = 5", "invalid type: integer `5`, expected struct DagConfig"},
      {"SectionAsString", "tls = \"on\"", "invalid type: string \"on\", expected struct TlsConfig"},
      {"SectionAsBoolean", "storage = true", "invalid type: boolean `true`, expected struct StorageConfig"},
      {"SectionAsDateTime", "timeouts = 1979-05-27T07:32:00Z",
       "invalid type: date-time, expected struct TimeoutsConfig"},
      {"SectionAsTime", "sdk = 07:32:00", "invalid type: time, expected struct SdkConfig"},
      {"ArrayOfTables", "[[dag]]\nmax_parallel_nodes = 1", "invalid type: map, expected u32"},
      {"NegativeU32", "[dag]\nmax_parallel_nodes = -1", "invalid value: integer `-1`, expected u32"},
      {"WideU32", "[dag]\nmax_parallel_nodes = 4294967296", "invalid value: integer `4294967296`, expected u32"},
      {"FloatForInteger", "[dag]\nmax_parallel_nodes = 8.0", "invalid type: floating point `8.0`, expected u32"},
      {"NegativeU64", "[timeouts]\nrouter_request_ms = -5", "invalid value: integer `-5`, expected u64"},
      {"StringForUsize", "[proto]\nmax_message_bytes = \"16MiB\"",
       "invalid type: string \"16MiB\", expected usize"},
      {"StringForBoolean", "[durability]\nenabled = \"true\"", "invalid type: string \"true\", expected a boolean"},
      {"BooleanForText", "[durability]\nauto_resume_on_start = true",
       "invalid type: boolean `true`, expected a string"},
      {"WidePort", "[observability]\nport = 65536", "invalid value: integer `65536`, expected u16"},
      {"CapitalisedVariant", "[conversation]\nsilent_for_evaluation = \"Ticker\"",
       "unknown variant `Ticker`, expected `ticker` or `poll`"},
      {"EmptyVariant", "[extensions_policy]\nrestart_backoff_jitter = \"\"",
       "unknown variant ``, expected `full` or `none`"},
      {"VariantTableWithoutKey", "conversation = { silent_for_evaluation = {} }",
       "wanted exactly 1 element, found 0 elements"},
      {"VariantTableWithTwoKeys", "conversation = { silent_for_evaluation = { poll = {}, ticker = {} } }",
       "wanted exactly 1 element, more than 1 element"},
      {"VariantTableWithUnknownKey", "conversation = { silent_for_evaluation = { often = {} } }",
       "unknown variant `often`, expected `ticker` or `poll`"},
      {"VariantTableWithValue", "conversation = { silent_for_evaluation = { poll = { every = 5 } } }",
       "expected empty table"},
      {"VariantTableWithArray", "conversation = { silent_for_evaluation = { poll = [1] } }", "expected empty array"},
      {"VariantTableWithScalar", "conversation = { silent_for_evaluation = { poll = 1 } }",
       "expected table, found integer"},
      {"VariantAsNumber", "conversation = { silent_for_evaluation = 1 }", "wanted string or table"},
      {"ConversationArrayOfTables", "[[conversation]]", "wanted exactly 1 element, found 0 elements"},
  });
}

TEST(CoreSectionsTest, RingAndQueueSizesAreBounded) {
  const RuntimeConfig config = read_config(
      "telemetry = { ring_buffer_size = 1, broadcast_capacity = 1048576 }\n"
      "anthropic = { stream_channel_capacity = 1 }\n");
  // Both ends of the range, 1 and 1048576, are accepted.
  EXPECT_EQ(config.telemetry, (TelemetryConfig{1, 1048576}));
  EXPECT_EQ(config.anthropic.stream_channel_capacity, 1U);
  // Zero and 1048577 fall outside the range from 1 to 1048576 and are refused with the key named
  // in the reason.
  test_support::expect_reasons({
      {"ZeroRing", "[telemetry]\nring_buffer_size = 0",
       "invalid value for `ring_buffer_size`: integer `0`, expected a length from 1 to 1048576"},
      {"HugeBroadcast", "[telemetry]\nbroadcast_capacity = 1048577",
       "invalid value for `broadcast_capacity`: integer `1048577`, expected a length from 1 to 1048576"},
      {"ZeroStreamChannel", "[anthropic]\nstream_channel_capacity = 0",
       "invalid value for `stream_channel_capacity`: integer `0`, expected a length from 1 to 1048576"},
  });
}

TEST(CoreSectionsTest, BoundErrorMarksTheSection) {
  auto read = RuntimeConfig::from_toml("\n[telemetry]\nring_buffer_size = 0\n");
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().message(),
            "TOML parse error at line 2, column 1\n"
            "  |\n"
            "2 | [telemetry]\n"
            "  | ^^^^^^^^^^^\n"
            "invalid value for `ring_buffer_size`: integer `0`, expected a length from 1 to 1048576");
  EXPECT_EQ(read.error().key_path(), "telemetry");
}

TEST(CoreSectionsTest, ObservabilityBindAddress) {
  // The default is the loopback host with port 9090.
  EXPECT_EQ(ObservabilityConfig{}.bind_addr(), "127.0.0.1:9090");
  EXPECT_EQ((ObservabilityConfig{true, "[::1]", 80}).bind_addr(), "[::1]:80");
  // Host and port are joined with a colon as given and no brackets are added, so a bare ::1 stays
  // bare.
  EXPECT_EQ((ObservabilityConfig{true, "::1", 0}).bind_addr(), "::1:0");
}

TEST(CoreSectionsTest, DefaultFunctions) {
  EXPECT_EQ(default_auto_resume(), "explicit");
  EXPECT_EQ(default_observability_host(), "127.0.0.1");
}

}  // namespace
}  // namespace agent_runtime::config
