/*
 * Checks the two written forms of a TeamHealthReport made by TeamHealthReport::of. Passing the
 * report through encoding::to_json and then json::dump lists keys alphabetically, while
 * encoding::to_text keeps the order team, healthy, incompatibilities, then worker, change,
 * suggestion. With no findings the report is healthy and has no incompatibilities key. Findings
 * make it unhealthy and are written in the order given.
 */
#include "agent_proto/capability/team_health_report.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "agent_proto/encoding/codec.hpp"
#include "agent_proto/json/text_writer.hpp"

namespace agent_proto {
namespace {

TEST(TeamHealthReportTest, WritesHealthyReportsAndFindings) {
  // Both list members are empty here, so the written finding has no affected_bindings or scope key
  // at all.
  const TeamIncompatibility missing{
      "summarise", "Worker 'summarise' is not registered", {}, "Register 'summarise'", {}};
  // The lists are kept in the given order, not sorted: "research" stays before "reading".
  const TeamIncompatibility nested{"extract",
                                   "Field 'text' of 'extract' is now required",
                                   {"fetch.body -> extract.text", "fetch.title -> extract.title"},
                                   "Bind 'text'",
                                   {"research", "reading"}};
  // Each case pairs a report with the exact compact text that json::dump should give for it.
  struct Case {
    std::string_view name;
    TeamHealthReport report;
    std::string_view written;
  };
  const std::vector<Case> cases = {
      {"Healthy", TeamHealthReport::of("research", {}), R"({"healthy":true,"team":"research"})"},
      {"FindingWithoutListsLeavesThemOut", TeamHealthReport::of("research", {missing}),
       R"({"healthy":false,"incompatibilities":[{"change":"Worker 'summarise' is not registered",)"
       R"("suggestion":"Register 'summarise'","worker":"summarise"}],"team":"research"})"},
      {"FindingsInOrder", TeamHealthReport::of("research", {nested, missing}),
       R"({"healthy":false,"incompatibilities":[{"affected_bindings":["fetch.body -> extract.text",)"
       R"("fetch.title -> extract.title"],"change":"Field 'text' of 'extract' is now required",)"
       R"("scope":["research","reading"],"suggestion":"Bind 'text'","worker":"extract"},)"
       R"({"change":"Worker 'summarise' is not registered","suggestion":"Register 'summarise'","worker":"summarise"}],)"
       R"("team":"research"})"},
  };
  // SCOPED_TRACE adds the case name to any failure inside the loop.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json::dump(encoding::to_json(c.report)), c.written);
  }
  // to_text writes keys in member order rather than alphabetically, and it also leaves out the
  // empty lists.
  EXPECT_EQ(encoding::to_text(TeamHealthReport::of("t", {missing})),
            R"({"team":"t","healthy":false,"incompatibilities":[{"worker":"summarise","change":"Worker 'summarise' )"
            R"(is not registered","suggestion":"Register 'summarise'"}]})");
}

}  // namespace
}  // namespace agent_proto
