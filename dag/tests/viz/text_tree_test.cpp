/*
 * Checks print_graph, which writes a graph as indented trees through a TextSink, with node notes
 * and edge flags in square brackets. tree_of collects the output in a string. FailingSink makes
 * writes fail, to show that the first error ends printing and is returned.
 */
#include "agent_dag/viz/text_tree.hpp"

#include <gtest/gtest.h>

#include "support/golden_team.hpp"
#include "support/render_graphs.hpp"

namespace agent_dag::viz {
namespace {

using namespace agent_dag::test_support;

// Checks for success, so a test that only compares text still fails when the printer reports an
// error.
std::string tree_of(const graph::DagGraph& graph) {
  std::string out;
  StringSink sink(out);
  auto printed = print_graph(graph, sink);
  EXPECT_TRUE(printed.has_value());
  return out;
}

// Takes a number of writes, then refuses every further one.
class FailingSink final : public TextSink {
 public:
  explicit FailingSink(int allowed) : allowed_(allowed) {}
  // Refusals are counted so a test can see whether the printer kept writing after an error.
  std::expected<void, std::string> write(std::string_view text) override {
    if (allowed_ == 0) {
      ++refused_;
      return std::unexpected(std::string("disk full"));
    }
    --allowed_;
    written_.append(text);
    return {};
  }
  const std::string& written() const { return written_; }
  int refused() const { return refused_; }

 private:
  int allowed_;
  int refused_ = 0;
  std::string written_;
};

TEST(TextTreeTest, GoldenTeamWithLoopFansAndNestedTeam) {
  // The loop note comes before the condition in one bracket, and edge flags such as fan-in follow
  // the worker note in their own bracket.
  EXPECT_EQ(tree_of(golden_graph()),
            "Plan\n"
            "\u251c\u2500\u2500 Draft [loop]\n"
            "\u2502   \u2514\u2500\u2500 Critic [loop, if: Draft.text exists]\n"
            "\u2502       \u2514\u2500\u2500 Gather@Research/Review [worker=Gather]\n"
            "\u2514\u2500\u2500 Fetch [fan-out]\n"
            "    \u2514\u2500\u2500 Gather@Research [worker=Gather] [fan-in]\n");
}

TEST(TextTreeTest, EdgeCases) {
  struct Case {
    std::string_view name;
    graph::DagGraph graph;
    std::string text;
  };
  std::vector<Case> cases;
  cases.push_back({"Empty", graph::DagGraph(), ""});
  cases.push_back({"RenamedWorker", renamed_worker_graph(), "n [worker=w]\n"});
  cases.push_back({"LoopBeforeCondition", conditional_loop_graph(), "a [loop, if: x == 1]\n"});
  cases.push_back({"FanOutAndFanIn", flagged_edge_graph(true, true, false), "a\n\u2514\u2500\u2500 b [fan-out,fan-in]\n"});
  // The third flag shows as "loop-back" here, where Mermaid shows "loop".
  cases.push_back({"LoopBack", flagged_edge_graph(false, false, true), "a\n\u2514\u2500\u2500 b [loop-back]\n"});
  // With no root, the walk starts at the first name. A node already on the current path gets a
  // cycle marker instead of being entered again.
  cases.push_back({"NoRootStartsAtFirstName", cycle_graph(),
                   "a\n\u2514\u2500\u2500 b\n    \u2514\u2500\u2500 (cycle \u2192 a)\n"});
  // A node reached by two paths is printed under each parent.
  cases.push_back({"DiamondPrintsSharedNodeTwice", diamond_graph(),
                   "a\n"
                   "\u251c\u2500\u2500 b\n"
                   "\u2502   \u2514\u2500\u2500 d\n"
                   "\u2514\u2500\u2500 c\n"
                   "    \u2514\u2500\u2500 d\n"});
  cases.push_back({"TwoRootsSeparatedByEmptyLine", two_roots_graph(), "r1\n\u2514\u2500\u2500 x\n\nr2\n"});
  cases.push_back({"ParallelEdgesListedTwice", graph_of({"a", "b"}, {{"a", "b"}, {"a", "b"}}),
                   "a\n\u251c\u2500\u2500 b\n\u2514\u2500\u2500 b\n"});
  cases.push_back({"SelfLoopUnderItself", graph_of({"r", "a"}, {{"r", "a"}, {"a", "a"}}),
                   "r\n\u2514\u2500\u2500 a\n    \u2514\u2500\u2500 (cycle \u2192 a)\n"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tree_of(c.graph), c.text);
  }
}

TEST(TextTreeTest, SinkErrorEndsTheWalk) {
  // Allowing 0, 1 or 3 writes makes the failure hit the first, second or fourth write. Each time
  // the sink's message comes back and exactly one write is refused, so nothing follows the
  // failure.
  for (int allowed : {0, 1, 3}) {
    SCOPED_TRACE(allowed);
    FailingSink sink(allowed);
    auto printed = print_graph(diamond_graph(), sink);
    ASSERT_FALSE(printed.has_value());
    EXPECT_EQ(printed.error(), "disk full");
    EXPECT_EQ(sink.refused(), 1);
  }
  FailingSink roomy(100);
  EXPECT_TRUE(print_graph(two_roots_graph(), roomy).has_value());
  EXPECT_EQ(roomy.written(), "r1\n\u2514\u2500\u2500 x\n\nr2\n");
}

TEST(TextTreeTest, DeepChainNeedsNoRecursion) {
  // Each chain node takes one line, so 2000 nodes give 2000 line breaks, and the last line holds
  // n1999.
  constexpr int kDepth = 2000;
  const graph::DagGraph graph = chain_graph(kDepth);
  const std::string tree = tree_of(graph);
  EXPECT_EQ(std::count(tree.begin(), tree.end(), '\n'), kDepth);
  EXPECT_TRUE(tree.ends_with("\u2514\u2500\u2500 n" + std::to_string(kDepth - 1) + "\n"));
}

}  // namespace
}  // namespace agent_dag::viz
