/*
 * Checks how the budget, auth, audit and permissions sections of a configuration document are
 * read. read_config turns TOML text into a RuntimeConfig, and expect_reasons compares the refusal
 * reason for each bad document. The tests cover the table, positional-array and inline forms, keys
 * that keep their defaults when unset, and the range rules on amounts, Argon2 costs and the audit
 * ring.
 */
#include "agent_runtime/config/governance_sections.hpp"

#include <gtest/gtest.h>

#include "agent_runtime/config/runtime_config.hpp"
#include "support/config_reading.hpp"

namespace agent_runtime::config {
namespace {

using test_support::read_config;

TEST(GovernanceSectionsTest, BudgetForms) {
  // An empty header yields the same record as a default-constructed BudgetConfig, and a TOML
  // integer such as 25 is accepted for a floating-point amount.
  EXPECT_EQ(read_config("[budget]").budget, BudgetConfig{});
  EXPECT_EQ(read_config("[budget]\nsoft_limit_usd = 25").budget.soft_limit_usd, 25.0);

  BudgetConfig positional;
  positional.soft_limit_usd = 30.0;
  positional.hard_limit_usd = 200.0;
  // An array fills fields in declaration order, so 30 and 200 land in soft_limit_usd and
  // hard_limit_usd while later fields keep their defaults.
  EXPECT_EQ(read_config("budget = [30, 200]").budget, positional);
  positional.storage = "db";
  // In the seven-element form the sixth slot is storage and the trailing true is surplus and
  // ignored; the zero and the two empty tables equal the defaults.
  EXPECT_EQ(read_config("budget = [30, 200, 0, {}, {}, \"db\", true]").budget, positional);

  // A subtable header may come before its parent header, and map keys and the storage name keep
  // their case as written.
  const BudgetConfig maps = read_config(R"(
[budget.worker_limits_usd]
Summarizer = 2
[budget]
dag_limits_usd = { nightly = 1.5 }
storage = "DB"
)").budget;
  EXPECT_EQ(maps.worker_limits_usd, (std::map<std::string, double>{{"Summarizer", 2.0}}));
  EXPECT_EQ(maps.dag_limits_usd, (std::map<std::string, double>{{"nightly", 1.5}}));
  EXPECT_EQ(maps.storage, "DB");
}

TEST(GovernanceSectionsTest, AuthAndAuditDefaultsAroundSetKeys) {
  AuthConfig required;
  required.required = true;
  EXPECT_EQ(read_config("[auth]\nrequired = true").auth, required);

  AuthConfig memory;
  memory.argon2.memory_kib = 65536;
  EXPECT_EQ(read_config("[auth.argon2]\nmemory_kib = 65536").auth, memory);

  // retention is not a key of the audit section, so it is skipped and the whole record stays at
  // its defaults.
  EXPECT_EQ(read_config("[audit]\nretention = 7").audit, AuditConfig{});
  // The largest u32 is accepted here; one more is refused in the next test.
  EXPECT_EQ(read_config("[audit]\nretention_days = 4294967295").audit.retention_days, 4294967295U);
  EXPECT_EQ(read_config("[permissions]\nstorage = \"DB\"").permissions.storage, "DB");
}

TEST(GovernanceSectionsTest, RefusesValuesOfTheWrongKindOrRange) {
  test_support::expect_reasons({
      {"NegativeTokens", "[budget]\nper_call_max_tokens = -1", "invalid value: integer `-1`, expected u64"},
      {"WideRetention", "[audit]\nretention_days = 4294967296", "invalid value: integer `4294967296`, expected u32"},
      {"LimitsAsArray", "[budget]\nworker_limits_usd = [1, 2]", "invalid type: sequence, expected a map"},
      {"LimitAsString", "[budget.dag_limits_usd]\nnightly = \"5\"", "invalid type: string \"5\", expected f64"},
      {"AuditArrayOfTables", "[[audit]]", "invalid type: map, expected a string"},
      {"AuditAsString", "audit = \"db\"", "invalid type: string \"db\", expected struct AuditConfig"},
      {"FlagAsString", "[auth]\ninline_credentials_allowed = \"false\"",
       "invalid type: string \"false\", expected a boolean"},
      {"Argon2AsNumber", "[auth]\nargon2 = 3", "invalid type: integer `3`, expected struct Argon2Config"},
  });
}

TEST(GovernanceSectionsTest, AmountsAreFiniteAndNotNegative) {
  // Zero is a valid amount whether written as an integer or a float. Negative, infinite and NaN
  // values are refused, and a map entry is named by its dotted path.
  EXPECT_EQ(read_config("[budget]\nsoft_limit_usd = 0\nhard_limit_usd = 0.0").budget.hard_limit_usd, 0.0);
  test_support::expect_reasons({
      {"NegativeSoft", "[budget]\nsoft_limit_usd = -1",
       "invalid value for `soft_limit_usd`: floating point `-1.0`, expected a finite amount of 0 or more"},
      {"InfiniteHard", "[budget]\nhard_limit_usd = inf",
       "invalid value for `hard_limit_usd`: floating point `inf`, expected a finite amount of 0 or more"},
      {"NanWorkerCap", "[budget.worker_limits_usd]\nsummarizer = nan",
       "invalid value for `worker_limits_usd.summarizer`: floating point `NaN`, expected a finite amount of 0 or "
       "more"},
      {"NegativeDagCap", "budget = { dag_limits_usd = { nightly = -0.5 } }",
       "invalid value for `dag_limits_usd.nightly`: floating point `-0.5`, expected a finite amount of 0 or more"},
  });
}

TEST(GovernanceSectionsTest, Argon2CostIsOneArgon2Accepts) {
  // Argon2Config is aggregate-initialised as memory_kib, iterations, parallelism, so this is 32
  // KiB, one pass and four lanes, exactly on the floor of 8 KiB per lane.
  EXPECT_EQ(read_config("[auth.argon2]\nmemory_kib = 32\nparallelism = 4\niterations = 1").auth.argon2,
            (Argon2Config{32, 1, 4}));
  test_support::expect_reasons({
      {"NoPasses", "[auth.argon2]\niterations = 0", "invalid value for `iterations`: integer `0`, expected at least 1"},
      {"NoLanes", "[auth.argon2]\nparallelism = 0", "invalid value for `parallelism`: integer `0`, expected at least 1"},
      {"TooLittleMemory", "[auth.argon2]\nmemory_kib = 31\nparallelism = 4",
       "invalid value for `memory_kib`: integer `31`, expected at least 8 KiB per lane of `parallelism` (32)"},
      {"MostLanes", "[auth.argon2]\nmemory_kib = 4294967295\nparallelism = 4294967295",
       "invalid value for `memory_kib`: integer `4294967295`, expected at least 8 KiB per lane of `parallelism` "
       "(34359738360)"},
  });
}

TEST(GovernanceSectionsTest, AuditRingIsBounded) {
  test_support::expect_reasons({
      {"Zero", "[audit]\nin_memory_capacity = 0",
       "invalid value for `in_memory_capacity`: integer `0`, expected a length from 1 to 1048576"},
  });
}

TEST(GovernanceSectionsTest, DefaultFunctions) {
  EXPECT_EQ(default_budget_storage(), "memory");
  EXPECT_EQ(default_audit_storage(), "memory");
  EXPECT_EQ(default_permissions_storage(), "memory");
}

}  // namespace
}  // namespace agent_runtime::config
