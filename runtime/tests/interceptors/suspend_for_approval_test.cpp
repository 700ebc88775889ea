/*
 * Table test of parse_suspend_outcome, which reads a suspension from an interceptor's answer only
 * when the answer is an object whose outcome is exactly suspend_for_approval. The cases expect no
 * suspension when approval_id, target_kind, target_name or args_hash is missing or not text. A
 * numeric timeout_secs, integer or float and of any sign, is kept as a double. A missing, text or
 * null one becomes 60 seconds, and the payload passed in comes back unchanged.
 */
#include "agent_runtime/interceptors/suspend_for_approval.hpp"

#include <optional>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "agent_proto/json/exact_equal.hpp"

namespace agent_runtime::interceptors {
namespace {

using agent_proto::Json;

Json suspend_answer() {
  return Json{{"outcome", "suspend_for_approval"},
              {"approval_id", "appr-1"},
              {"target_kind", "tool"},
              {"target_name", "wire_money"},
              {"args_hash", "ab12"}};
}

// Takes the answer by value and sets one member, so each case starts from its own complete answer
// and the base is never shared.
Json with(Json answer, const char* key, Json value) {
  answer[key] = std::move(value);
  return answer;
}

Json without(Json answer, const char* key) {
  answer.erase(key);
  return answer;
}

TEST(ParseSuspendOutcomeTest, ReadsASuspensionOnlyFromACompleteAnswer) {
  struct Case {
    std::string_view name;
    Json answer;
    // Holds the expected timeout; every accepting case expects the same ids and hash, so only this
    // value varies between them.
    std::optional<double> timeout_secs;  // none: no suspension
  };
  const std::vector<Case> cases = {
      {"NoTimeoutIsSixtySeconds", suspend_answer(), 60.0},
      {"IntegerTimeout", with(suspend_answer(), "timeout_secs", 30), 30.0},
      {"FloatTimeout", with(suspend_answer(), "timeout_secs", 0.5), 0.5},
      {"NegativeTimeoutKept", with(suspend_answer(), "timeout_secs", -5), -5.0},
      {"HugeUnsignedTimeoutKept", with(suspend_answer(), "timeout_secs", 18446744073709551615ULL),
       18446744073709551615.0},
      {"TextTimeoutIsSixtySeconds", with(suspend_answer(), "timeout_secs", "30"), 60.0},
      {"NullTimeoutIsSixtySeconds", with(suspend_answer(), "timeout_secs", nullptr), 60.0},
      {"OtherOutcome", with(suspend_answer(), "outcome", "suspend"), std::nullopt},
      {"OutcomeInCapitals", with(suspend_answer(), "outcome", "SUSPEND_FOR_APPROVAL"), std::nullopt},
      {"NoOutcome", without(suspend_answer(), "outcome"), std::nullopt},
      {"MissingApprovalId", without(suspend_answer(), "approval_id"), std::nullopt},
      {"NumericApprovalId", with(suspend_answer(), "approval_id", 7), std::nullopt},
      {"MissingTargetKind", without(suspend_answer(), "target_kind"), std::nullopt},
      {"NullTargetName", with(suspend_answer(), "target_name", nullptr), std::nullopt},
      {"ArrayArgsHash", with(suspend_answer(), "args_hash", Json::array()), std::nullopt},
      {"NotAnObject", Json{"suspend_for_approval"}, std::nullopt},
  };
  // The payload handed to the parser; every accepted case must return it exactly equal.
  const Json payload{{"tool_name", "wire_money"}, {"arguments", {{"amount", 10}}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto suspension = parse_suspend_outcome(c.answer, payload);
    // A presence mismatch stops the case here, because the field checks below would dereference an
    // empty result.
    ASSERT_EQ(suspension.has_value(), c.timeout_secs.has_value());
    if (!suspension) continue;
    EXPECT_EQ(suspension->approval_id, "appr-1");
    EXPECT_EQ(suspension->target_kind, "tool");
    EXPECT_EQ(suspension->target_name, "wire_money");
    EXPECT_EQ(suspension->args_hash, "ab12");
    // The largest 64-bit unsigned timeout is expected as its nearest double, neither wrapped nor
    // rejected.
    EXPECT_EQ(suspension->timeout_secs, *c.timeout_secs);
    EXPECT_TRUE(agent_proto::json::exact_equal(suspension->payload, payload));
  }
}

}  // namespace
}  // namespace agent_runtime::interceptors
