// Who speaks next under each speaker policy.

#include "agent_runtime/conversation/policies.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace agent_runtime::conversation {
namespace {

using agent_proto::ConversationPolicy;
using agent_proto::TurnRecord;
using agent_proto::TurnType;

// The turn carries only a sender, a type (speak by default) and addressees (none by default),
// which are the fields the policies read.
TurnRecord policy_turn(std::string sender, TurnType type = TurnType::speak, std::vector<std::string> addressees = {}) {
  TurnRecord t;
  t.sender = std::move(sender);
  t.turn_type = type;
  t.addressees = std::move(addressees);
  return t;
}

// Makes one speak turn per sender, in the given order.
std::vector<TurnRecord> policy_turns(const std::vector<std::string>& senders) {
  std::vector<TurnRecord> out;
  for (const auto& sender : senders) out.push_back(policy_turn(sender));
  return out;
}

struct Case {
  std::string_view name;
  ConversationPolicy policy;
  std::vector<TurnRecord> transcript;
  std::vector<std::string> participants;
  // nullopt means that the policy names nobody.
  std::optional<std::string> expected;
};

TEST(SpeakerPolicyTest, NamesTheNextSpeaker) {
  // b spoke once, long before the last eight turns; a and c share those eight.
  std::vector<TurnRecord> b_long_ago = policy_turns({"a", "b", "c", "a", "c", "a", "c", "a", "c", "a", "c", "a"});
  // Twelve turns plus eight gives twenty; the last eight alternate a and c, so b has none in the
  // least-active window.
  for (int i = 0; i < 8; ++i) b_long_ago.push_back(policy_turn(i % 2 == 0 ? "a" : "c"));
  ASSERT_EQ(b_long_ago.size(), 20u);
  // b spoke most overall, but not at all in the last eight turns.
  std::vector<TurnRecord> b_often_long_ago = policy_turns(std::vector<std::string>(12, "b"));
  // b has 12 turns, all before the last eight. Least-active ignores them and picks b, while
  // round-robin counts all turns (b 12, a 4, c 4) and breaks the a–c tie by list order, giving a.
  for (int i = 0; i < 8; ++i) b_often_long_ago.push_back(policy_turn(i % 2 == 0 ? "a" : "c"));

  // Round-robin picks the participant with the fewest turns, first listed on a tie, counting
  // passes and matching senders exactly, so "A" is not a. Address-by-name takes the first
  // addressee of the latest address turn that is a participant other than the sender, then tries
  // older address turns, then falls back to round-robin.
  const std::vector<Case> cases = {
      {"RoundRobinNoTurns", ConversationPolicy::RoundRobin{}, {}, {"a", "b", "c"}, "a"},
      {"RoundRobinNextInLine", ConversationPolicy::RoundRobin{}, policy_turns({"a", "b"}), {"a", "b", "c"}, "c"},
      {"RoundRobinTieGoesToTheFirstListed", ConversationPolicy::RoundRobin{}, policy_turns({"c", "c", "a", "b"}),
       {"a", "b", "c"}, "a"},
      {"RoundRobinCountsPasses", ConversationPolicy::RoundRobin{}, {policy_turn("a", TurnType::pass)}, {"a", "b"}, "b"},
      {"RoundRobinComparesExactly", ConversationPolicy::RoundRobin{}, policy_turns({"A", "b"}), {"a", "b"}, "a"},
      {"RoundRobinNoParticipants", ConversationPolicy::RoundRobin{}, policy_turns({"a"}), {}, std::nullopt},
      {"LeastActiveShortTranscriptIsRoundRobin", ConversationPolicy::LeastActive{}, policy_turns({"a", "b"}),
       {"a", "b", "c"}, "c"},
      {"LeastActiveLooksAtTheLastEight", ConversationPolicy::LeastActive{}, b_long_ago, {"a", "b", "c"}, "b"},
      {"LeastActiveForgetsOlderTurns", ConversationPolicy::LeastActive{}, b_often_long_ago, {"a", "b", "c"}, "b"},
      {"RoundRobinCountsEveryTurn", ConversationPolicy::RoundRobin{}, b_often_long_ago, {"a", "b", "c"}, "a"},
      {"LeastActiveNoParticipants", ConversationPolicy::LeastActive{}, b_long_ago, {}, std::nullopt},
      {"AddressSkipsTheSenderAndStrangers", ConversationPolicy::AddressByName{},
       {policy_turn("a", TurnType::address, {"a", "x", "b"})}, {"a", "b", "c"}, "b"},
      {"AddressToOnlyTheSenderFallsBackToAnOlderAddress", ConversationPolicy::AddressByName{},
       {policy_turn("b", TurnType::address, {"c"}), policy_turn("a", TurnType::address, {"a"}), policy_turn("b")}, {"a", "b", "c"}, "c"},
      {"AddressLooksOnlyAtAddressTurns", ConversationPolicy::AddressByName{},
       {policy_turn("a", TurnType::speak, {"b"}), policy_turn("b"), policy_turn("c")}, {"a", "b", "c"}, "a"},
      {"AddressWithoutUsableTurnIsRoundRobin", ConversationPolicy::AddressByName{},
       {policy_turn("a", TurnType::address, {"x"}), policy_turn("b")}, {"a", "b", "c"}, "c"},
      {"AddressNoParticipants", ConversationPolicy::AddressByName{}, {policy_turn("a", TurnType::address, {"b"})}, {},
       std::nullopt},
      {"FreeForAllNamesNobody", ConversationPolicy::FreeForAll{}, policy_turns({"a"}), {"a", "b"}, std::nullopt},
      {"CustomNamesNobody", ConversationPolicy::Custom{"pick"}, policy_turns({"a"}), {"a", "b"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(next_speaker(c.policy, c.transcript, c.participants), c.expected);
  }
}

// The third argument is the window size. For b,a,a: window 2 holds a,a and window 3 holds b once
// against a twice, so b both times. Window 1 sees only the last turn, giving a after b and b after
// a.
TEST(SpeakerPolicyTest, LeastActiveTakesAnyWindow) {
  const auto transcript = policy_turns({"b", "a", "a"});
  EXPECT_EQ(least_active(transcript, {"a", "b"}, 2), "b");
  EXPECT_EQ(least_active(transcript, {"a", "b"}, 3), "b");
  EXPECT_EQ(least_active(policy_turns({"a", "b", "b"}), {"a", "b"}, 1), "a");
  EXPECT_EQ(least_active(policy_turns({"b", "b", "a"}), {"a", "b"}, 1), "b");
}

}  // namespace
}  // namespace agent_runtime::conversation
