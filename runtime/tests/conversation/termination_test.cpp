// Completing a room's closing criteria from its shape, and deciding from criteria and room state
// whether and why a room closes.

#include "agent_runtime/conversation/termination.hpp"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "agent_proto/conversation/shape_defaults.hpp"

namespace agent_runtime::conversation {
namespace {

using agent_proto::ConversationShape;
using agent_proto::TerminationCriteria;
using agent_proto::TerminationReason;
using agent_proto::TurnRecord;
using agent_proto::TurnType;
using std::chrono::milliseconds;

// Only sender, turn type and final_pass are set; every other field keeps its TurnRecord default,
// which is all the evaluations below look at.
TurnRecord turn_of(std::string sender, TurnType type = TurnType::speak, bool final_pass = false) {
  TurnRecord t;
  t.sender = std::move(sender);
  t.turn_type = type;
  t.final_pass = final_pass;
  return t;
}

TurnRecord pass_of(std::string sender, bool final_pass = false) { return turn_of(std::move(sender), TurnType::pass, final_pass); }

// Requested values replace the shape's defaults, and unrequested ones are filled from them.
// Requesting any criterion other than manual_only drops the default manual_only. For example, a
// turn cap of 10 over freeform gives turn_cap 10 and keeps silent_for_ms 600000, but manual_only
// is unset; manual_only false, when requested, is kept.
TEST(MergeTerminationTest, CompletesRequestedCriteriaFromTheShape) {
  const TerminationCriteria freeform = agent_proto::conversation::shape_defaults(ConversationShape::freeform, 2).terminate_on;
  const TerminationCriteria decision = agent_proto::conversation::shape_defaults(ConversationShape::decision, 2).terminate_on;

  TerminationCriteria only_turn_cap;
  only_turn_cap.turn_cap = 10;
  TerminationCriteria only_quorum;
  only_quorum.quorum_pass = 2;
  TerminationCriteria manual_false;
  manual_false.manual_only = false;
  TerminationCriteria only_predicate;
  only_predicate.predicate = "done()";

  // The expected merges are built by hand from the defaults: the requested field replaces the
  // default, and manual_only is reset where the merge is expected to drop it.
  TerminationCriteria freeform_turn_cap_10 = freeform;
  freeform_turn_cap_10.turn_cap = 10;
  freeform_turn_cap_10.manual_only.reset();
  TerminationCriteria freeform_quorum = freeform;
  freeform_quorum.quorum_pass = 2;
  freeform_quorum.manual_only.reset();
  TerminationCriteria freeform_manual_false = freeform;
  freeform_manual_false.manual_only = false;
  TerminationCriteria freeform_predicate = freeform;
  freeform_predicate.predicate = "done()";
  freeform_predicate.manual_only.reset();
  TerminationCriteria decision_turn_cap_10 = decision;
  decision_turn_cap_10.turn_cap = 10;

  struct Case {
    std::string_view name;
    TerminationCriteria requested;
    TerminationCriteria defaults;
    TerminationCriteria merged;
  };
  const std::vector<Case> cases = {
      {"NoCriteriaTakesTheDefaultsWithManualOnly", {}, freeform, freeform},
      {"OnlyATurnCapKeepsTheOtherDefaultsButNotManualOnly", only_turn_cap, freeform, freeform_turn_cap_10},
      {"OnlyAQuorumLeavesManualOnlyUnset", only_quorum, freeform, freeform_quorum},
      {"ManualOnlyFalseIsKept", manual_false, freeform, freeform_manual_false},
      {"APredicateCountsAsACriterion", only_predicate, freeform, freeform_predicate},
      {"DecisionDefaultsAndATurnCap", only_turn_cap, decision, decision_turn_cap_10},
      {"NothingOnEitherSide", {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(merge_termination(c.requested, c.defaults), c.merged);
  }
  // These lines pin the freeform defaults the cases rely on, so a change to them shows here rather
  // than as an unexplained merge difference.
  EXPECT_EQ(freeform.turn_cap, 200u);
  EXPECT_EQ(freeform.silent_for_ms, 600000u);
  EXPECT_EQ(freeform.manual_only, true);
}

// One evaluation: criteria, shape, turns, participants, meters and the silence so far.
struct EvaluationCase {
  std::string_view name;
  TerminationCriteria criteria;
  std::vector<TurnRecord> transcript;
  std::optional<TerminationReason> expected;
  // Defaults let most cases give only criteria, transcript and expected reason. The later fields
  // are set in declaration order only when a case needs them.
  ConversationShape shape = ConversationShape::freeform;
  std::vector<std::string> participants = {"a", "b"};
  double cost_usd = 0.0;
  std::uint64_t tokens_used = 0;
  milliseconds silent = milliseconds(0);  // negative: "now" before the last activity
};

// A captureless lambda converts to this function pointer, so each case builds its criteria inline
// from an empty TerminationCriteria.
TerminationCriteria criteria_of(void (*set)(TerminationCriteria&)) {
  TerminationCriteria c;
  set(c);
  return c;
}

// Criteria are checked in a fixed order, and the first that holds gives the reason: cost cap
// before turn cap, turn cap before silence, silence before quorum. The cost and token caps close a
// room even under manual_only, which otherwise keeps criteria such as the turn cap from applying.
TEST(TerminationEngineTest, DecidesByTheFirstCriterionThatHolds) {
  // Any comparison with NaN is false, so a NaN cap or a NaN cost meter never closes the room.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Ten speaks is well past the turn cap of 2 that manual_only must ignore.
  const std::vector<TurnRecord> ten_speaks(10, turn_of("a"));
  // Only non-pass turns count toward the turn cap: five turns with two speaks stay under a cap of
  // 3, and the third speak reaches it. Consecutive passes count the trailing run, so pass, speak,
  // pass does not reach 2. A zero count closes at once for the turn cap, silence and convergence
  // (in decision rooms only), but never for consecutive passes or quorum. Caps close when reached
  // exactly.
  const std::vector<EvaluationCase> cases = {
      {"NoCriteria", {}, {turn_of("a")}, std::nullopt},
      {"CostCapReachedExactly", criteria_of([](auto& c) { c.cost_cap_usd = 1.0; }), {}, TerminationReason::cost_cap,
       ConversationShape::freeform, {"a", "b"}, 1.0},
      {"CostCapNotYet", criteria_of([](auto& c) { c.cost_cap_usd = 1.0; }), {}, std::nullopt, ConversationShape::freeform,
       {"a", "b"}, 0.99},
      {"CostCapEvenWhenManualOnly",
       criteria_of([](auto& c) {
         c.cost_cap_usd = 1.0;
         c.manual_only = true;
       }),
       {},
       TerminationReason::cost_cap,
       ConversationShape::freeform,
       {"a", "b"},
       1.0},
      {"NaNCostCapNever", criteria_of([](auto& c) { c.cost_cap_usd = std::numeric_limits<double>::quiet_NaN(); }), {},
       std::nullopt, ConversationShape::freeform, {"a", "b"}, 5.0},
      {"NaNCostMeterNever", criteria_of([](auto& c) { c.cost_cap_usd = 1.0; }), {}, std::nullopt,
       ConversationShape::freeform, {"a", "b"}, nan},
      {"TokenCapReached", criteria_of([](auto& c) { c.token_cap = 100; }), {}, TerminationReason::token_cap,
       ConversationShape::freeform, {"a", "b"}, 0.0, 100},
      {"TokenCapEvenWhenManualOnly",
       criteria_of([](auto& c) {
         c.token_cap = 100;
         c.manual_only = true;
       }),
       {},
       TerminationReason::token_cap,
       ConversationShape::freeform,
       {"a", "b"},
       0.0,
       std::numeric_limits<std::uint64_t>::max()},
      {"CostCapBeforeTurnCap",
       criteria_of([](auto& c) {
         // A spend of 2.0 against a cap of 1.0 and one speak against a turn cap of 1 both hold;
         // the cost cap is reported.
         c.cost_cap_usd = 1.0;
         c.turn_cap = 1;
       }),
       {turn_of("a")},
       TerminationReason::cost_cap,
       ConversationShape::freeform,
       {"a", "b"},
       2.0},
      {"ManualOnlyIgnoresATurnCapAfterTenTurns",
       criteria_of([](auto& c) {
         c.manual_only = true;
         c.turn_cap = 2;
       }),
       ten_speaks, std::nullopt},
      {"TurnCapZeroAtOnce", criteria_of([](auto& c) { c.turn_cap = 0; }), {}, TerminationReason::turn_cap},
      {"TurnCapDoesNotCountPasses", criteria_of([](auto& c) { c.turn_cap = 3; }),
       {turn_of("a"), pass_of("b"), pass_of("a"), turn_of("b"), pass_of("a")}, std::nullopt},
      {"TurnCapReachedByTheThirdSpeak", criteria_of([](auto& c) { c.turn_cap = 3; }),
       {turn_of("a"), pass_of("b"), pass_of("a"), turn_of("b"), pass_of("a"), turn_of("a")}, TerminationReason::turn_cap},
      {"TwoConsecutivePasses", criteria_of([](auto& c) { c.consecutive_passes = 2; }), {turn_of("a"), pass_of("b"), pass_of("a")},
       TerminationReason::consecutive_passes},
      {"PassesNotInARow", criteria_of([](auto& c) { c.consecutive_passes = 2; }),
       {turn_of("a"), pass_of("b"), turn_of("a"), pass_of("b")}, std::nullopt},
      {"ConsecutivePassesLongerThanTheTranscript", criteria_of([](auto& c) { c.consecutive_passes = 3; }),
       {pass_of("a"), pass_of("b")}, std::nullopt},
      {"ConsecutivePassesZeroNever", criteria_of([](auto& c) { c.consecutive_passes = 0; }), {pass_of("a")}, std::nullopt},
      {"ConvergenceInADecisionRoom", criteria_of([](auto& c) { c.convergence_count = 1; }),
       {turn_of("a"), turn_of("b", TurnType::agree)}, TerminationReason::convergence_count, ConversationShape::decision},
      {"ConvergenceNeverInABrainstorm", criteria_of([](auto& c) { c.convergence_count = 1; }),
       {turn_of("b", TurnType::agree), turn_of("a", TurnType::agree)}, std::nullopt, ConversationShape::brainstorm},
      {"ConvergenceZeroAtOnceInADecisionRoom", criteria_of([](auto& c) { c.convergence_count = 0; }), {},
       TerminationReason::convergence_count, ConversationShape::decision},
      {"AllHaveSpokenWithAPass", criteria_of([](auto& c) { c.all_have_spoken_once = true; }), {pass_of("a"), turn_of("b")},
       TerminationReason::all_have_spoken_once},
      {"ALateJoinerMustSpeakToo", criteria_of([](auto& c) { c.all_have_spoken_once = true; }), {pass_of("a"), turn_of("b")},
       std::nullopt, ConversationShape::freeform, {"a", "b", "c"}},
      {"AllHaveSpokenFalseNever", criteria_of([](auto& c) { c.all_have_spoken_once = false; }), {turn_of("a"), turn_of("b")},
       std::nullopt},
      {"AllHaveSpokenNeedsParticipants", criteria_of([](auto& c) { c.all_have_spoken_once = true; }), {turn_of("a")},
       std::nullopt, ConversationShape::freeform, {}},
      {"AllHaveSpokenNeedsTurns", criteria_of([](auto& c) { c.all_have_spoken_once = true; }), {}, std::nullopt},
      {"SilentLongEnough", criteria_of([](auto& c) { c.silent_for_ms = 1000; }), {}, TerminationReason::silent_for,
       ConversationShape::freeform, {"a", "b"}, 0.0, 0, milliseconds(1000)},
      {"SilentNotLongEnough", criteria_of([](auto& c) { c.silent_for_ms = 1000; }), {}, std::nullopt,
       ConversationShape::freeform, {"a", "b"}, 0.0, 0, milliseconds(999)},
      {"SilentZeroAtOnce", criteria_of([](auto& c) { c.silent_for_ms = 0; }), {}, TerminationReason::silent_for},
      {"NowBeforeTheLastActivityIsNoSilence", criteria_of([](auto& c) { c.silent_for_ms = 1; }), {}, std::nullopt,
       ConversationShape::freeform, {"a", "b"}, 0.0, 0, milliseconds(-5000)},
      {"QuorumOfFinalPasses", criteria_of([](auto& c) { c.quorum_pass = 2; }),
       {pass_of("a", true), pass_of("b", true)}, TerminationReason::quorum_terminate, ConversationShape::freeform,
       {"a", "b", "c"}},
      {"QuorumCountsOnlyEachNewestTurn", criteria_of([](auto& c) { c.quorum_pass = 2; }),
       {pass_of("a", true), pass_of("b", true), turn_of("a")}, std::nullopt, ConversationShape::freeform, {"a", "b", "c"}},
      {"QuorumIgnoresPassesNotFinal", criteria_of([](auto& c) { c.quorum_pass = 1; }), {pass_of("a")}, std::nullopt},
      {"QuorumIgnoresStrangers", criteria_of([](auto& c) { c.quorum_pass = 1; }), {pass_of("x", true)}, std::nullopt},
      {"QuorumZeroNever", criteria_of([](auto& c) { c.quorum_pass = 0; }), {pass_of("a", true)}, std::nullopt},
      {"TurnCapBeforeSilence",
       criteria_of([](auto& c) {
         // One speak reaches the turn cap and a zero silence threshold also holds; the turn cap is
         // reported.
         c.turn_cap = 1;
         c.silent_for_ms = 0;
       }),
       {turn_of("a")},
       TerminationReason::turn_cap},
      {"SilenceBeforeQuorum",
       criteria_of([](auto& c) {
         c.silent_for_ms = 0;
         // A final pass from "a" meets a quorum of 1, yet the zero silence threshold is checked
         // first and wins.
         c.quorum_pass = 1;
       }),
       {pass_of("a", true)},
       TerminationReason::silent_for},
  };
  // Each case is evaluated at last_activity plus its silence. Starting one hour past the clock's
  // zero keeps the -5000 ms case after that zero.
  const agent_async::MonotonicTime last_activity = agent_async::MonotonicTime{} + std::chrono::hours(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Participants decide all_have_spoken_once and quorum. The first counts a pass as speaking and
    // needs every listed participant, at least one participant and one turn. Quorum counts
    // participants whose newest turn is a final pass, ignoring senders not in the list and passes
    // that are not final.
    const TerminationInputs inputs{c.criteria, c.shape,    c.transcript, c.participants, c.cost_usd,
                                   c.tokens_used, last_activity};
    EXPECT_EQ(TerminationEngine::evaluate(inputs, last_activity + c.silent), c.expected);
  }
}

}  // namespace
}  // namespace agent_runtime::conversation
