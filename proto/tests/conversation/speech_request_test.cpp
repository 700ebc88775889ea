/*
 * Checks parse_speech, which reads a conversation speech act from JSON params into a SpeechRequest
 * or refuses it with a ProtoMalformedMessage error that names the calling method. Accepted cases
 * start from bare() and change only the fields each case sets. expect_speech then compares every
 * field. Name and sender are trimmed, tenant_id falls back to "default", and a member of the wrong
 * type counts as absent instead of failing. Refusals follow a fixed order of checks: the params
 * must be an object, then name must be a non-empty string, then sender must be.
 */
#include "agent_proto/conversation/speech_request.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "agent_proto/json/exact_equal.hpp"
#include "agent_proto/json/text_writer.hpp"
#include "support/sources.hpp"

namespace agent_proto::conversation {
namespace {

using test_support::parsed;

// Passed as the method to parse_speech; every refusal message starts with whichever method text is
// passed.
constexpr std::string_view kSpeak = "conversation.speak";

// The speech act read from {"name":"room","sender":"w1"} plus `more` members.
std::string with_room_and_sender(std::string_view more) {
  // Adds the comma only when `more` has members, so "" gives {"name":"room","sender":"w1"} and
  // "\"text\":\"x\"" gives {"name":"room","sender":"w1","text":"x"}.
  return std::string(R"({"name":"room","sender":"w1")") + (more.empty() ? "" : ",") + std::string(more) + "}";
}

// Every field of `actual` against `expected`; the payloads compared exactly (3 is not 3.0).
void expect_speech(const SpeechRequest& actual, const SpeechRequest& expected) {
  EXPECT_EQ(actual.name, expected.name);
  EXPECT_EQ(actual.tenant_id, expected.tenant_id);
  EXPECT_EQ(actual.sender, expected.sender);
  EXPECT_EQ(actual.addressees, expected.addressees);
  EXPECT_EQ(actual.text, expected.text);
  // Asserting first stops the test before it dereferences a payload that exists on only one side.
  // A JSON null payload counts as present here.
  ASSERT_EQ(actual.payload.has_value(), expected.payload.has_value());
  if (expected.payload) {
    // On a mismatch both payloads are dumped, so the failure shows the two texts side by side.
    EXPECT_TRUE(json::exact_equal(*actual.payload, *expected.payload))
        << json::dump(*actual.payload) << " against " << json::dump(*expected.payload);
  }
  EXPECT_EQ(actual.in_reply_to, expected.in_reply_to);
  EXPECT_EQ(actual.tokens_used, expected.tokens_used);
  EXPECT_EQ(actual.cost_usd, expected.cost_usd);
  EXPECT_EQ(actual.idempotency_key, expected.idempotency_key);
  // Always false after parsing, even when the params carry "final_pass":true.
  EXPECT_FALSE(actual.final_pass);
}

// The act of `name` and `sender` with every other field as the reader leaves an absent key.
SpeechRequest bare(std::string name = "room", std::string sender = "w1") {
  SpeechRequest speech;
  speech.name = std::move(name);
  // "default" is what the reader sets when tenant_id is missing or not a string, as the
  // TenantNumberIsDefault row shows.
  speech.tenant_id = "default";
  speech.sender = std::move(sender);
  return speech;
}

TEST(ParseSpeechTest, ReadsEachFieldAndTakesWrongTypesAsAbsent) {
  struct Case {
    std::string_view name;
    std::string params;
    SpeechRequest expected;
  };
  // Copies bare() and applies `change`, so each expected value differs from the baseline only in
  // the fields its case names.
  auto with = [](auto change) {
    SpeechRequest speech = bare();
    change(speech);
    return speech;
  };
  // Rows cover tokens_used, cost_usd and the text-typed fields. tokens_used is kept only as a
  // non-negative whole number that fits uint64: -5 and 5.0 leave it unset, while
  // 18446744073709551615 is kept. cost_usd takes a whole 2 as 2.0 and keeps negatives, but drops
  // the text "2". Addressees keep only their text elements, and a lone text is not taken as a
  // list.
  const std::vector<Case> cases = {
      {"OnlyRoomAndSender", with_room_and_sender(""), bare()},
      {"TrimmedRoomAndSender", R"({"name":"  room\t","sender":"\u00a0w1 "})", bare()},
      {"EveryField",
       with_room_and_sender(R"("tenant_id":"acme","addressees":["w2","w3"],"text":" hello ",)"
                            R"("payload":{"k":[1,2.5]},"in_reply_to":"t-1","tokens_used":120,"cost_usd":0.25,)"
                            R"("idempotency_key":"key-1")"),
       with([](SpeechRequest& s) {
         s.tenant_id = "acme";
         s.addressees = {"w2", "w3"};
         // The spaces are kept: unlike name and sender, text is not trimmed.
         s.text = " hello ";
         s.payload = parsed(R"({"k":[1,2.5]})");
         s.in_reply_to = "t-1";
         s.tokens_used = 120;
         s.cost_usd = 0.25;
         s.idempotency_key = "key-1";
       })},
      {"MissingTextIsEmpty", with_room_and_sender(R"("addressees":["w2"])"),
       with([](SpeechRequest& s) { s.addressees = {"w2"}; })},
      {"NegativeTokensAreNoCount", with_room_and_sender(R"("tokens_used":-5)"), bare()},
      {"FractionalTokensAreNoCount", with_room_and_sender(R"("tokens_used":5.0)"), bare()},
      {"LargestTokenCount", with_room_and_sender(R"("tokens_used":18446744073709551615)"),
       with([](SpeechRequest& s) { s.tokens_used = std::numeric_limits<std::uint64_t>::max(); })},
      {"WholeCostIsAFloat", with_room_and_sender(R"("cost_usd":2)"), with([](SpeechRequest& s) { s.cost_usd = 2.0; })},
      {"NegativeCostIsKept", with_room_and_sender(R"("cost_usd":-1.5)"),
       with([](SpeechRequest& s) { s.cost_usd = -1.5; })},
      {"CostAsTextIsAbsent", with_room_and_sender(R"("cost_usd":"2")"), bare()},
      {"NullPayloadIsAPayload", with_room_and_sender(R"("payload":null)"),
       with([](SpeechRequest& s) { s.payload = Json(); })},
      {"TextPayload", with_room_and_sender(R"("payload":"note")"),
       with([](SpeechRequest& s) { s.payload = Json("note"); })},
      {"EmptyReplyTargetIsKept", with_room_and_sender(R"("in_reply_to":"")"),
       with([](SpeechRequest& s) { s.in_reply_to = ""; })},
      {"ReplyTargetNumberIsAbsent", with_room_and_sender(R"("in_reply_to":7)"), bare()},
      {"EmptyTenantIsKept", with_room_and_sender(R"("tenant_id":"")"),
       with([](SpeechRequest& s) { s.tenant_id = ""; })},
      {"TenantNumberIsDefault", with_room_and_sender(R"("tenant_id":4)"), bare()},
      {"AddresseesKeepOnlyTexts", with_room_and_sender(R"("addressees":["w2",3,null,"w4"])"),
       with([](SpeechRequest& s) { s.addressees = {"w2", "w4"}; })},
      {"AddresseeTextIsNoList", with_room_and_sender(R"("addressees":"w2")"), bare()},
      {"TextOfAnotherTypeIsEmpty", with_room_and_sender(R"("text":["hi"],"idempotency_key":9)"), bare()},
      {"FinalPassIsNotRead", with_room_and_sender(R"("final_pass":true,"final":true)"), bare()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A refusal here fails the case at once and prints the error text.
    auto speech = parse_speech(parsed(c.params), kSpeak);
    ASSERT_TRUE(speech.has_value()) << speech.error().text();
    expect_speech(*speech, c.expected);
  }
}

// Checks run object, then name, then sender, so a blank name is reported even when sender is also
// missing. Whitespace-only values such as " \n " or U+3000 count as empty after trimming.
TEST(ParseSpeechTest, RefusesInStepOrderNamingTheMethod) {
  struct Case {
    std::string_view name;
    std::string_view params;
    std::string_view method;
    std::string_view error;
  };
  const std::vector<Case> cases = {
      {"Array", R"(["room","w1"])", kSpeak, "conversation.speak requires a JSON object payload"},
      {"Null", "null", "conversation.pass", "conversation.pass requires a JSON object payload"},
      {"NoName", R"({"sender":"w1"})", kSpeak, "conversation.speak requires a non-empty 'name' string"},
      {"BlankNameBeforeMissingSender", R"({"name":" \n "})", "conversation.reply",
       "conversation.reply requires a non-empty 'name' string"},
      {"NoSender", R"({"name":"room"})", kSpeak, "conversation.speak requires a non-empty 'sender' string"},
      {"SenderNotAText", R"({"name":"room","sender":["w1"]})", "conversation.agree",
       "conversation.agree requires a non-empty 'sender' string"},
      {"BlankSender", R"({"name":"room","sender":"\u3000"})", kSpeak,
       "conversation.speak requires a non-empty 'sender' string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto speech = parse_speech(parsed(c.params), c.method);
    ASSERT_FALSE(speech.has_value());
    // Every refusal uses the same code, is not retryable and carries no details; only the message
    // changes.
    EXPECT_EQ(speech.error().code, FrameworkErrorCode::ProtoMalformedMessage);
    EXPECT_EQ(speech.error().message, c.error);
    EXPECT_FALSE(speech.error().retryable);
    EXPECT_FALSE(speech.error().details.has_value());
  }
}

}  // namespace
}  // namespace agent_proto::conversation
