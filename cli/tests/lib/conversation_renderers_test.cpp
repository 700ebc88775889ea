/*
 * Checks the three text layouts for conversation replies: the list of rooms, the description of
 * one room and the terminate acknowledgement. Each renderer reads a parsed JSON reply member by
 * member. A member that is missing or of the wrong type gets a fixed default instead of causing a
 * failure. Control characters are escaped in every text copied from the reply. The cases pin these
 * defaults, the members that decide whether an optional line appears, and the way numbers are
 * written.
 */
#include "agent_cli/conversation_renderers.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace agent_cli {
namespace {

using agent_proto::Json;

// A room is labelled tenant:name, or by name alone when the tenant is empty. Participants keep
// only their string elements. Turns count only as a non-negative integer, so 2.5 and -3 show as 0.
// terminated is true only for a JSON boolean true, not the text "true". The reason is written only
// for a terminated room with non-empty text. A room that is not an object shows '?' for name and
// shape.
TEST(RenderConversationsListTextTest, WritesOneLinePerRoom) {
  struct Case {
    std::string name;
    std::string room;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"TheEndedRoomOfTheExample",
       R"({"name":"standup","tenant_id":"acme","shape":"status-sync","turns_recorded":12,
           "participants":["alice","bob"],"terminated":true,"termination_reason":"turn_cap"})",
       "  - acme:standup  shape=status-sync  turns=12  participants=[alice,bob]  terminated=true reason=turn_cap\n"},
      {"AnEmptyTenantLabelsByNameAlone", R"({"name":"r","tenant_id":"","shape":"freeform","participants":["a"]})",
       "  - r  shape=freeform  turns=0  participants=[a]  terminated=false\n"},
      {"OnlyTheStringParticipants", R"({"name":"r","shape":"s","participants":["alice",3,"bob"]})",
       "  - r  shape=s  turns=0  participants=[alice,bob]  terminated=false\n"},
      {"TerminatedWithoutAReason", R"({"name":"r","shape":"s","terminated":true})",
       "  - r  shape=s  turns=0  participants=[]  terminated=true\n"},
      {"TerminatedWithAnEmptyReason", R"({"name":"r","shape":"s","terminated":true,"termination_reason":""})",
       "  - r  shape=s  turns=0  participants=[]  terminated=true\n"},
      {"AReasonOfARoomStillOpen", R"({"name":"r","shape":"s","terminated":false,"termination_reason":"manual"})",
       "  - r  shape=s  turns=0  participants=[]  terminated=false\n"},
      {"TerminatedAsTextIsFalse", R"({"name":"r","shape":"s","terminated":"true","termination_reason":"manual"})",
       "  - r  shape=s  turns=0  participants=[]  terminated=false\n"},
      {"TurnsThatAreNoIntegerAreZero", R"({"name":"r","shape":"s","turns_recorded":2.5})",
       "  - r  shape=s  turns=0  participants=[]  terminated=false\n"},
      {"NegativeTurnsAreZero", R"({"name":"r","shape":"s","turns_recorded":-3})",
       "  - r  shape=s  turns=0  participants=[]  terminated=false\n"},
      {"NothingButDefaults", "[]", "  - ?  shape=?  turns=0  participants=[]  terminated=false\n"},
      {"ControlCharactersAreEscaped",
       R"({"name":"r\u001b[2J\nx","tenant_id":"t\u0085","shape":"s","participants":["a\tb"],"terminated":true,
           "termination_reason":"\u007f"})",
       "  - t\\u0085:r\\u001b[2J\\u000ax  shape=s  turns=0  participants=[a\\u0009b]  terminated=true reason=\\u007f\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each room becomes the single element of a conversations array, so every expected text starts
    // with a count of one.
    const Json reply = Json::parse(R"({"conversations":[)" + c.room + "]}");
    EXPECT_EQ(render_conversations_list_text(reply), "Conversations (1):\n" + c.line);
  }
  // A missing conversations member, one that is an object rather than an array, and a null reply
  // all give a count of zero and no lines.
  for (const std::string reply : {"{}", R"({"conversations":{}})", "null"}) {
    SCOPED_TRACE(reply);
    EXPECT_EQ(render_conversations_list_text(Json::parse(reply)), "Conversations (0):\n");
  }
}

// Name, shape, policy, participants and observers come from the nested config object. The
// counters, terminated and reason come from the top level, so the counters still show when config
// is missing or not an object. The policy is written as compact JSON with sorted keys, so a text
// policy keeps its quotes. Observers get a line only when at least one string element exists,
// while participants always get one.
TEST(RenderConversationDescribeTextTest, ConfigurationFromConfigCountersFromTheTop) {
  struct Case {
    std::string name;
    std::string reply;
    std::string expected;
  };
  // The counter lines for a reply with no counters: zero turns, cost and tokens, not terminated
  // and no reason line.
  const std::string kOpenCounters =
      "  turns_recorded: 0\n"
      "  cost_used_usd : 0\n"
      "  tokens_used   : 0\n"
      "  terminated    : false\n";
  // The head of a description whose config is missing or not an object: '?' for name and shape, a
  // null policy, an empty participant list and no observers line.
  const std::string kNoConfig =
      "Conversation: ?\n"
      "  shape         : ?\n"
      "  policy        : null\n"
      "  participants  : []\n";
  const std::vector<Case> cases = {
      {"EveryLine",
       R"({"config":{"name":"standup","tenant_id":"acme","shape":"status-sync",
                     "policy":{"order":["bob","alice"],"kind":"round_robin"},"participants":["alice","bob"],
                     "observers":["carol"]},
           "turns_recorded":12,"cost_used_usd":0.125,"tokens_used":3400,"terminated":true,
           "termination_reason":"turn_cap"})",
       "Conversation: acme:standup\n"
       "  shape         : status-sync\n"
       "  policy        : {\"kind\":\"round_robin\",\"order\":[\"bob\",\"alice\"]}\n"
       "  participants  : [alice, bob]\n"
       "  observers     : [carol]\n"
       "  turns_recorded: 12\n"
       "  cost_used_usd : 0.125\n"
       "  tokens_used   : 3400\n"
       "  terminated    : true\n"
       "  reason        : turn_cap\n"},
      {"NoConfigStillShowsTheCounters", R"({"turns_recorded":4,"tokens_used":9,"cost_used_usd":0.5})",
       kNoConfig + "  turns_recorded: 4\n  cost_used_usd : 0.5\n  tokens_used   : 9\n  terminated    : false\n"},
      {"AConfigThatIsNoObject", R"({"config":"standup"})", kNoConfig + kOpenCounters},
      {"ANullReplyIsAnEmptyObject", "null", kNoConfig + kOpenCounters},
      {"APolicyTextKeepsItsQuotes", R"({"config":{"name":"r","shape":"freeform","policy":"round-robin"}})",
       "Conversation: r\n  shape         : freeform\n  policy        : \"round-robin\"\n  participants  : []\n" +
           kOpenCounters},
      {"AnEmptyTenantLabelsByNameAlone",
       R"({"config":{"name":"r","tenant_id":"","shape":"s","participants":["a",1],"observers":[]}})",
       "Conversation: r\n  shape         : s\n  policy        : null\n  participants  : [a]\n" + kOpenCounters},
      {"ObserversWithoutStringsWriteNoLine", R"({"config":{"observers":[1,true]}})", kNoConfig + kOpenCounters},
      {"AWholeCost", R"({"cost_used_usd":2})",
       kNoConfig + "  turns_recorded: 0\n  cost_used_usd : 2\n  tokens_used   : 0\n  terminated    : false\n"},
      {"ACostGivenAsTextIsZero", R"({"cost_used_usd":"1.5"})", kNoConfig + kOpenCounters},
      {"TheReasonOfATerminatedRoom", R"({"terminated":true,"termination_reason":"manual"})",
       kNoConfig + "  turns_recorded: 0\n  cost_used_usd : 0\n  tokens_used   : 0\n  terminated    : true\n"
                   "  reason        : manual\n"},
      {"NoReasonLineForAnOpenRoom", R"({"terminated":false,"termination_reason":"manual"})", kNoConfig + kOpenCounters},
      {"NoReasonLineForAnEmptyReason", R"({"terminated":true,"termination_reason":""})",
       kNoConfig + "  turns_recorded: 0\n  cost_used_usd : 0\n  tokens_used   : 0\n  terminated    : true\n"},
      {"ControlCharactersAreEscaped",
       R"({"config":{"name":"r\u001b[2J\nx","shape":"s","policy":{"k":"\u001b"},"participants":["\r"]}})",
       "Conversation: r\\u001b[2J\\u000ax\n  shape         : s\n  policy        : {\"k\":\"\\u001b\"}\n"
       "  participants  : [\\u000d]\n" + kOpenCounters},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render_conversation_describe_text(Json::parse(c.reply)), c.expected);
  }
}

// The cost is written as a plain decimal without an exponent, in the fewest digits that read back
// as the same double. So 2.0 shows as 2, 1e-7 as 0.0000001, and 1e21 with all its zeros. The
// largest 64-bit unsigned value, read as a double, rounds up to 2^64, which is why it shows one
// more than given.
TEST(RenderConversationDescribeTextTest, TheCostInTheFewestDigitsThatReadBack) {
  struct Case {
    std::string cost;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"0", "0"}, {"0.5", "0.5"}, {"2", "2"}, {"2.0", "2"}, {"0.125", "0.125"}, {"0.1", "0.1"},
      {"1e-7", "0.0000001"}, {"1e21", "1000000000000000000000"}, {"18446744073709551615", "18446744073709551616"},
      {"-0.25", "-0.25"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cost);
    // Only the cost line is searched for, with its surrounding line ends, so the other lines of
    // the layout do not affect these cases.
    const std::string text = render_conversation_describe_text(Json::parse(R"({"cost_used_usd":)" + c.cost + "}"));
    EXPECT_NE(text.find("\n  cost_used_usd : " + c.shown + "\n"), std::string::npos) << text;
  }
}

// The name and reason come from the reply only when they are strings, and an empty name still
// counts. Otherwise the name passed in and the reason manual are used. A reply without a
// terminated member still reads as terminated.
TEST(RenderConversationTerminateTextTest, TheReplysNameAndReasonElseTheDefaults) {
  struct Case {
    std::string reply;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {R"({"name":"standup","reason":"manual","terminated":true})", "Conversation 'standup' terminated (reason manual).\n"},
      {R"({"name":"other","reason":"turn_cap"})", "Conversation 'other' terminated (reason turn_cap).\n"},
      {R"({"name":""})", "Conversation '' terminated (reason manual).\n"},
      {R"({"name":1,"reason":null})", "Conversation 'standup' terminated (reason manual).\n"},
      {"{}", "Conversation 'standup' terminated (reason manual).\n"},
      {"null", "Conversation 'standup' terminated (reason manual).\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    EXPECT_EQ(render_conversation_terminate_text(Json::parse(c.reply), "standup"), c.expected);
  }
}

}  // namespace
}  // namespace agent_cli
