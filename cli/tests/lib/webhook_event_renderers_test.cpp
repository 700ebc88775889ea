/*
 * Checks the text renderers for webhook and event replies: the webhook list, the listing of event
 * subscribers and recent events, the subscribers for one event, and the result of firing an event.
 * Every case feeds loosely typed JSON and compares the exact text. The cases pin which parts are
 * optional and which fall back to "?". They also pin that reply text is escaped, and that the
 * event name the caller asked for is escaped too.
 */
#include "agent_cli/webhook_event_renderers.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace agent_cli {
namespace {

using agent_proto::Json;

// A "webhook.list" reply holding the one webhook `entry` (JSON text).
Json one_webhook(const std::string& entry) { return Json::parse(R"({"webhooks":[)" + entry + "]}"); }

// Each webhook is "  - [source] name (tenant=..., mode=...) target=..." with an optional "
// last_fired=...", followed by the public URL on its own line indented four spaces. The tenant
// part appears only for a string tenant_id, even an empty one. last_fired appears only for a
// string: null drops it, but "" shows it. The URL line appears only for a non-empty string. A
// string target wins; a null or missing target falls through to the string items of worker_list;
// anything else shows "?".
TEST(RenderWebhooksTextTest, WritesOneEntryPerWebhook) {
  struct Case {
    std::string name;
    std::string entry;
    std::string lines;
  };
  const std::vector<Case> cases = {
      {"TheDynamicWebhookOfTheExample",
       R"({"name":"gh-push","source":"dynamic","tenant_id":"acme","response_mode":"async",
           "worker_list":["triage","notify"],"public_url":"/webhooks/acme/gh-push"})",
       "  - [dynamic] gh-push (tenant=acme, mode=async) target=triage,notify\n    /webhooks/acme/gh-push\n"},
      // The runtime's view of a declared webhook: a null target beside its worker list.
      {"ADeclaredWebhookWithANullTarget",
       R"({"name":"hook","source":"declared","target":null,"worker_list":["a"],"response_mode":"sync",
           "public_url":"http://127.0.0.1:9100/webhooks/hook"})",
       "  - [declared] hook (mode=sync) target=a\n    http://127.0.0.1:9100/webhooks/hook\n"},
      {"TheTargetWinsOverTheWorkerList", R"({"name":"n","source":"s","response_mode":"m","target":"crew","worker_list":["a"]})",
       "  - [s] n (mode=m) target=crew\n"},
      {"AnEmptyTargetStaysEmpty", R"({"name":"n","source":"s","response_mode":"m","target":"","worker_list":["a"]})",
       "  - [s] n (mode=m) target=\n"},
      {"OnlyTheStringsOfTheWorkerList", R"({"name":"n","source":"s","response_mode":"m","worker_list":["a",1,"b"]})",
       "  - [s] n (mode=m) target=a,b\n"},
      {"AWorkerListWithoutStrings", R"({"name":"n","source":"s","response_mode":"m","worker_list":[1,null]})",
       "  - [s] n (mode=m) target=\n"},
      {"NeitherTargetNorWorkerList", R"({"name":"n","source":"s","response_mode":"m","target":5,"worker_list":"a"})",
       "  - [s] n (mode=m) target=?\n"},
      {"AnEmptyTenantIsShown", R"({"name":"n","source":"s","response_mode":"m","tenant_id":"","target":"t"})",
       "  - [s] n (tenant=, mode=m) target=t\n"},
      {"AMistypedTenantIsLeftOut", R"({"name":"n","source":"s","response_mode":"m","tenant_id":7,"target":"t"})",
       "  - [s] n (mode=m) target=t\n"},
      {"AnEmptyPublicUrlWritesNoLine", R"({"name":"n","source":"s","response_mode":"m","target":"t","public_url":""})",
       "  - [s] n (mode=m) target=t\n"},
      {"TheLastFire", R"({"name":"n","source":"s","response_mode":"m","target":"t","last_fired_at":"2030-01-01T00:00:00+00:00"})",
       "  - [s] n (mode=m) target=t last_fired=2030-01-01T00:00:00+00:00\n"},
      {"AnEmptyLastFireIsShown", R"({"name":"n","source":"s","response_mode":"m","target":"t","last_fired_at":""})",
       "  - [s] n (mode=m) target=t last_fired=\n"},
      {"ANullLastFireIsLeftOut", R"({"name":"n","source":"s","response_mode":"m","target":"t","last_fired_at":null})",
       "  - [s] n (mode=m) target=t\n"},
      {"MissingTextsAreQuestionMarks", R"({})", "  - [?] ? (mode=?) target=?\n"},
      {"AnEntryThatIsNoObjectCounts", R"(7)", "  - [?] ? (mode=?) target=?\n"},
      // A name from a remote caller neither drives the terminal nor forges a line.
      {"ControlCharactersAreEscaped",
       R"({"name":"gh\u001b[2J\npush","source":"dynamic","response_mode":"async","target":"t\u0007",
           "public_url":"/x\r"})",
       "  - [dynamic] gh\\u001b[2J\\u000apush (mode=async) target=t\\u0007\n    /x\\u000d\n"},
  };
  // one_webhook puts the entry into a one-element list, so every case expects the count 1.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render_webhooks_text(one_webhook(c.entry)), "Webhooks (1):\n" + c.lines);
  }
}

// Only an array under "webhooks" is listed: an object, null, a null reply or a top-level array all
// give a zero count. With two entries the count is 2 and the lines keep the array's order.
TEST(RenderWebhooksTextTest, AReplyWithoutAListShowsOnlyTheHeader) {
  for (const std::string reply : {R"({})", R"({"webhooks":{"name":"n"}})", R"({"webhooks":null})", "null", "[]"}) {
    SCOPED_TRACE(reply);
    EXPECT_EQ(render_webhooks_text(Json::parse(reply)), "Webhooks (0):\n");
  }
  EXPECT_EQ(render_webhooks_text(Json::parse(R"({"webhooks":[{"name":"a","target":"x"},{"name":"b","target":"y"}]})")),
            "Webhooks (2):\n  - [?] a (mode=?) target=x\n  - [?] b (mode=?) target=y\n");
}

// Both headers are printed even when the reply has neither list. A subscriber line is
// extension_name/subscriber_name followed by its pattern. An event line is the emission time in
// brackets, then the name and the id. Each missing text shows "?", so an empty object still
// renders a full event line.
TEST(RenderEventsListTextTest, WritesBothSectionsAlways) {
  struct Case {
    std::string name;
    std::string reply;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"Both",
       R"({"subscribers":[{"extension_name":"billing","subscriber_name":"on-order","pattern":"orders.*"},
                          {"extension_name":"audit","subscriber_name":"all"}],
           "events":[{"emitted_at":"2030-01-01T00:00:00+00:00","name":"orders.created","id":"e-1"},{}]})",
       "Subscribers (2):\n"
       "  - billing/on-order  pattern=orders.*\n"
       "  - audit/all  pattern=?\n"
       "Recent events (2):\n"
       "  - [2030-01-01T00:00:00+00:00] orders.created  id=e-1\n"
       "  - [?] ?  id=?\n"},
      {"EmptyObject", "{}", "Subscribers (0):\nRecent events (0):\n"},
      {"Null", "null", "Subscribers (0):\nRecent events (0):\n"},
      {"MistypedLists", R"({"subscribers":"x","events":{"id":"e"}})", "Subscribers (0):\nRecent events (0):\n"},
      {"EscapedTexts", R"({"events":[{"emitted_at":"t","name":"a\nb","id":"\u009b2J"}]})",
       "Subscribers (0):\nRecent events (1):\n  - [t] a\\u000ab  id=\\u009b2J\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render_events_list_text(Json::parse(c.reply)), c.expected);
  }
}

// The header names the event passed in, escaped like reply text, not anything taken from the
// reply. A null reply gives a zero count.
TEST(RenderEventsSubscribersTextTest, NamesTheEventAskedAbout) {
  const Json reply = Json::parse(R"({"subscribers":[{"extension_name":"billing","subscriber_name":"s","pattern":"**"}]})");
  EXPECT_EQ(render_events_subscribers_text(reply, "orders.created"),
            "Active subscribers for 'orders.created' (1):\n  - billing/s  pattern=**\n");
  EXPECT_EQ(render_events_subscribers_text(Json(), "x"), "Active subscribers for 'x' (0):\n");
  EXPECT_EQ(render_events_subscribers_text(Json::parse(R"({"subscribers":[]})"), "a\x1b"),
            "Active subscribers for 'a\\u001b' (0):\n");
}

// deduped is checked first, so a true deduped suppresses even an accepted event. Then a true
// accepted means published; event_id is shown only when it is a string, and an empty id is shown
// otherwise. Every other reply, including string or number flags, reads as rejected.
TEST(RenderEventsFireTextTest, DedupedComesBeforeAccepted) {
  struct Case {
    std::string reply;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {R"({"deduped":true,"accepted":true,"event_id":"e-1"})",
       "Event 'orders.created' suppressed by replay-dedupe (idempotency hit).\n"},
      {R"({"deduped":true,"accepted":false})", "Event 'orders.created' suppressed by replay-dedupe (idempotency hit).\n"},
      {R"({"deduped":false,"accepted":true,"event_id":"e-1"})", "Event 'orders.created' published. id=e-1\n"},
      {R"({"accepted":true})", "Event 'orders.created' published. id=\n"},
      {R"({"accepted":true,"event_id":5})", "Event 'orders.created' published. id=\n"},
      // Only JSON booleans count; the name shown is the one asked for, not the reply's.
      {R"({"accepted":"true","event_id":"e-1","name":"other"})", "Event 'orders.created' rejected.\n"},
      {R"({"deduped":1,"accepted":false})", "Event 'orders.created' rejected.\n"},
      {R"({})", "Event 'orders.created' rejected.\n"},
      {"null", "Event 'orders.created' rejected.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    EXPECT_EQ(render_events_fire_text(Json::parse(c.reply), "orders.created"), c.expected);
  }
}

}  // namespace
}  // namespace agent_cli
