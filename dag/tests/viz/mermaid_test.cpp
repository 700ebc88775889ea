/*
 * Checks the exact Mermaid text from to_mermaid: a "graph TD" header, then nodes sorted by name,
 * then edges sorted by endpoints.
 */
#include "agent_dag/viz/mermaid.hpp"

#include <gtest/gtest.h>

#include "support/golden_team.hpp"
#include "support/render_graphs.hpp"

namespace agent_dag::viz {
namespace {

using namespace agent_dag::test_support;

TEST(MermaidTest, GoldenTeamWithLoopFansAndNestedTeam) {
  // Loop nodes use double parentheses and the rest use quoted brackets. A condition ("if:") and a
  // worker name that differs from the node name follow after a <br/>.
  EXPECT_EQ(to_mermaid(golden_graph()),
            "graph TD\n"
            "    Critic((Critic<br/>if: Draft.text exists))\n"
            "    Draft((Draft))\n"
            "    Fetch[\"Fetch\"]\n"
            "    Gather@Research[\"Gather@Research<br/>[Gather]\"]\n"
            "    Gather@Research/Review[\"Gather@Research/Review<br/>[Gather]\"]\n"
            "    Plan[\"Plan\"]\n"
            "    Critic --> Gather@Research/Review\n"
            "    Draft --> Critic\n"
            "    Fetch -->|fan-in| Gather@Research\n"
            "    Plan --> Draft\n"
            "    Plan -->|fan-out| Fetch\n");
}

TEST(MermaidTest, EdgeCases) {
  struct Case {
    std::string_view name;
    graph::DagGraph graph;
    std::string text;
  };
  std::vector<Case> cases;
  cases.push_back({"Empty", graph::DagGraph(), "graph TD\n"});
  cases.push_back({"RenamedWorker", renamed_worker_graph(), "graph TD\n    n[\"n<br/>[w]\"]\n"});
  cases.push_back({"LoopNodeWithCondition", conditional_loop_graph(), "graph TD\n    a((a<br/>if: x == 1))\n"});
  // Both fan flags share one label, with fan-out first.
  cases.push_back({"FanOutAndFanIn", flagged_edge_graph(true, true, false),
                   "graph TD\n    a[\"a\"]\n    b[\"b\"]\n    a -->|fan-out,fan-in| b\n"});
  // The third flag makes a dotted arrow and puts "loop" first in the label.
  cases.push_back({"LoopEdge", flagged_edge_graph(true, false, true),
                   "graph TD\n    a[\"a\"]\n    b[\"b\"]\n    a -.->|loop,fan-out| b\n"});
  // Nodes and edges are given unsorted, so the expected text shows that both get sorted.
  cases.push_back({"PlainEdgesSorted", graph_of({"b", "a", "c"}, {{"b", "c"}, {"a", "c"}, {"a", "b"}}),
                   "graph TD\n    a[\"a\"]\n    b[\"b\"]\n    c[\"c\"]\n    a --> b\n    a --> c\n    b --> c\n"});
  // Labels turn quotes, angle brackets, ampersands, apostrophes and line breaks into HTML
  // entities, while node ids keep the raw characters.
  cases.push_back({"LabelsEscapeHtml", awkward_names_graph(),
                   "graph TD\n"
                   "    say \"hi\"\\[\"say &quot;hi&quot;\\<br/>if: a &lt; 1 &amp; b &gt; &#39;c&#39;<br/>[w&quot;x]\"]\n"
                   "    two\nlines[\"two&#10;lines\"]\n"
                   "    say \"hi\"\\ --> two\nlines\n"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_mermaid(c.graph), c.text);
  }
}

}  // namespace
}  // namespace agent_dag::viz
