// Preparation: the node a team's loop endpoint resolves to, and the graph a target prepares to.

#include "agent_runtime/workflow/preparation.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "agent_proto/json/text_reader.hpp"

namespace agent_runtime::workflow {
namespace {

using agent_proto::FrameworkErrorCode;
using agent_proto::Json;
using Scope = std::vector<std::string>;

TEST(PreparationTest, ResolvesLoopEndpoints) {
  const InstanceTable instances = {
      {"solo", {{Scope{"root", "a"}, "solo"}}},
      {"twice", {{Scope{"root", "a"}, "twice@root/a"}, {Scope{"root", "b"}, "twice@root/b"}}},
      {"nested", {{Scope{"root"}, "nested@root"}, {Scope{"root", "a"}, "nested@root/a"}}},
  };
  struct Case {
    std::string_view name;
    std::string worker;
    Scope declaring_scope;
    std::string node;  // empty: refused
  };
  const std::vector<Case> cases = {
      {"NotInTheClosureStaysAsWritten", "elsewhere", {"root"}, "elsewhere"},
      {"OneInstance", "solo", {"root", "b"}, "solo"},
      {"TheInstanceInScope", "twice", {"root", "b"}, "twice@root/b"},
      {"TheLongestPrefixWins", "nested", {"root", "a", "deep"}, "nested@root/a"},
      {"AShorterPrefixServesAnotherBranch", "nested", {"root", "b"}, "nested@root"},
      {"NoInstanceInScope", "twice", {"root"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto node = resolve_loop_endpoint(c.worker, "team", c.declaring_scope, instances);
    if (!c.node.empty()) {
      ASSERT_TRUE(node.has_value()) << node.error().text();
      EXPECT_EQ(*node, c.node);
      continue;
    }
    ASSERT_FALSE(node.has_value());
    EXPECT_EQ(node.error().code, FrameworkErrorCode::DagValidationFailed);
    EXPECT_EQ(node.error().message,
              "Team 'team' declares a loop_config referencing worker 'twice' which has multiple instances but no "
              "in-scope match for the team's path. Candidate scopes: [[\"root\", \"a\"], [\"root\", \"b\"]]");
    auto details = agent_proto::json::parse(
        R"({"candidate_scopes":[["root","a"],["root","b"]],"declaring_scope":["root"],"producer":"twice","team":"team"})");
    ASSERT_TRUE(details.has_value());
    EXPECT_EQ(node.error().details, *details);
  }
}

}  // namespace
}  // namespace agent_runtime::workflow
