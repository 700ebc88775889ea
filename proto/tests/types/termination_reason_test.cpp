/*
 * Checks that every TerminationReason is written as its snake_case JSON string, is read back from
 * that string, and has a CamelCase display name that reading does not accept.
 */
#include "agent_proto/types/termination_reason.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "agent_proto/encoding/codec.hpp"
#include "agent_proto/json/text_writer.hpp"

namespace agent_proto {
namespace {

TEST(TerminationReasonTest, WritesEachTextAndName) {
  struct Case {
    TerminationReason reason;
    std::string_view text;
    std::string_view name;
  };
  const std::vector<Case> cases = {
      {TerminationReason::turn_cap, "turn_cap", "TurnCap"},
      {TerminationReason::consecutive_passes, "consecutive_passes", "ConsecutivePasses"},
      {TerminationReason::convergence_count, "convergence_count", "ConvergenceCount"},
      {TerminationReason::silent_for, "silent_for", "SilentFor"},
      {TerminationReason::all_have_spoken_once, "all_have_spoken_once", "AllHaveSpokenOnce"},
      {TerminationReason::manual, "manual", "Manual"},
      {TerminationReason::cost_cap, "cost_cap", "CostCap"},
      {TerminationReason::token_cap, "token_cap", "TokenCap"},
      {TerminationReason::predicate, "predicate", "Predicate"},
      {TerminationReason::participant_crash, "participant_crash", "ParticipantCrash"},
      {TerminationReason::quorum_terminate, "quorum_terminate", "QuorumTerminate"},
  };
  // For each reason, four checks run: the value form is a quoted string, the text parses back to
  // the same enumerator, the CamelCase name matches, and that CamelCase name is refused with
  // nullopt.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(json::dump(encoding::to_json(c.reason)), "\"" + std::string(c.text) + "\"");
    EXPECT_EQ(encoding::enum_from_text<TerminationReason>(c.text), c.reason);
    EXPECT_EQ(encoding::camel_case_name(c.reason), c.name);
    EXPECT_EQ(encoding::enum_from_text<TerminationReason>(c.name), std::nullopt);
  }
  // The criteria field name silent_for_ms is not a reason; the matching reason is spelled
  // silent_for, and any suffix makes the text unknown.
  EXPECT_EQ(encoding::enum_from_text<TerminationReason>("silent_for_ms"), std::nullopt);
}

}  // namespace
}  // namespace agent_proto
