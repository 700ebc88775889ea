/*
 * Pins the accepted spellings of MissedFirePolicy: parse_missed_fire_policy takes only the three
 * exact lower-case names, and refuses other case, surrounding spaces, hyphens, joined words, empty
 * text and the JSON-quoted form. It then checks that each policy round-trips through the codec's
 * bare name and through its quoted JSON text.
 */
#include "agent_runtime/schedule/missed_fire_policy.hpp"

#include <optional>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "agent_proto/encoding/codec.hpp"

namespace agent_runtime::schedule {
namespace {

TEST(MissedFirePolicyTest, ParsesTheExactWrittenForm) {
  struct Case {
    std::string_view text;
    std::optional<MissedFirePolicy> policy;
  };
  const std::vector<Case> cases = {
      {"skip", MissedFirePolicy::skip},
      {"run_one", MissedFirePolicy::run_one},
      {"run_all", MissedFirePolicy::run_all},
      {"Skip", std::nullopt},
      {"SKIP", std::nullopt},
      {" skip", std::nullopt},
      {"skip ", std::nullopt},
      {"", std::nullopt},
      {"RUN_ALL", std::nullopt},
      {"run-all", std::nullopt},
      {"runall", std::nullopt},
      {"\"skip\"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_missed_fire_policy(c.text), c.policy);
  }
}

TEST(MissedFirePolicyTest, WritesAndReadsItsText) {
  for (const auto policy : {MissedFirePolicy::skip, MissedFirePolicy::run_one, MissedFirePolicy::run_all}) {
    const std::string_view text = agent_proto::encoding::text_of(policy);
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_missed_fire_policy(text), policy);
    // to_text yields a JSON string, so the bare name from text_of comes back wrapped in double
    // quotes; for example, run_one becomes "run_one" with the quotes included.
    EXPECT_EQ(agent_proto::encoding::to_text(policy), "\"" + std::string(text) + "\"");
    EXPECT_EQ(agent_proto::encoding::from_text<MissedFirePolicy>("\"" + std::string(text) + "\""), policy);
  }
}

}  // namespace
}  // namespace agent_runtime::schedule
