/*
 * Tests to_dot, which renders a DagGraph as Graphviz DOT text, by comparing the whole output
 * string. The expected text lists node lines and then edge lines, each sorted by name. Shape marks
 * the node kind: doublecircle for loop members, box for workers, diamond for a conditional node.
 * Edge labels list the loop, fan-out and fan-in flags, with bold style for fan-out and dashed for
 * loop. The graphs come from the test_support builders.
 */
#include "agent_dag/viz/dot.hpp"

#include <gtest/gtest.h>

#include "support/golden_team.hpp"
#include "support/render_graphs.hpp"

namespace agent_dag::viz {
namespace {

using namespace agent_dag::test_support;

// Every rendering opens with this header; dot_of adds the body and the closing brace.
constexpr std::string_view kHeader = "digraph TeamDag {\n    rankdir=TB;\n";

std::string dot_of(std::string_view body) { return std::string(kHeader) + std::string(body) + "}\n"; }

TEST(DotTest, GoldenTeamWithLoopFansAndNestedTeam) {
  // The worker name appears in brackets on a second label line only when it differs from the node
  // id, as for the two Gather nodes.
  EXPECT_EQ(to_dot(golden_graph()),
            "digraph TeamDag {\n"
            "    rankdir=TB;\n"
            "    \"Critic\" [shape=doublecircle, label=\"Critic\\nif: Draft.text exists\"];\n"
            "    \"Draft\" [shape=doublecircle, label=\"Draft\"];\n"
            "    \"Fetch\" [shape=box, label=\"Fetch\"];\n"
            "    \"Gather@Research\" [shape=box, label=\"Gather@Research\\n[Gather]\"];\n"
            "    \"Gather@Research/Review\" [shape=box, label=\"Gather@Research/Review\\n[Gather]\"];\n"
            "    \"Plan\" [shape=box, label=\"Plan\"];\n"
            "    \"Critic\" -> \"Gather@Research/Review\";\n"
            "    \"Draft\" -> \"Critic\";\n"
            "    \"Fetch\" -> \"Gather@Research\" [label=\"fan-in\"];\n"
            "    \"Plan\" -> \"Draft\";\n"
            "    \"Plan\" -> \"Fetch\" [label=\"fan-out\", style=bold];\n"
            "}\n");
}

TEST(DotTest, EdgeCases) {
  constexpr std::string_view kTwoBoxes = "    \"a\" [shape=box, label=\"a\"];\n    \"b\" [shape=box, label=\"b\"];\n";
  struct Case {
    std::string_view name;
    graph::DagGraph graph;
    std::string text;
  };
  std::vector<Case> cases;
  cases.push_back({"Empty", graph::DagGraph(), dot_of("")});
  cases.push_back({"RenamedWorker", renamed_worker_graph(), dot_of("    \"n\" [shape=box, label=\"n\\n[w]\"];\n")});
  // A loop node keeps its doublecircle shape even with a condition, while the label still shows
  // the condition.
  cases.push_back({"LoopWinsOverCondition", conditional_loop_graph(),
                   dot_of("    \"a\" [shape=doublecircle, label=\"a\\nif: x == 1\"];\n")});
  // Both flags appear in the label, fan-out first, and the edge takes the bold style.
  cases.push_back({"FanOutAndFanIn", flagged_edge_graph(true, true, false),
                   dot_of(std::string(kTwoBoxes) + "    \"a\" -> \"b\" [label=\"fan-out,fan-in\", style=bold];\n")});
  cases.push_back({"FanInHasNoStyle", flagged_edge_graph(false, true, false),
                   dot_of(std::string(kTwoBoxes) + "    \"a\" -> \"b\" [label=\"fan-in\"];\n")});
  // dashed takes precedence over bold, and "loop" is listed before "fan-out".
  cases.push_back({"LoopEdgeDashed", flagged_edge_graph(true, false, true),
                   dot_of(std::string(kTwoBoxes) + "    \"a\" -> \"b\" [label=\"loop,fan-out\", style=dashed];\n")});
  cases.push_back({"PlainEdge", flagged_edge_graph(false, false, false),
                   dot_of(std::string(kTwoBoxes) + "    \"a\" -> \"b\";\n")});
  // Quotes and backslashes are escaped in ids and labels, and label lines are joined with DOT's \n
  // escape. A raw newline in a name passes through unchanged, and &, <, > and ' are not escaped.
  cases.push_back({"QuotesAndBackslashesEscaped", awkward_names_graph(),
                   dot_of("    \"say \\\"hi\\\"\\\\\" [shape=diamond, label=\"say \\\"hi\\\"\\\\\\nif: a < 1 & b > 'c'\\n"
                          "[w\\\"x]\"];\n"
                          "    \"two\nlines\" [shape=box, label=\"two\nlines\"];\n"
                          "    \"say \\\"hi\\\"\\\\\" -> \"two\nlines\";\n")});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_dot(c.graph), c.text);
  }
}

}  // namespace
}  // namespace agent_dag::viz
