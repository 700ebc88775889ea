/*
 * Checks the skills, session, webhook, event bus and schedule sections. The tests cover table and
 * positional forms, skipped undefined keys, edge values each field accepts, refusal reasons, and
 * the free functions that supply defaults. They also check bind_addr on the ingress record and the
 * key path and span reported for a bad declared-schedule override.
 */
#include "agent_runtime/config/subsystem_sections.hpp"

#include <gtest/gtest.h>

#include "agent_runtime/config/runtime_config.hpp"
#include "support/config_reading.hpp"

namespace agent_runtime::config {
namespace {

using test_support::read_config;

TEST(SubsystemSectionsTest, SkillsAndSessionForms) {
  SkillsConfig skills;
  skills.auto_activate = false;
  // max_activate is not a defined key, so it is skipped and max_activated keeps its default.
  EXPECT_EQ(read_config("[skills]\nauto_activate = false\nmax_activate = 3").skills, skills);
  EXPECT_TRUE(read_config("[skills]\ndirectories = []").skills.directories.empty());
  // A one-element array sets only directories, the first field, so max_activated stays at 20.
  EXPECT_EQ(read_config("skills = [[\"/a\", \"/b\"]]").skills.directories, (std::vector<std::string>{"/a", "/b"}));
  EXPECT_EQ(read_config("skills = [[\"/a\"]]").skills.max_activated, 20U);
  // SessionConfig holds storage then directory, and storage accepts any string, as "anything"
  // shows.
  EXPECT_EQ(read_config("[session]\nstorage = \"db\"").session, (SessionConfig{"db", "~/.config/quelmo/sessions"}));
  EXPECT_EQ(read_config("session = [\"anything\"]").session.storage, "anything");
}

TEST(SubsystemSectionsTest, WebhookSections) {
  WebhookIngressConfig ingress;
  ingress.port = 9200;
  // The typo prot is skipped, so only port differs from the defaults.
  EXPECT_EQ(read_config("[webhook_ingress]\nport = 9200\nprot = 1").webhook_ingress, ingress);
  // bind_addr joins host and port with a colon and uses the host verbatim, so an IPv6 host must
  // carry its own brackets, as the last check shows.
  EXPECT_EQ(ingress.bind_addr(), "127.0.0.1:9200");
  EXPECT_EQ(read_config("[webhook_ingress]\nport = 65535").webhook_ingress.port, 65535);
  EXPECT_EQ(read_config("[webhook_ingress]\nport = 0").webhook_ingress.port, 0);
  // An empty public_url is kept as a present empty string, not read as absent.
  EXPECT_EQ(read_config("[webhook_ingress]\npublic_url = \"\"").webhook_ingress.public_url, std::optional<std::string>(""));
  // Zero is accepted for the dedupe capacity, while the audit and event bus rings refuse 0 for
  // in_memory_capacity.
  EXPECT_EQ(read_config("[webhook_ingress]\nin_memory_dedupe_capacity = 0").webhook_ingress.in_memory_dedupe_capacity, 0U);
  EXPECT_EQ(read_config("[webhook]\nstorage = \"DB\"").webhook.storage, "DB");
  EXPECT_EQ((WebhookIngressConfig{"[::1]", 9100, {}, 1, 1, true, 1}).bind_addr(), "[::1]:9100");
}

TEST(SubsystemSectionsTest, EventBusSection) {
  // The backoff list may be empty or hold a single step.
  EXPECT_TRUE(read_config("[event_bus]\ndelivery_backoff_ms = []").event_bus.delivery_backoff_ms.empty());
  EXPECT_EQ(read_config("[event_bus]\ndelivery_backoff_ms = [250]").event_bus.delivery_backoff_ms,
            std::vector<std::uint64_t>{250});
  // delivery_max_attempts accepts 0, and a large TTL of 1000 hours is kept as given.
  EXPECT_EQ(read_config("[event_bus]\ndelivery_max_attempts = 0\ndedupe_ttl_hours = 1000").event_bus.dedupe_ttl_hours, 1000U);
}

TEST(SubsystemSectionsTest, DeclaredScheduleOverrides) {
  // Schedule names may be bare keys with hyphens, and the [schedule.declared] header may follow
  // its own subtables. Unknown keys inside an override are skipped, and a positional array fills
  // tenant_id then disabled, ignoring the surplus third element.
  const RuntimeConfig config = read_config(R"(
[schedule]
storage = "DB"
[schedule.declared.nightly-report]
tenant_id = "acme"
[schedule.declared.hourly]
disabled = true
unknown = 1
[schedule.declared]
positional = ["beta", false, "surplus"]
)");
  EXPECT_EQ(config.schedule.storage, "DB");
  EXPECT_EQ(config.schedule.catch_up_max_fires_per_schedule, 1000U);
  EXPECT_EQ(config.schedule.tick_interval_ms, 250U);
  // DeclaredScheduleOverride holds tenant_id then disabled, both optional, and a field that is not
  // given stays nullopt.
  const std::map<std::string, DeclaredScheduleOverride> expected{
      {"nightly-report", {"acme", std::nullopt}},
      {"hourly", {std::nullopt, true}},
      {"positional", {"beta", false}},
  };
  EXPECT_EQ(config.schedule.declared, expected);
}

TEST(SubsystemSectionsTest, ScheduleSectionDefaultsAndSkippedKeys) {
  const ScheduleConfig defaults;
  EXPECT_EQ(defaults.storage, "memory");
  EXPECT_EQ(defaults.catch_up_max_fires_per_schedule, 1000U);
  EXPECT_EQ(defaults.tick_interval_ms, 250U);
  EXPECT_TRUE(defaults.declared.empty());
  EXPECT_EQ(read_config("").schedule, defaults);
  EXPECT_EQ(read_config("[schedule]\n").schedule, defaults);
  // Undefined keys are skipped before any type check, so the string given to ticks causes no
  // error.
  EXPECT_EQ(read_config("[schedule]\nunknown = 1\nticks = \"x\"").schedule, defaults);
  ScheduleConfig read;
  // The u32 maximum for catch-up fires and a zero tick interval are both accepted.
  read.catch_up_max_fires_per_schedule = 4294967295U;
  read.tick_interval_ms = 0;
  EXPECT_EQ(read_config("[schedule]\ncatch_up_max_fires_per_schedule = 4294967295\ntick_interval_ms = 0").schedule,
            read);
}

TEST(SubsystemSectionsTest, RefusesValuesOfTheWrongKindOrRange) {
  // The integer width of each field shows in its reason: max_activated and max_body_bytes are
  // usize, backoff steps and tick intervals u64, attempts and catch-up fires u32, and ports u16.
  test_support::expect_reasons({
      {"NegativeActivated", "[skills]\nmax_activated = -1", "invalid value: integer `-1`, expected usize"},
      {"FloatTokens", "[skills]\nmax_skill_tokens = 2.5", "invalid type: floating point `2.5`, expected usize"},
      {"SkillsAsString", "skills = \"~/skills\"", "invalid type: string \"~/skills\", expected struct SkillsConfig"},
      {"SessionAsNumber", "session = 1", "invalid type: integer `1`, expected struct SessionConfig"},
      {"NegativeBackoff", "[event_bus]\ndelivery_backoff_ms = [100, -1]", "invalid value: integer `-1`, expected u64"},
      {"WideAttempts", "[event_bus]\ndelivery_max_attempts = 4294967296",
       "invalid value: integer `4294967296`, expected u32"},
      {"EventBusAsString", "event_bus = \"memory\"", "invalid type: string \"memory\", expected struct EventBusConfig"},
      {"ZeroEventRing", "[event_bus]\nin_memory_capacity = 0",
       "invalid value for `in_memory_capacity`: integer `0`, expected a length from 1 to 1048576"},
      {"WidePort", "[webhook_ingress]\nport = 70000", "invalid value: integer `70000`, expected u16"},
      {"NegativeBody", "[webhook_ingress]\nmax_body_bytes = -1", "invalid value: integer `-1`, expected usize"},
      {"IngressAsNumber", "webhook_ingress = 1", "invalid type: integer `1`, expected struct WebhookIngressConfig"},
      {"WebhookAsNumber", "webhook = 1", "invalid type: integer `1`, expected struct WebhookConfig"},
      {"ScheduleAsNumber", "schedule = 1", "invalid type: integer `1`, expected struct ScheduleConfig"},
      {"DeclaredAsArray", "[schedule]\ndeclared = [1]", "invalid type: sequence, expected a map"},
      {"OverrideAsNumber", "[schedule.declared]\nnightly = 1",
       "invalid type: integer `1`, expected struct DeclaredScheduleOverride"},
      {"WideCatchUp", "[schedule]\ncatch_up_max_fires_per_schedule = 4294967296",
       "invalid value: integer `4294967296`, expected u32"},
      {"NegativeTick", "[schedule]\ntick_interval_ms = -1", "invalid value: integer `-1`, expected u64"},
      {"StorageAsBoolean", "[schedule]\nstorage = true", "invalid type: boolean `true`, expected a string"},
      {"TenantAsNumber", "[schedule.declared.n]\ntenant_id = 5", "invalid type: integer `5`, expected a string"},
      {"DisabledAsString", "[schedule.declared.n]\ndisabled = \"yes\"",
       "invalid type: string \"yes\", expected a boolean"},
  });
}

TEST(SubsystemSectionsTest, OverrideErrorPathHoldsTheScheduleName) {
  auto read = RuntimeConfig::from_toml("[schedule.declared]\nnightly = 1\n");
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().key_path(), "schedule.declared.nightly");
  ASSERT_TRUE(read.error().span().has_value());
  EXPECT_EQ(read.error().span()->line, 2U);
  EXPECT_EQ(read.error().span()->column, 11U);
}

TEST(SubsystemSectionsTest, DefaultFunctions) {
  EXPECT_EQ(default_skill_dirs(), std::vector<std::string>{"~/.config/quelmo/skills"});
  EXPECT_EQ(default_session_storage(), "file");
  EXPECT_EQ(default_session_dir(), "~/.config/quelmo/sessions");
  EXPECT_EQ(default_storage(), "memory");
  EXPECT_EQ(default_webhook_storage(), "memory");
  EXPECT_EQ(default_host(), "127.0.0.1");
  // The backoff default is three steps of 100, 500 and 2000 ms, the same list that kDefaults shows
  // for the event bus.
  EXPECT_EQ(default_delivery_backoff_ms(), (std::vector<std::uint64_t>{100, 500, 2000}));
}

}  // namespace
}  // namespace agent_runtime::config
