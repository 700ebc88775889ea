#include "agent_proto/types/termination_reason.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "agent_proto/encoding/codec.hpp"
#include "agent_proto/json/text_writer.hpp"

namespace agent_proto {
namespace {

TEST(TerminationReasonTest, WritesEachText) {
  struct Case {
    TerminationReason reason;
    std::string_view text;
  };
  const std::vector<Case> cases = {
      {TerminationReason::turn_cap, "turn_cap"},
      {TerminationReason::consecutive_passes, "consecutive_passes"},
      {TerminationReason::convergence_count, "convergence_count"},
      {TerminationReason::silent_for, "silent_for"},
      {TerminationReason::all_have_spoken_once, "all_have_spoken_once"},
      {TerminationReason::manual, "manual"},
      {TerminationReason::cost_cap, "cost_cap"},
      {TerminationReason::token_cap, "token_cap"},
      {TerminationReason::predicate, "predicate"},
      {TerminationReason::participant_crash, "participant_crash"},
      {TerminationReason::quorum_terminate, "quorum_terminate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(json::dump(encoding::to_json(c.reason)), "\"" + std::string(c.text) + "\"");
    EXPECT_EQ(encoding::enum_from_text<TerminationReason>(c.text), c.reason);
  }
  EXPECT_EQ(encoding::enum_from_text<TerminationReason>("silent_for_ms"), std::nullopt);
}

}  // namespace
}  // namespace agent_proto
