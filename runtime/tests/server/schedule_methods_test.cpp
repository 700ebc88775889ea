// The "schedule." requests over the Unix socket of a started runtime whose schedules run on a
// manual clock: every refusal with its exact code, text and details (and nothing stored or
// started after it), the values a created schedule is stored with, listings and their filters,
// manual fires beyond the in-flight limit, deletion, and the organisation rules of multi-tenant
// operation.

#include "server/schedule_methods.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "agent_proto/json/exact_equal.hpp"
#include "agent_runtime/schedule/cron_schedule.hpp"
#include "schedule/schedule_runtime.hpp"
#include "schedule/store_forms.hpp"
#include "support/instants.hpp"
#include "support/key_ring.hpp"
#include "support/stand_in_extension.hpp"
#include "support/response_checks.hpp"
#include "support/workflow_fixture.hpp"

namespace agent_runtime::server {
namespace {

using namespace std::chrono_literals;
using agent_auth::scope::Scope;
using agent_proto::FrameworkError;
using agent_proto::FrameworkErrorCode;
using agent_proto::Json;
using agent_proto::ResponseMsg;
using schedule::ScheduleSource;
using test_support::at;
using test_support::error_of;
using test_support::expect_error;
using test_support::ExpectedError;
using test_support::expect_exact;
using test_support::keys_of;
using test_support::result_of;
using test_support::ScheduleRuntime;
using test_support::schedule_spec;
using test_support::ScriptedStandIn;
using test_support::StandInExtension;

// A started runtime on 2025-03-01T08:59:00Z with a declared schedule "nightly" and a dynamic
// "hourly" stored under "default" before the start (so both have tasks), and a client.
class ScheduleRequestsTest : public testing::Test {
 protected:
  // The store is filled before start() so that start finds both schedules; sleeping(2) then
  // confirms each got a task waiting on the manual clock before any request is sent.
  void SetUp() override {
    runtime_.store_schedule("default", "nightly", schedule_spec("0 2 * * *", "collect"), std::nullopt,
                            ScheduleSource::declared);
    runtime_.store_schedule("default", "hourly", schedule_spec("0 * * * *", "collect"));
    ASSERT_TRUE(runtime_.start());
    // Later tests compare against this count of two sleeping tasks, so any request that wrongly
    // spawned or stopped a task shows up as a different number.
    ASSERT_TRUE(runtime_.sleeping(2));
    client_.emplace(runtime_.socket_path());
    ASSERT_TRUE(client_->register_client("operator"));
  }

  // Forwards to the client registered in SetUp; an empty optional means no response arrived, which
  // the result and error helpers then reject.
  std::optional<ResponseMsg> call(std::string_view method, const Json& params) { return client_->call(method, params); }

  // "tenant/name" of every stored schedule.
  std::vector<std::string> stored() {
    // The snapshot runs to completion on the runtime; a failed read yields an empty list, so a
    // comparison against stored names fails instead of crashing.
    auto all = runtime_.run(runtime_.driver().store()->snapshot());
    return all ? keys_of(*all) : std::vector<std::string>{};
  }

  // The manual clock starts one minute before 09:00, so a cron of "0 9 * * *" or "30 9 * * *" is
  // still due later the same day.
  ScheduleRuntime runtime_{at("2025-03-01T08:59:00Z")};
  std::optional<StandInExtension> client_;
};

// Every refusal of the four requests in single-tenant operation, each with its code, text and
// details; the checks come in their order (a bad name before an empty cron text, a bad policy
// before both targets). None stores a schedule or starts a task.
TEST_F(ScheduleRequestsTest, RefusesBadRequestsWithExactErrors) {
  // The parser's own error text is taken here and spliced into the expected message of the
  // "CreateBadCron" case, so the test follows the parser's wording rather than copying it.
  const auto bad_cron = schedule::CronSchedule::parse("61 * * * *");
  ASSERT_FALSE(bad_cron.has_value());
  // Config refusals carry the schedule name plus a "reason" equal to the message text itself, so
  // the same string is used for both.
  auto invalid = [](std::string_view name, std::string message) {
    Json details{{"name", name}, {"reason", message}};
    return ExpectedError{FrameworkErrorCode::ScheduleConfigInvalid, std::move(message), std::move(details)};
  };
  // Protocol-shape refusals carry no details at all, which is why the third member is null.
  auto malformed = [](std::string message) {
    return ExpectedError{FrameworkErrorCode::ProtoMalformedMessage, std::move(message), nullptr};
  };
  // The name in the message is the trimmed one: "  daily report " is reported as "daily report",
  // so trimming happens before the character check.
  auto illegal = [](std::string_view name) {
    return ExpectedError{FrameworkErrorCode::ProtoMalformedMessage,
                   "schedule.create: name '" + std::string(name) +
                       "' contains an illegal character; names must not contain '/' or whitespace",
                   Json{{"name", name}}};
  };
  // A valid create request; every create case below is this base with one or two keys changed or
  // removed, so each case isolates a single fault.
  const Json base{{"name", "report"}, {"cron_expr", "0 9 * * *"}, {"target", "collect"}};
  // Overwrites or adds each key of the changes object on a copy of the base, leaving the base
  // itself untouched for the next case.
  auto with = [&](Json changes) {
    Json params = base;
    for (auto& [key, value] : changes.items()) params[key] = value;
    return params;
  };
  // Removes one key from a copy of the base, producing the missing-field variants.
  auto without = [&](std::string_view key) {
    Json params = base;
    params.erase(std::string(key));
    return params;
  };
  struct Case {
    std::string name;
    std::string method;
    Json params;
    ExpectedError refusal;
  };
  // Order matters in several cases: "CreateIllegalNameBeforeCron" pairs a bad name with an empty
  // cron and expects the name refusal, and "CreatePolicyInCapitals" sets both targets yet expects
  // the policy refusal. "CreateBlankName" uses only whitespace, including an ideographic space, so
  // after trimming it counts as empty, while a no-break space inside a name is illegal.
  // "CreateEmptyTargetOnly" shows that an empty target and a worker list of numbers both count as
  // unset. 2^32 as max_inflight is refused as zero. "TriggerUntrimmedName" shows trigger keeps the
  // name untrimmed.
  const std::vector<Case> cases = {
      {"CreateArray", "schedule.create", Json::array({base}),
       malformed("schedule.create requires a JSON object payload")},
      {"CreateNull", "schedule.create", nullptr, malformed("schedule.create requires a JSON object payload")},
      {"CreateNoName", "schedule.create", without("name"),
       malformed("schedule.create requires a non-empty 'name' string")},
      {"CreateBlankName", "schedule.create", with({{"name", " \t\u3000"}}),
       malformed("schedule.create requires a non-empty 'name' string")},
      {"CreateNumericName", "schedule.create", with({{"name", 5}}),
       malformed("schedule.create requires a non-empty 'name' string")},
      {"CreateNameWithSpace", "schedule.create", with({{"name", "  daily report "}}), illegal("daily report")},
      {"CreateNameWithTab", "schedule.create", with({{"name", "daily\treport"}}), illegal("daily\treport")},
      {"CreateNameWithSlash", "schedule.create", with({{"name", "daily/report"}}), illegal("daily/report")},
      {"CreateNameWithNoBreakSpace", "schedule.create", with({{"name", "daily\u00a0report"}}),
       illegal("daily\u00a0report")},
      {"CreateIllegalNameBeforeCron", "schedule.create", with({{"name", "a b"}, {"cron_expr", ""}}), illegal("a b")},
      {"CreateNoCron", "schedule.create", without("cron_expr"),
       ExpectedError{FrameworkErrorCode::ScheduleConfigInvalid, "schedule.create requires a non-empty 'cron_expr' string",
               Json{{"name", "report"}, {"reason", "empty_cron_expr"}}}},
      {"CreateBlankCron", "schedule.create", with({{"cron_expr", " \n "}}),
       ExpectedError{FrameworkErrorCode::ScheduleConfigInvalid, "schedule.create requires a non-empty 'cron_expr' string",
               Json{{"name", "report"}, {"reason", "empty_cron_expr"}}}},
      {"CreatePolicyInCapitals", "schedule.create",
       with({{"missed_fire_policy", "SKIP"}, {"worker_list", Json::array({"gather"})}}),
       ExpectedError{FrameworkErrorCode::ScheduleConfigInvalid,
               "schedule.create: missed_fire_policy 'SKIP' is not one of skip / run_one / run_all",
               Json{{"name", "report"}}}},
      {"CreateNeitherTarget", "schedule.create", without("target"), invalid("report", "target or worker_list must be set")},
      {"CreateEmptyTargetOnly", "schedule.create", with({{"target", ""}, {"worker_list", Json::array({7})}}),
       invalid("report", "target or worker_list must be set")},
      {"CreateBothTargets", "schedule.create", with({{"worker_list", Json::array({"gather"})}}),
       invalid("report", "target and worker_list both set; exactly one is allowed")},
      {"CreateMaxInflightZero", "schedule.create", with({{"max_inflight", 0}}),
       invalid("report", "max_inflight must be greater than zero")},
      {"CreateMaxInflightTwoToThe32", "schedule.create", with({{"max_inflight", 4294967296ULL}}),
       invalid("report", "max_inflight must be greater than zero")},
      {"CreateUnknownZone", "schedule.create", with({{"tz", "Mars/Olympus_Mons"}}),
       invalid("report", "tz 'Mars/Olympus_Mons' is not in the IANA database")},
      {"CreateBadCron", "schedule.create", with({{"cron_expr", "61 * * * *"}}),
       invalid("report", "invalid cron expression: " + bad_cron.error())},
      {"CreateOverDeclared", "schedule.create", with({{"name", "nightly"}}),
       ExpectedError{FrameworkErrorCode::RegistryConflict, "Schedule 'nightly' is already registered as a declared schedule",
               Json{{"name", "nightly"}, {"source", "declared"}, {"tenant_id", "default"}}}},
      {"CreateTakenName", "schedule.create", with({{"name", " hourly "}}),
       ExpectedError{FrameworkErrorCode::RegistryConflict, "Schedule 'hourly' is already registered for tenant 'default'",
               Json{{"name", "hourly"}, {"source", "dynamic"}, {"tenant_id", "default"}}}},
      {"DeleteText", "schedule.delete", "hourly", malformed("schedule.delete requires a JSON object payload")},
      {"DeleteNoName", "schedule.delete", Json{{"tenant_id", "default"}},
       malformed("schedule.delete requires a non-empty 'name' string")},
      {"DeleteEmptyName", "schedule.delete", Json{{"name", ""}},
       malformed("schedule.delete requires a non-empty 'name' string")},
      {"DeleteDeclared", "schedule.delete", Json{{"name", "nightly"}, {"tenant_id", " default "}},
       ExpectedError{FrameworkErrorCode::RegistryConflict,
               "Schedule 'nightly' is declared by an extension; declared schedules disappear on extension "
               "disconnect, not via schedule.delete",
               Json{{"name", "nightly"}, {"source", "declared"}, {"tenant_id", "default"}}}},
      {"TriggerArray", "schedule.trigger", Json::array(), malformed("schedule.trigger requires a JSON object payload")},
      {"TriggerNumericName", "schedule.trigger", Json{{"name", 3}},
       malformed("schedule.trigger requires a non-empty 'name' string")},
      {"TriggerUnknown", "schedule.trigger", Json{{"name", "missing"}},
       ExpectedError{FrameworkErrorCode::RegistryNotFound,
               "Schedule 'missing' is not registered: schedule 'missing' for tenant 'default' not found",
               Json{{"schedule", "missing"}, {"tenant_id", "default"}}}},
      {"TriggerUntrimmedName", "schedule.trigger", Json{{"name", " hourly"}, {"tenant_id", "acme"}},
       ExpectedError{FrameworkErrorCode::RegistryNotFound,
               "Schedule ' hourly' is not registered: schedule ' hourly' for tenant 'acme' not found",
               Json{{"schedule", " hourly"}, {"tenant_id", "acme"}}}},
      {"ListSourceInCapitals", "schedule.list", Json{{"source", "Dynamic"}},
       malformed("schedule.list: unknown source 'Dynamic' (expected declared | dynamic | all)")},
  };
  // SCOPED_TRACE tags any failing expectation with the case name, so a failure in the shared loop
  // still points to its case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_error(call(c.method, c.params), c.refusal);
  }
  // After every refusal the store still holds only the two schedules from SetUp, in tenant/name
  // order.
  EXPECT_EQ(stored(), (std::vector<std::string>{"default/hourly", "default/nightly"}));
  // Still two sleeping tasks: no refused request started one.
  EXPECT_TRUE(runtime_.sleeping(2));
}

// The values a created schedule is stored with, read back from the store: trimmed name and
// tenant, the lenient readings of the limit, the policy, the worker list and the input, and the
// defaults.
TEST_F(ScheduleRequestsTest, StoresWhatCreateReads) {
  // One create request and where its schedule should land after trimming and defaulting.
  struct Case {
    std::string name;
    Json params;  // besides "cron_expr"
    std::string tenant;
    std::string stored_name;
    // Adjusts a default spec into the one expected; a case that changes nothing expects the plain
    // defaults.
    std::function<void(schedule::ScheduleSpec&)> expected;  // from the defaults over target "collect"
  };
  // No-op adjustment: the stored spec must equal the defaults with target "collect".
  auto target = [](schedule::ScheduleSpec&) {};
  // Lenient readings: a negative, fractional or text limit, or a numeric policy, falls back to the
  // default instead of being refused. A limit of 2^32 + 1 keeps its low 32 bits, which leave 1,
  // and is expected to match the default. A numeric tenant_id ("EveryField") falls back to
  // "default". The same name under another tenant ("SameNameOtherTenant") is accepted beside
  // "default/hourly".
  const std::vector<Case> cases = {
      {"TrimmedNameAndTenant", Json{{"name", " \u2003padded\t"}, {"target", "collect"}, {"tenant_id", "  acme "}},
       "acme", "padded", target},
      {"NegativeLimitIsOne", Json{{"name", "negative"}, {"target", "collect"}, {"max_inflight", -1}}, "default",
       "negative", target},
      {"FractionalLimitIsOne", Json{{"name", "fraction"}, {"target", "collect"}, {"max_inflight", 2.5}}, "default",
       "fraction", target},
      {"LimitAboveTwoToThe32KeepsLowBits",
       Json{{"name", "wrapped"}, {"target", "collect"}, {"max_inflight", 4294967297ULL}}, "default", "wrapped", target},
      {"TextLimitIsOne", Json{{"name", "text-limit"}, {"target", "collect"}, {"max_inflight", "4"}}, "default",
       "text-limit", target},
      {"GivenLimit", Json{{"name", "seven"}, {"target", "collect"}, {"max_inflight", 7}}, "default", "seven",
       [](schedule::ScheduleSpec& spec) { spec.max_inflight = 7; }},
      {"NumericPolicyIsSkip", Json{{"name", "policy"}, {"target", "collect"}, {"missed_fire_policy", 2}}, "default",
       "policy", target},
      {"RunAllPolicy", Json{{"name", "run-all"}, {"target", "collect"}, {"missed_fire_policy", "run_all"}}, "default",
       "run-all", [](schedule::ScheduleSpec& spec) { spec.missed_fire_policy = schedule::MissedFirePolicy::run_all; }},
      {"WorkerListTextsOnly",
       Json{{"name", "workers"}, {"target", ""}, {"worker_list", Json::array({1, "gather", nullptr, "", "report"})}},
       "default", "workers",
       [](schedule::ScheduleSpec& spec) {
         // The empty target counts as unset, so the stored spec has no target at all rather than
         // an empty one.
         spec.target.reset();
         // Only string entries survive: 1 and null are dropped, while the empty string is kept in
         // its place.
         spec.worker_list = {"gather", "", "report"};
       }},
      {"NullInputKept", Json{{"name", "null-input"}, {"target", "collect"}, {"input", nullptr}}, "default",
       "null-input", [](schedule::ScheduleSpec& spec) { spec.input = nullptr; }},
      {"EveryField",
       Json{{"name", "full"},
            {"target", "collect"},
            {"tz", "Europe/Berlin"},
            {"input", Json{{"region", "eu"}}},
            {"description", ""},
            {"tenant_id", 5}},
       "default", "full",
       [](schedule::ScheduleSpec& spec) {
         spec.tz = "Europe/Berlin";
         spec.input = Json{{"region", "eu"}};
         spec.description = "";
       }},
      {"SameNameOtherTenant", Json{{"name", "hourly"}, {"target", "collect"}, {"tenant_id", "acme"}}, "acme", "hourly",
       target},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json params = c.params;
    // The cron text carries leading spaces and a trailing newline; the expected spec uses the
    // trimmed "0 9 * * *", so create stores it trimmed.
    params["cron_expr"] = "  0 9 * * *\n";
    // The reply reports the name and tenant as stored, that is after trimming and the tenant
    // fallback.
    const Json reply = result_of(call("schedule.create", params));
    EXPECT_EQ(reply.value("name", ""), c.stored_name);
    EXPECT_EQ(reply.value("tenant_id", ""), c.tenant);
    // Looked up under the expected tenant and name, so a schedule stored under the untrimmed key
    // would not be found.
    const auto entry = runtime_.stored(c.tenant, c.stored_name);
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->source, ScheduleSource::dynamic);
    // A schedule created over the socket is dynamic, and this client registered without a key, so
    // neither an owning extension nor a key id is recorded.
    EXPECT_FALSE(entry->owning_extension.has_value());
    EXPECT_FALSE(entry->created_by_api_key_id.has_value());
    schedule::ScheduleSpec expected = schedule_spec("0 9 * * *", "collect");
    c.expected(expected);
    test_support::expect_same_spec(entry->spec, expected);
  }
  // Each created schedule got its task.
  EXPECT_TRUE(runtime_.sleeping(2 + cases.size()));
}

// A created schedule answers its creation and next fire, and is listed with every key of its
// view; the filters by source (a number lists all) and by tenant ("" matches nothing).
TEST_F(ScheduleRequestsTest, CreatesAndListsWithFilters) {
  // Created under "acme" with a worker list instead of a target, so the view below shows a null
  // target.
  const Json created = result_of(call(
      "schedule.create",
      Json{{"name", "report"}, {"cron_expr", "30 9 * * *"}, {"worker_list", Json::array({"gather"})},
           {"tenant_id", "acme"}, {"input", Json{{"n", 3}}}, {"description", "morning"}, {"max_inflight", 2}}));
  // created_at is the manual clock's time; with the clock at 08:59 the cron "30 9 * * *" next
  // fires at 09:30 the same day.
  expect_exact(created, Json{{"created_at", "2025-03-01T08:59:00+00:00"},
                             {"name", "report"},
                             {"next_fire_at", "2025-03-01T09:30:00+00:00"},
                             {"tenant_id", "acme"}});
  // Every field of a listed schedule; unset optional fields appear as null rather than being left
  // out, and tz defaults to UTC.
  const Json view{{"name", "report"},
                  {"tenant_id", "acme"},
                  {"source", "dynamic"},
                  {"cron_expr", "30 9 * * *"},
                  {"tz", "UTC"},
                  {"target", nullptr},
                  {"worker_list", Json::array({"gather"})},
                  {"input", Json{{"n", 3}}},
                  {"max_inflight", 2},
                  {"missed_fire_policy", "skip"},
                  {"description", "morning"},
                  {"owning_extension", nullptr},
                  {"created_at", "2025-03-01T08:59:00+00:00"},
                  {"last_fired_at", nullptr},
                  {"created_by_api_key_id", nullptr},
                  {"next_fire_at", "2025-03-01T09:30:00+00:00"}};
  // Guards the key count so a view that gains or loses a key cannot pass expect_exact by accident.
  ASSERT_EQ(view.size(), 16U);
  expect_exact(result_of(call("schedule.list", Json{{"tenant_id", "acme"}})), Json{{"schedules", Json::array({view})}});

  // Reduces a listing to "tenant/name" strings in the order the reply gives them.
  auto names = [&](const Json& params) {
    std::vector<std::string> listed;
    const Json reply = result_of(call("schedule.list", params));
    for (const Json& schedule : reply.at("schedules")) {
      listed.push_back(schedule.at("tenant_id").get<std::string>() + "/" + schedule.at("name").get<std::string>());
    }
    return listed;
  };
  using Names = std::vector<std::string>;
  // With no filter, the listing is ordered by tenant and then name.
  EXPECT_EQ(names(Json::object()), (Names{"acme/report", "default/hourly", "default/nightly"}));
  // A non-object payload is not refused by list; it behaves like no filter at all.
  EXPECT_EQ(names(Json::array({"declared"})), (Names{"acme/report", "default/hourly", "default/nightly"}));
  EXPECT_EQ(names(Json{{"source", "all"}}), (Names{"acme/report", "default/hourly", "default/nightly"}));
  // A source that is not a string is ignored and lists everything, while an unknown string is
  // refused with an error.
  EXPECT_EQ(names(Json{{"source", 4}}), (Names{"acme/report", "default/hourly", "default/nightly"}));
  EXPECT_EQ(names(Json{{"source", "declared"}}), (Names{"default/nightly"}));
  EXPECT_EQ(names(Json{{"source", "dynamic"}, {"tenant_id", "default"}}), (Names{"default/hourly"}));
  // Tenant filters match exactly: "" matches no schedule and is not read as unset, and " acme" is
  // not trimmed.
  EXPECT_EQ(names(Json{{"tenant_id", ""}}), Names{});
  EXPECT_EQ(names(Json{{"tenant_id", " acme"}}), Names{});
  // The listed next fire follows the clock.
  runtime_.clock().set_wall(at("2025-03-01T09:45:00Z"));
  // With the clock moved to 09:45, today's 09:30 has passed, so the next fire rolls to 09:30 on
  // the following day.
  EXPECT_EQ(result_of(call("schedule.list", Json{{"tenant_id", "acme"}})).at("schedules")[0].at("next_fire_at"),
            "2025-03-02T09:30:00+00:00");
}

// A manual fire answers its "dag-sched-" id while the run is still going, also when the
// schedule's in-flight limit is reached; the runs carry that id.
TEST_F(ScheduleRequestsTest, TriggersBeyondTheInFlightLimit) {
  ScriptedStandIn extension(runtime_.socket_path(), "ext", test_support::schedule_listener({"hold"}),
                            test_support::by_worker({{"hold", test_support::holds(Json{{"ok", true}})}}));
  // A yearly cron, so no timed fire falls within the test and only the manual triggers below start
  // runs.
  ASSERT_TRUE(result_of(call("schedule.create", Json{{"name", "slow"}, {"cron_expr", "0 0 1 1 *"}, {"target", "hold"}}))
                  .is_object());
  std::vector<std::string> fire_ids;
  // The second trigger comes while the first run is still held, so the schedule's in-flight limit
  // is already reached when it is sent.
  for (std::size_t i = 1; i <= 2; ++i) {
    const Json fired = result_of(call("schedule.trigger", Json{{"name", "slow"}}));
    const std::string dag_id = fired.value("dag_id", "");
    // rfind at position 0 checks that the id starts with the prefix.
    EXPECT_EQ(dag_id.rfind("dag-sched-", 0), 0U) << dag_id;
    // 42 characters: the 10-character "dag-sched-" prefix followed by 32 more.
    EXPECT_EQ(dag_id.size(), 42U);
    expect_exact(fired, Json{{"dag_id", dag_id}, {"name", "slow"}, {"tenant_id", "default"}});
    // Waiting for i requests confirms each fire reached the extension before the next trigger, so
    // request order matches fire order.
    ASSERT_TRUE(extension.wait_for_requests(i));
    fire_ids.push_back(dag_id);
  }
  EXPECT_NE(fire_ids[0], fire_ids[1]);
  const auto requests = extension.requests();
  EXPECT_EQ(requests[0].params.value("dag_id", ""), fire_ids[0]);
  EXPECT_EQ(requests[1].params.value("dag_id", ""), fire_ids[1]);
  // Releasing the held replies lets both runs finish, each emitting its own "schedule_dispatched"
  // event.
  extension.release_held();
  ASSERT_TRUE(extension.wait_for_events("schedule_dispatched", 2));
}

// Deleting a dynamic schedule answers true and stops its task; a second delete answers false.
// The declared schedule survives a delete and still fires.
TEST_F(ScheduleRequestsTest, DeletesDynamicSchedulesOnly) {
  // This extension answers every request with an empty result at once, so the nightly fire below
  // completes without holding.
  ScriptedStandIn extension(runtime_.socket_path(), "ext", test_support::schedule_listener({"collect"}),
                            [](const agent_proto::RequestMsg&) { return test_support::ScriptedReply::result(Json{}); });
  // Deletion reports whether something was removed, along with the name and the resolved tenant.
  expect_exact(result_of(call("schedule.delete", Json{{"name", "hourly"}})),
               Json{{"deleted", true}, {"name", "hourly"}, {"tenant_id", "default"}});
  // Only nightly's task remains, so deleting hourly also ended its task.
  EXPECT_TRUE(runtime_.sleeping(1));
  // Deleting what is already gone is not an error: it answers deleted false.
  expect_exact(result_of(call("schedule.delete", Json{{"name", "hourly"}, {"tenant_id", "default"}})),
               Json{{"deleted", false}, {"name", "hourly"}, {"tenant_id", "default"}});
  // The declared schedule refuses deletion with a conflict and stays stored.
  EXPECT_EQ(error_of(call("schedule.delete", Json{{"name", "nightly"}})).code, FrameworkErrorCode::RegistryConflict);
  EXPECT_EQ(stored(), std::vector<std::string>{"default/nightly"});

  // Moving the clock to 02:00 the next day makes nightly's "0 2 * * *" due.
  runtime_.clock().set_wall(at("2025-03-02T02:00:00Z"));
  ASSERT_TRUE(extension.wait_for_events("schedule_dispatched", 1));
  // The fired event names the declared schedule, so it is still live after the refused delete.
  EXPECT_EQ(extension.events_of("schedule_fired").at(0).data.at("schedule"), "nightly");
}

// In multi-tenant operation a tenant must be named, a key of one organisation reaches only its
// own schedules (listings included), and "super_admin" reaches every organisation.
TEST(ScheduleRequestsTenantsTest, KeysReachTheirOwnOrganisation) {
  // Shared between the server hook, which installs it as the key store, and the test, which issues
  // keys into it.
  auto keys = std::make_shared<test_support::KeyRing>();
  std::string key_a;
  std::string key_b;
  std::string key_super;
  ScheduleRuntime runtime(
      at("2025-03-01T08:59:00Z"),
      [](config::RuntimeConfig& config) {
        // Multi-tenant mode makes tenant_id mandatory on create, delete and trigger and ties each
        // key to its organisation.
        config.multi_tenant = true;
        // A small argon2 memory and a single iteration keep each key check cheap during
        // registration.
        config.auth.argon2.memory_kib = 8;
        config.auth.argon2.iterations = 1;
      },
      nullptr,
      [&](RuntimeServer server) {
        // Keys are issued inside the server hook, before start, so they exist before any client
        // registers with them. key_super belongs to org-a but carries super_admin scope.
        key_a = keys->issue(Scope::schedule_admin, "org-a");
        key_b = keys->issue(Scope::admin, "org-b");
        key_super = keys->issue(Scope::super_admin, "org-a");
        return std::move(server).with_api_key_store(keys);
      });
  ASSERT_TRUE(runtime.start());
  StandInExtension a(runtime.socket_path());
  ASSERT_TRUE(a.register_client("client-a", key_a));
  StandInExtension b(runtime.socket_path());
  ASSERT_TRUE(b.register_client("client-b", key_b));
  StandInExtension super(runtime.socket_path());
  ASSERT_TRUE(super.register_client("client-super", key_super));

  const Json schedule{{"name", "report"}, {"cron_expr", "0 9 * * *"}, {"target", "collect"}};
  // Builds the create payload, adding tenant_id only when one is given.
  auto in = [&](std::optional<std::string> tenant) {
    Json params = schedule;
    if (tenant) params["tenant_id"] = *tenant;
    return params;
  };
  // Raised when tenant_id is absent or blank, before any organisation check.
  const ExpectedError missing{FrameworkErrorCode::ProtoMalformedMessage, "tenant_id is required when QUELMO_MULTI_TENANT=1",
                        nullptr};
  // Raised when a caller names an organisation other than its key's, with the requested tenant in
  // the details.
  const ExpectedError denied{FrameworkErrorCode::AuthorizationDenied, "tenant 'org-a' is not the caller's organisation",
                       Json{{"tenant_id", "org-a"}}};
  expect_error(a.call("schedule.create", in(std::nullopt)), missing);
  // A blank tenant is treated the same as an absent one.
  expect_error(a.call("schedule.create", in(" ")), missing);
  expect_error(a.call("schedule.delete", Json{{"name", "report"}}), missing);
  expect_error(a.call("schedule.trigger", Json{{"name", "report"}}), missing);
  // The tenant is trimmed before being compared with the key's organisation, so " org-a " passes.
  EXPECT_TRUE(result_of(a.call("schedule.create", in(" org-a "))).is_object());
  // b's key has admin scope, yet admin scope does not reach another organisation; create, delete,
  // trigger and list are all denied.
  expect_error(b.call("schedule.create", in("org-a")), denied);
  expect_error(b.call("schedule.delete", Json{{"name", "report"}, {"tenant_id", "org-a"}}), denied);
  expect_error(b.call("schedule.trigger", Json{{"name", "report"}, {"tenant_id", "org-a"}}), denied);
  expect_error(b.call("schedule.list", Json{{"tenant_id", "org-a"}}), denied);
  EXPECT_TRUE(result_of(b.call("schedule.create", in("org-b"))).is_object());
  // super_admin can create in org-c, an organisation none of the keys belongs to.
  EXPECT_TRUE(result_of(super.call("schedule.create", in("org-c"))).is_object());

  // Collects only the tenant of each listed schedule, in reply order.
  auto listed = [](StandInExtension& client, const Json& params) {
    std::vector<std::string> names;
    const Json reply = result_of(client.call("schedule.list", params));
    for (const Json& entry : reply.at("schedules")) {
      names.push_back(entry.at("tenant_id").get<std::string>());
    }
    return names;
  };
  using Tenants = std::vector<std::string>;
  // With no tenant filter, a listing is narrowed to the caller's own organisation rather than
  // refused.
  EXPECT_EQ(listed(a, Json::object()), Tenants{"org-a"});
  EXPECT_EQ(listed(b, Json{{"source", "dynamic"}}), Tenants{"org-b"});
  // super_admin lists every organisation, and a tenant filter narrows it to one.
  EXPECT_EQ(listed(super, Json::object()), (Tenants{"org-a", "org-b", "org-c"}));
  EXPECT_EQ(listed(super, Json{{"tenant_id", "org-b"}}), Tenants{"org-b"});

  // super_admin also deletes in another organisation, and the listing then loses org-b.
  expect_exact(result_of(super.call("schedule.delete", Json{{"name", "report"}, {"tenant_id", "org-b"}})),
               Json{{"deleted", true}, {"name", "report"}, {"tenant_id", "org-b"}});
  EXPECT_EQ(listed(super, Json::object()), (Tenants{"org-a", "org-c"}));
}

}  // namespace
}  // namespace agent_runtime::server
