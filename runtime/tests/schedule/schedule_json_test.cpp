// The view of a stored schedule (its 16 keys, in ascending order, instants "+00:00" with the
// fewest fraction digits) and the input of a fire's run.

#include "agent_runtime/schedule/schedule_json.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "agent_proto/json/exact_equal.hpp"
#include "support/instants.hpp"

namespace agent_runtime::schedule {
namespace {

using agent_proto::Json;
using agent_proto::time::Timestamp;
using test_support::at;

// Builds an entry with only the fields every case needs; source stays at its default, which the
// NeverFired text shows as "dynamic".
ScheduleEntry entry_named(std::string name) {
  ScheduleEntry entry;
  entry.name = std::move(name);
  entry.tenant_id = "acme";
  entry.spec.cron_expr = "0 9 * * 1-5";
  entry.spec.tz = "Europe/Berlin";
  entry.created_at = at("2025-01-02T03:04:05Z");
  return entry;
}

// Each case pairs an entry and an optional next fire with the exact dumped text, so the key order
// and the instant format are checked along with the values.
TEST(ScheduleJsonTest, EntryToJsonWritesEveryKey) {
  struct Case {
    std::string_view name;
    ScheduleEntry entry;
    std::optional<Timestamp> next;
    std::string_view text;
  };
  ScheduleEntry full = entry_named("full");
  full.source = ScheduleSource::declared;
  // The worker list is given out of order and stays "b","a" in the view, while the input object
  // below is written with sorted keys.
  full.spec.worker_list = {"b", "a"};
  full.spec.input = Json{{"z", 1}, {"a", Json::array({true, nullptr})}};
  // This is the largest 32-bit unsigned value, and it must come out as a plain integer with no
  // sign or wrap.
  full.spec.max_inflight = 4294967295U;
  full.spec.missed_fire_policy = MissedFirePolicy::run_all;
  full.spec.description = "weekdays";
  full.owning_extension = "ext-1";
  full.created_by_api_key_id = "key-9";
  // The fraction keeps only as many three-digit groups as it needs: .000001 keeps six digits, .12
  // on the next line becomes .120, .123456789 keeps nine, and a whole second has no fraction.
  full.created_at = at("2025-01-02T03:04:05.000001Z");
  full.last_fired_at = at("2025-03-03T08:00:00.12Z");

  ScheduleEntry never_fired = entry_named("never");
  never_fired.spec.target = "collect";
  // A non-object input appears in the view exactly as stored, unlike the run envelope, which turns
  // it into an empty object.
  never_fired.spec.input = "text input, kept as stored";
  never_fired.spec.missed_fire_policy = MissedFirePolicy::run_one;
  never_fired.created_at = at("2025-01-02T03:04:05.123456789Z");

  const std::vector<Case> cases = {
      {"Full", full, at("2025-03-04T08:00:00Z"),
       R"({"created_at":"2025-01-02T03:04:05.000001+00:00","created_by_api_key_id":"key-9","cron_expr":"0 9 * * 1-5",)"
       R"("description":"weekdays","input":{"a":[true,null],"z":1},"last_fired_at":"2025-03-03T08:00:00.120+00:00",)"
       R"("max_inflight":4294967295,"missed_fire_policy":"run_all","name":"full","next_fire_at":"2025-03-04T08:00:00+00:00",)"
       R"("owning_extension":"ext-1","source":"declared","target":null,"tenant_id":"acme","tz":"Europe/Berlin",)"
       R"("worker_list":["b","a"]})"},
      {"NeverFired", never_fired, std::nullopt,
       R"({"created_at":"2025-01-02T03:04:05.123456789+00:00","created_by_api_key_id":null,"cron_expr":"0 9 * * 1-5",)"
       R"("description":null,"input":"text input, kept as stored","last_fired_at":null,"max_inflight":1,)"
       R"("missed_fire_policy":"run_one","name":"never","next_fire_at":null,"owning_extension":null,)"
       R"("source":"dynamic","target":"collect","tenant_id":"acme","tz":"Europe/Berlin","worker_list":[]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The next fire is not part of the entry. It is passed in separately and written as
    // next_fire_at, or as null when it is absent.
    const Json view = entry_to_json(c.entry, c.next);
    // All 16 keys are present even when most values are null.
    EXPECT_EQ(view.size(), 16U);
    EXPECT_EQ(agent_proto::json::dump(view), c.text);
  }
}

// The run's input: exactly "scheduled_fire" and "input"; an object input is copied (an empty one
// stays empty), any other input becomes an empty object; missed instants keep their order.
TEST(ScheduleJsonTest, ComposeInputEnvelope) {
  struct Case {
    std::string_view name;
    Json input;
    Json expected_input;
  };
  const std::vector<Case> cases = {
      {"Object", Json{{"k", Json{{"deep", 1}}}}, Json{{"k", Json{{"deep", 1}}}}},
      {"EmptyObject", Json::object(), Json::object()},
      {"Text", "text", Json::object()},
      {"Array", Json::array({1, 2}), Json::object()},
      {"Null", nullptr, Json::object()},
      {"Number", 2.5, Json::object()},
      {"Boolean", false, Json::object()},
  };
  // The missed instants are deliberately out of time order (11:00 before 10:00:00.5) so that any
  // sorting would show. The .5 also checks that it is written as .500.
  const std::vector<Timestamp> missed = {at("2025-03-01T11:00:00Z"), at("2025-03-01T10:00:00.5Z")};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScheduleEntry entry = entry_named("nightly");
    entry.source = ScheduleSource::declared;
    entry.spec.input = c.input;
    const Json envelope =
        compose_input_envelope(entry, at("2025-03-01T12:15:00.000250Z"), at("2025-03-01T12:00:00Z"), missed);
    const Json expected = {{"scheduled_fire",
                            {{"name", "nightly"},
                             {"tenant_id", "acme"},
                             {"fired_at", "2025-03-01T12:15:00.000250+00:00"},
                             {"scheduled_for", "2025-03-01T12:00:00+00:00"},
                             {"missed_fires_in_catch_up",
                              Json::array({"2025-03-01T11:00:00+00:00", "2025-03-01T10:00:00.500+00:00"})},
                             {"source", "declared"}}},
                           {"input", c.expected_input}};
    // On failure, the dumped envelope is printed to show which part differs.
    EXPECT_TRUE(agent_proto::json::exact_equal(envelope, expected)) << envelope.dump();
  }
}

}  // namespace
}  // namespace agent_runtime::schedule
