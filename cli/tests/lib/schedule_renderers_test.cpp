#include "agent_cli/schedule_renderers.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace agent_cli {
namespace {

using agent_proto::Json;

// Each entry becomes "  - [source] name  cron='expr' tz=zone  target=...  policy=...
// next_fire_at=...". The target is a string "target" when present, even an empty one. Otherwise it
// is the string items of an array "worker_list" joined by commas, so ["a","b"] gives "a,b" and
// [1,2] gives an empty target. Only when neither is usable does it show "?". An entry that is not
// an object still counts in the header and renders with every default.
TEST(RenderSchedulesTextTest, WritesOneLinePerEntry) {
  struct Case {
    std::string name;
    std::string entry;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"TheDynamicScheduleOfTheExample",
       R"({"name":"nightly","source":"dynamic","cron_expr":"0 3 * * *","tz":"Europe/Berlin","worker_list":["a","b"],
           "next_fire_at":"2030-01-01T02:00:00Z"})",
       "  - [dynamic] nightly  cron='0 3 * * *' tz=Europe/Berlin  target=a,b  policy=skip  next_fire_at=2030-01-01T02:00:00Z\n"},
      {"TheTargetWinsOverTheWorkerList",
       R"({"name":"n","source":"declared","cron_expr":"* * * * *","target":"crew","worker_list":["a"],
           "missed_fire_policy":"catch_up","next_fire_at":"t"})",
       "  - [declared] n  cron='* * * * *' tz=UTC  target=crew  policy=catch_up  next_fire_at=t\n"},
      {"AnEmptyTargetStaysEmpty", R"({"target":""})", "  - [?] ?  cron='?' tz=UTC  target=  policy=skip  next_fire_at=?\n"},
      {"AWorkerListOfNumbersOnly", R"({"worker_list":[1,2]})",
       "  - [?] ?  cron='?' tz=UTC  target=  policy=skip  next_fire_at=?\n"},
      {"NeitherTargetNorWorkerList", R"({"target":null,"worker_list":{"a":1}})",
       "  - [?] ?  cron='?' tz=UTC  target=?  policy=skip  next_fire_at=?\n"},
      // The runtime answers a next fire it cannot compute with null.
      {"MistypedTextsTakeTheirDefaults", R"({"name":1,"source":true,"cron_expr":[],"tz":0,"missed_fire_policy":null,
           "next_fire_at":null})",
       "  - [?] ?  cron='?' tz=UTC  target=?  policy=skip  next_fire_at=?\n"},
      {"AnEntryThatIsNoObjectCounts", "\"nightly\"", "  - [?] ?  cron='?' tz=UTC  target=?  policy=skip  next_fire_at=?\n"},
      {"ControlCharactersAreEscaped", R"({"name":"a\u001b]0;owned\u0007\nb","cron_expr":"0 3 * * *","target":"t"})",
       "  - [?] a\\u001b]0;owned\\u0007\\u000ab  cron='0 3 * * *' tz=UTC  target=t  policy=skip  next_fire_at=?\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Wraps the single entry in a reply, so every case expects the header "Schedules (1):".
    const Json reply = Json::parse(R"({"schedules":[)" + c.entry + "]}");
    EXPECT_EQ(render_schedules_text(reply), "Schedules (1):\n" + c.line);
  }
  // A reply whose "schedules" member is missing or not an array, or a null reply, gives the header
  // with a zero count and no lines.
  for (const std::string reply : {"{}", R"({"schedules":"x"})", "null"}) {
    SCOPED_TRACE(reply);
    EXPECT_EQ(render_schedules_text(Json::parse(reply)), "Schedules (0):\n");
  }
}

// find_schedule walks the array in order and returns a pointer into the reply for the first object
// whose "name" is a string equal byte for byte. Entries that are not objects, or whose name is not
// a string, are passed over. Case, spaces and prefixes never match, so the fifth entry is the
// first that qualifies and the later duplicate is never reached. A reply without such an array
// gives nullptr.
TEST(FindScheduleTest, PicksTheFirstExactMatch) {
  const Json reply = Json::parse(R"({"schedules":[
      "nightly", {"name":["nightly"]}, {"name":"Nightly"}, {"name":"nightly ","source":"spaced"},
      {"name":"nightly","source":"declared"}, {"name":"nightly","source":"dynamic"}]})");
  const Json* found = find_schedule(reply, "nightly");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->at("source"), "declared");
  EXPECT_EQ(find_schedule(reply, "NIGHTLY"), nullptr);
  EXPECT_EQ(find_schedule(reply, " nightly"), nullptr);
  EXPECT_EQ(find_schedule(reply, "night"), nullptr);
  EXPECT_EQ(find_schedule(Json::parse(R"({"schedules":{"name":"nightly"}})"), "nightly"), nullptr);
  EXPECT_EQ(find_schedule(Json::parse("{}"), "nightly"), nullptr);
  EXPECT_EQ(find_schedule(Json(), "nightly"), nullptr);
}

// Labels are padded so the values start in one column. The source, cron_expr, tz, max_inflight,
// missed_fire_policy and next_fire_at lines are written for every entry in these cases. The
// tenant_id, target, last_fired_at and description lines appear only for strings, empty ones
// included. worker_list prints its string items as "[a, b]", omits the line for an empty array and
// writes "[]" when the array holds no strings.
TEST(RenderScheduleDescribeTextTest, WritesTheLinesOfTheEntry) {
  struct Case {
    std::string name;
    std::string entry;
    std::string expected;
  };
  const std::string kDefaults =
      "  source:              ?\n"
      "  cron_expr:           ?\n"
      "  tz:                  UTC\n";
  const std::string kTail =
      "  missed_fire_policy:  skip\n"
      "  next_fire_at:        ?\n";
  // max_inflight is shown as given only for a non-negative integer, from 0 up to the largest
  // unsigned 64-bit value; 2.5, -1 and the text "4" all fall back to 1.
  const std::vector<Case> cases = {
      {"EveryLine",
       R"({"name":"nightly","tenant_id":"acme","source":"dynamic","cron_expr":"0 3 * * *","tz":"Europe/Berlin",
           "target":"crew","worker_list":["a",3,"b"],"max_inflight":3,"missed_fire_policy":"catch_up",
           "next_fire_at":"2030-01-01T02:00:00Z","last_fired_at":"2029-12-31T02:00:00+00:00",
           "description":"nightly report"})",
       "Schedule: nightly\n"
       "  tenant_id:           acme\n"
       "  source:              dynamic\n"
       "  cron_expr:           0 3 * * *\n"
       "  tz:                  Europe/Berlin\n"
       "  target:              crew\n"
       "  worker_list:         [a, b]\n"
       "  max_inflight:        3\n"
       "  missed_fire_policy:  catch_up\n"
       "  next_fire_at:        2030-01-01T02:00:00Z\n"
       "  last_fired_at:       2029-12-31T02:00:00+00:00\n"
       "  description:         nightly report\n"},
      {"NothingButDefaults", "{}", "Schedule: ?\n" + kDefaults + "  max_inflight:        1\n" + kTail},
      {"EmptyTextsAreShown", R"({"tenant_id":"","target":"","description":""})",
       "Schedule: ?\n  tenant_id:           \n" + kDefaults +
           "  target:              \n  max_inflight:        1\n" + kTail + "  description:         \n"},
      {"AnEmptyWorkerListWritesNoLine", R"({"worker_list":[]})",
       "Schedule: ?\n" + kDefaults + "  max_inflight:        1\n" + kTail},
      {"AWorkerListWithoutStringsWritesEmptyBrackets", R"({"worker_list":[1,{}]})",
       "Schedule: ?\n" + kDefaults + "  worker_list:         []\n  max_inflight:        1\n" + kTail},
      {"MaxInflightTwoAndAHalf", R"({"max_inflight":2.5})", "Schedule: ?\n" + kDefaults + "  max_inflight:        1\n" + kTail},
      {"MaxInflightNegative", R"({"max_inflight":-1})", "Schedule: ?\n" + kDefaults + "  max_inflight:        1\n" + kTail},
      {"MaxInflightAsText", R"({"max_inflight":"4"})", "Schedule: ?\n" + kDefaults + "  max_inflight:        1\n" + kTail},
      {"MaxInflightZero", R"({"max_inflight":0})", "Schedule: ?\n" + kDefaults + "  max_inflight:        0\n" + kTail},
      {"MaxInflightLargest", R"({"max_inflight":18446744073709551615})",
       "Schedule: ?\n" + kDefaults + "  max_inflight:        18446744073709551615\n" + kTail},
      {"MistypedOptionalTextsAreLeftOut", R"({"tenant_id":1,"target":null,"last_fired_at":false,"description":[]})",
       "Schedule: ?\n" + kDefaults + "  max_inflight:        1\n" + kTail},
      {"ControlCharactersAreEscaped", R"({"name":"a\u001b[31m\nb","description":"x\ry"})",
       "Schedule: a\\u001b[31m\\u000ab\n" + kDefaults + "  max_inflight:        1\n" + kTail +
           "  description:         x\\u000dy\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render_schedule_describe_text(Json::parse(c.entry)), c.expected);
  }
}

// The name shown is the reply's "name" when it is a string, even an empty one, and the name passed
// in otherwise. dag_id is shown only when it is a string and becomes "?" otherwise.
TEST(RenderScheduleTriggerTextTest, TheReplysNameElseTheOneAskedFor) {
  struct Case {
    std::string reply;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {R"({"name":"nightly","dag_id":"dag-sched-1","tenant_id":"default"})",
       "Schedule 'nightly' triggered. dag_id=dag-sched-1\n"},
      {R"({"name":"other","dag_id":"d"})", "Schedule 'other' triggered. dag_id=d\n"},
      {R"({"name":"","dag_id":"d"})", "Schedule '' triggered. dag_id=d\n"},
      {R"({"name":5,"dag_id":7})", "Schedule 'nightly' triggered. dag_id=?\n"},
      {"{}", "Schedule 'nightly' triggered. dag_id=?\n"},
      {"null", "Schedule 'nightly' triggered. dag_id=?\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    EXPECT_EQ(render_schedule_trigger_text(Json::parse(c.reply), "nightly"), c.expected);
  }
}

}  // namespace
}  // namespace agent_cli
