/*
 * Tests how ScheduleDeclaration is read from JSON objects and arrays, which defaults fill omitted
 * keys and how it is written. Written JSON values come out with sorted keys, while to_text keeps
 * declaration order. every_five() gives a minimal expected value, and each test builds variants
 * from it. The refusal table pins range, type, null, length and duplicate-key errors.
 */
#include "agent_proto/capability/schedule_declaration.hpp"

#include <ostream>
#include <vector>

#include <gtest/gtest.h>

#include "agent_proto/encoding/codec.hpp"
#include "agent_proto/json/text_writer.hpp"
#include "support/cases.hpp"
#include "support/sources.hpp"

namespace agent_proto {

[[maybe_unused]] static void PrintTo(const ScheduleDeclaration& d, std::ostream* os) { *os << encoding::to_text(d); }

namespace {

using test_support::expect_read;
using test_support::expect_refused;
using test_support::parsed;
using test_support::Source;

// Only the two required fields are set. Everything else stays at the reader's defaults:
// max_inflight 1, missed_fire_policy "skip" and no worker list.
ScheduleDeclaration every_five() {
  ScheduleDeclaration s;
  s.name = "n";
  s.cron_expr = "*/5 * * * *";
  return s;
}

TEST(ScheduleDeclarationTest, ReadsWithDefaultsAndWritesBack) {
  // Every field except target gets a non-default value, including max_inflight 0, so EveryField
  // checks that each key lands in the right member.
  ScheduleDeclaration full = every_five();
  full.tz = "Europe/Zurich";
  full.worker_list = {"fetch", "report"};
  full.input = parsed(R"({"day":"mon"})");
  full.max_inflight = 0;
  full.missed_fire_policy = "run_all";
  full.description = "Weekly report";
  ScheduleDeclaration targeted = every_five();
  targeted.target = "report_team";
  // The defaulted max_inflight and missed_fire_policy are written back, while an empty worker_list
  // and absent optionals are left out. ArrayOfNine shows the positional order, and that every slot
  // must be present, nulls and defaults included.
  expect_read<ScheduleDeclaration>({
      {"NameAndCron", Source::value, R"({"name":"n","cron_expr":"*/5 * * * *"})", every_five(),
       R"({"cron_expr":"*/5 * * * *","max_inflight":1,"missed_fire_policy":"skip","name":"n"})"},
      {"NullsAbsent", Source::value,
       R"({"name":"n","cron_expr":"*/5 * * * *","tz":null,"input":null,"description":null})", every_five()},
      {"Target", Source::value, R"({"name":"n","cron_expr":"*/5 * * * *","target":"report_team"})", targeted},
      {"EveryField", Source::text,
       R"({"name":"n","cron_expr":"*/5 * * * *","tz":"Europe/Zurich","worker_list":["fetch","report"],)"
       R"("input":{"day":"mon"},"max_inflight":0,"missed_fire_policy":"run_all","description":"Weekly report"})",
       full,
       R"({"cron_expr":"*/5 * * * *","description":"Weekly report","input":{"day":"mon"},"max_inflight":0,)"
       R"("missed_fire_policy":"run_all","name":"n","tz":"Europe/Zurich","worker_list":["fetch","report"]})"},
      {"ArrayOfNine", Source::value, R"(["n","*/5 * * * *",null,null,[],null,1,"skip",null])", every_five()},
      {"UnknownFieldsIgnored", Source::text, R"({"name":"n","cron_expr":"*/5 * * * *","schedule":"x","tz":null})",
       every_five()},
  });
  // Reading does not check content. An empty name, an empty cron expression and a zero limit are
  // accepted, and the result equals a default-constructed value with only max_inflight changed.
  ScheduleDeclaration checked_later;
  checked_later.max_inflight = 0;
  ScheduleDeclaration widest = every_five();
  // 4294967295 is the u32 maximum. The refusal test shows that one more is rejected.
  widest.max_inflight = 4294967295U;
  expect_read<ScheduleDeclaration>({
      {"EmptyTextsAndZeroLimit", Source::text, R"({"name":"","cron_expr":"","max_inflight":0})", checked_later},
      {"WidestLimit", Source::value, R"({"name":"n","cron_expr":"*/5 * * * *","max_inflight":4294967295})", widest},
  });
  // This is the policy an omitted key ends up with, as written back in NameAndCron.
  EXPECT_EQ(default_missed_fire_policy(), "skip");
}

TEST(ScheduleDeclarationTest, WritesTextInDeclarationOrder) {
  // to_text keeps declaration order: name, cron_expr, tz, target, worker_list, input,
  // max_inflight, missed_fire_policy, description.
  EXPECT_EQ(encoding::to_text(every_five()),
            R"({"name":"n","cron_expr":"*/5 * * * *","max_inflight":1,"missed_fire_policy":"skip"})");
  ScheduleDeclaration full = every_five();
  full.tz = "UTC";
  full.target = "t";
  full.worker_list = {"w"};
  full.input = parsed(R"({"k":1})");
  full.description = "d";
  EXPECT_EQ(encoding::to_text(full),
            R"({"name":"n","cron_expr":"*/5 * * * *","tz":"UTC","target":"t","worker_list":["w"],"input":{"k":1},)"
            R"("max_inflight":1,"missed_fire_policy":"skip","description":"d"})");
}

TEST(ScheduleDeclarationTest, RefusesWithExactTexts) {
  // max_inflight refuses negatives, values past 4294967295, null and any float, even 1.0. Text
  // sources add the line and column to the message. The array form needs exactly nine elements, so
  // both 2 and 10 are refused.
  expect_refused<ScheduleDeclaration>({
      {"MissingCron", Source::value, R"({"name":"n"})", "missing field `cron_expr`"},
      {"MissingBoth", Source::value, R"({"tz":"UTC"})", "missing field `name`"},
      {"InflightTooLarge", Source::value, R"({"name":"n","cron_expr":"c","max_inflight":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {"InflightNegative", Source::value, R"({"name":"n","cron_expr":"c","max_inflight":-1})",
       "invalid value: integer `-1`, expected u32"},
      {"PolicyNull", Source::value, R"({"name":"n","cron_expr":"c","missed_fire_policy":null})",
       "invalid type: null, expected a string"},
      {"WorkerListNull", Source::value, R"({"name":"n","cron_expr":"c","worker_list":null})",
       "invalid type: null, expected a sequence"},
      {"InflightNull", Source::value, R"({"name":"n","cron_expr":"c","max_inflight":null})",
       "invalid type: null, expected u32"},
      {"InflightFloat", Source::text, R"({"name":"n","cron_expr":"c","max_inflight":1.0})",
       "invalid type: floating point `1.0`, expected u32 at line 1 column 46"},
      {"NameNull", Source::value, R"({"name":null,"cron_expr":"c"})", "invalid type: null, expected a string"},
      {"ArrayOfTen", Source::value, R"(["n","c",null,null,[],null,1,"skip",null,5])",
       "invalid length 10, expected fewer elements in array"},
      {"ArrayOfTwo", Source::value, R"(["n","c"])",
       "invalid length 2, expected struct ScheduleDeclaration with 9 elements"},
      {"RepeatedInText", Source::text, R"({"name":"n","name":"m"})", "duplicate field `name` at line 1 column 18"},
  });
}

}  // namespace
}  // namespace agent_proto
