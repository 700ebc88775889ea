// The checks of a schedule definition, in their order, and the conversion of a declared
// schedule into a definition.

#include "agent_runtime/schedule/schedule_checks.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "agent_proto/json/exact_equal.hpp"

namespace agent_runtime::schedule {
namespace {

using agent_proto::Json;

// Fills only the fields the checks read and leaves the rest of ScheduleSpec at its defaults;
// workers default to none, the zone to UTC and the in-flight limit to 1, so each row names only
// what it changes.
ScheduleSpec spec(std::string cron_expr, std::optional<std::string> target, std::vector<std::string> workers = {},
                  std::string tz = "UTC", std::uint32_t max_inflight = 1) {
  ScheduleSpec s;
  s.cron_expr = std::move(cron_expr);
  s.target = std::move(target);
  s.worker_list = std::move(workers);
  s.tz = std::move(tz);
  s.max_inflight = max_inflight;
  return s;
}

// Each row fails one check (or several, the first in order winning), or passes.
TEST(ScheduleChecksTest, ValidateSpecGivesTheFirstFailingCheck) {
  struct Case {
    std::string_view name;
    ScheduleSpec spec;
    std::optional<std::string> error;
  };
  // The rows fix the order of checks. Blank cron text, including ideographic and no-break spaces,
  // is reported before a zero limit or an unknown zone. The zone is checked before the cron text
  // is parsed, so "0 9 *" under "Nowhere" reports the zone. An empty target counts as unset, and
  // spaces around the cron fields are accepted.
  const std::vector<Case> cases = {
      {"TwoSpacesBeforeAnyOtherCheck", spec("  ", std::nullopt, {}, "Europe/Atlantis", 0), "cron_expr is empty"},
      {"UnicodeWhiteSpaceOnly", spec("\u3000\u00a0\t", "collect"), "cron_expr is empty"},
      {"ZeroInFlight", spec("0 9 * * *", "collect", {}, "UTC", 0), "max_inflight must be greater than zero"},
      {"TargetAndOneWorker", spec("0 9 * * *", "collect", {"gather"}),
       "target and worker_list both set; exactly one is allowed"},
      {"EmptyTargetAndNoWorkers", spec("0 9 * * *", ""), "target or worker_list must be set"},
      {"NoTargetNoWorkers", spec("0 9 * * *", std::nullopt), "target or worker_list must be set"},
      {"UnknownZone", spec("0 9 * * *", "collect", {}, "Europe/Atlantis"), "tz 'Europe/Atlantis' is not in the IANA database"},
      {"ZoneNamesAreExact", spec("0 9 * * *", "collect", {}, "europe/berlin"),
       "tz 'europe/berlin' is not in the IANA database"},
      {"ZoneBeforeCron", spec("0 9 *", "collect", {}, "Nowhere"), "tz 'Nowhere' is not in the IANA database"},
      {"TooFewFields", spec("0 9 *", "collect"),
       "invalid cron expression: cron expression must have 5 or 6 whitespace-separated fields, got 3"},
      {"UnsupportedMacro", spec("@daily", "collect"),
       "invalid cron expression: unsupported cron macro `@daily`; only `@every <duration>` is accepted"},
      {"EmptyTargetWithWorkers", spec("0 9 * * *", "", {"gather"}), std::nullopt},
      {"CronWithSurroundingSpace", spec(" 0 9 * * * ", "collect", {}, "Europe/Berlin", 4), std::nullopt},
      {"Every", spec("@every 90s", std::nullopt, {"a", "b"}), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = validate_spec(c.spec);
    // ASSERT_FALSE stops the row before error() is read on a success; the message is compared
    // exactly, so rewording any check's error fails here.
    if (c.error) {
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error(), *c.error);
    } else {
      // The error is streamed only when the expectation fails, which is when validation refused
      // the spec.
      EXPECT_TRUE(checked.has_value()) << checked.error();
    }
  }
}

// declaration_to_spec copies a declaration into a spec without running validate_spec's checks, as
// the unparsable cron text below shows; the only refusal exercised here is an unknown policy text.
TEST(ScheduleChecksTest, DeclarationToSpec) {
  agent_proto::ScheduleDeclaration full;
  full.name = "nightly";
  full.cron_expr = "0 2 * * *";
  full.tz = "Asia/Tokyo";
  full.target = "collect";
  full.input = Json::array({1, "two"});
  full.max_inflight = 3;
  full.missed_fire_policy = "run_all";
  full.description = "the nightly run";
  // Each field checked below crosses over unchanged, and the policy text "run_all" becomes the
  // enum value.
  auto converted = declaration_to_spec(full);
  ASSERT_TRUE(converted.has_value()) << converted.error();
  EXPECT_EQ(converted->cron_expr, "0 2 * * *");
  EXPECT_EQ(converted->tz, "Asia/Tokyo");
  EXPECT_EQ(converted->target, std::optional<std::string>("collect"));
  EXPECT_TRUE(converted->worker_list.empty());
  EXPECT_TRUE(agent_proto::json::exact_equal(converted->input, Json::array({1, "two"})));
  EXPECT_EQ(converted->max_inflight, 3U);
  EXPECT_EQ(converted->missed_fire_policy, MissedFirePolicy::run_all);
  EXPECT_EQ(converted->description, std::optional<std::string>("the nightly run"));

  // Without a zone, input or description; an empty target is none; the list is copied as it is
  // (its content is not checked here, nor is the cron text).
  agent_proto::ScheduleDeclaration bare;
  bare.name = "bare";
  bare.cron_expr = "not checked";
  bare.target = "";
  bare.worker_list = {"b", "a", "b"};
  bare.missed_fire_policy = "run_one";
  converted = declaration_to_spec(bare);
  ASSERT_TRUE(converted.has_value()) << converted.error();
  EXPECT_EQ(converted->cron_expr, "not checked");
  // The defaults filled in are zone UTC, an empty JSON object as input and an in-flight limit of
  // 1.
  EXPECT_EQ(converted->tz, "UTC");
  EXPECT_EQ(converted->target, std::nullopt);
  EXPECT_EQ(converted->worker_list, (std::vector<std::string>{"b", "a", "b"}));
  EXPECT_TRUE(agent_proto::json::exact_equal(converted->input, Json::object()));
  EXPECT_EQ(converted->max_inflight, 1U);
  EXPECT_EQ(converted->missed_fire_policy, MissedFirePolicy::run_one);
  EXPECT_EQ(converted->description, std::nullopt);

  // Reusing bare, which converted above, makes the policy the only cause of refusal; the rejected
  // text is echoed between single quotes as written, so " skip" keeps its leading space in the
  // message.
  for (const std::string policy : {"Skip", " skip", "run-all", ""}) {
    SCOPED_TRACE(policy);
    bare.missed_fire_policy = policy;
    auto refused = declaration_to_spec(bare);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "missed_fire_policy '" + policy + "' is not one of skip / run_one / run_all");
  }
}

}  // namespace
}  // namespace agent_runtime::schedule
