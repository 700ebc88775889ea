/*
 * Checks the renderers behind the status, list, budget and DAG visualisation commands. Each reads
 * a parsed JSON reply, uses fixed defaults for missing or mistyped members, and builds a text
 * layout with control characters escaped. For listing, ListSelection::of turns the requested word
 * into six flags. collect_lists then gathers the chosen members from up to four replies into one
 * object, and render_list_text lays that object out. Only dag_viz_output can fail: it returns a
 * CommandError when the content is missing, or is not a string for a format other than the exact
 * word json.
 */
#include "agent_cli/inspection_renderers.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace agent_cli {
namespace {

using agent_proto::Json;

// Case shape shared by renderers that take only a reply: a trace label, the reply as JSON text and
// the whole expected output.
struct TextCase {
  std::string name;
  std::string reply;
  std::string expected;
};

// A line is written only for a member present with the right type. Uptime and active DAGs need a
// plain non-negative integer, so 12.5, 5.0, -1 and 1e3 are all dropped. Costs and limits accept
// any number and are written with four decimals: 1.23456 becomes 1.2346 and 2 becomes 2.0000. The
// blank line and the extensions header always appear. Each extension falls back to '?' for text
// and to 0 for counts that are not non-negative integers, such as -1 or 1.0.
TEST(RenderStatusTextTest, WritesTheLinesOfTheMembersPresent) {
  const std::vector<TextCase> cases = {
      {"Full",
       R"({"runtime_version":"0.1.6","protocol_version":"0.1","uptime_s":42,"active_dags":3,
           "cumulative_cost_usd":1.23456,"budget":{"soft_limit_usd":0.5,"hard_limit_usd":10},
           "extensions":[{"id":"ext-a","version":"1.2","health":"healthy","tool_count":2,"worker_count":5},
                         {"id":7,"tool_count":-1,"worker_count":1.0}]})",
       "Runtime Status\n"
       "==============\n"
       "Runtime version:      0.1.6\n"
       "Protocol version:     0.1\n"
       "Uptime (s):           42\n"
       "Active DAGs:          3\n"
       "Cumulative cost (USD): 1.2346\n"
       "Soft limit (USD):     0.5000\n"
       "Hard limit (USD):     10.0000\n"
       "\n"
       "Extensions (2):\n"
       "  - ext-a v1.2 [healthy], tools=2 workers=5\n"
       "  - ? v? [?], tools=0 workers=0\n"},
      {"NoBudgetAndNoExtensions", R"({"runtime_version":"0.1.6","active_dags":0})",
       "Runtime Status\n==============\nRuntime version:      0.1.6\nActive DAGs:          0\n\nExtensions (0):\n"},
      {"AFloatUptimeIsLeftOutAndAnIntegerCostHasDecimals", R"({"uptime_s":12.5,"cumulative_cost_usd":2})",
       "Runtime Status\n==============\nCumulative cost (USD): 2.0000\n\nExtensions (0):\n"},
      {"NoIntegerWrittenAsFloatNegativeOrExponent", R"({"uptime_s":5.0,"active_dags":-1})",
       "Runtime Status\n==============\n\nExtensions (0):\n"},
      {"ExponentIsNoInteger", R"({"uptime_s":1e3})", "Runtime Status\n==============\n\nExtensions (0):\n"},
      {"MistypedContainers", R"({"budget":[1],"extensions":{"id":"x"},"runtime_version":5})",
       "Runtime Status\n==============\n\nExtensions (0):\n"},
      {"BudgetMembersEachOnTheirOwn", R"({"budget":{"hard_limit_usd":"10","soft_limit_usd":0}})",
       "Runtime Status\n==============\nSoft limit (USD):     0.0000\n\nExtensions (0):\n"},
      {"NotAnObject", "[]", "Runtime Status\n==============\n\nExtensions (0):\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render_status_text(Json::parse(c.reply)), c.expected);
  }
}

// Only the exact lower-case words select anything, and all sets every flag. A word in another case
// or a singular form selects nothing.
TEST(ListSelectionTest, TheWordIsComparedExactly) {
  struct Case {
    std::string what;
    ListSelection expected;
  };
  const std::vector<Case> cases = {
      {"all", {true, true, true, true, true, true}},
      {"tools", {true, false, false, false, false, false}},
      {"workers", {false, true, false, false, false, false}},
      {"teams", {false, false, true, false, false, false}},
      {"skills", {false, false, false, true, false, false}},
      {"models", {false, false, false, false, true, false}},
      {"providers", {false, false, false, false, false, true}},
      {"Tools", {}},
      {"ALL", {}},
      {"tool", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto got = ListSelection::of(c.what);
    // The flags are compared as vectors so that a mismatch shows which of the six differs.
    EXPECT_EQ((std::vector<bool>{got.tools, got.workers, got.teams, got.skills, got.models, got.providers}),
              (std::vector<bool>{c.expected.tools, c.expected.workers, c.expected.teams, c.expected.skills,
                                 c.expected.models, c.expected.providers}));
  }
  // needs_registry reports whether the registry reply is required: teams needs it, skills does
  // not.
  EXPECT_TRUE(ListSelection::of("teams").needs_registry());
  EXPECT_FALSE(ListSelection::of("skills").needs_registry());
}

// A selected member is copied as it stands, whatever its type, when its reply holds it. When the
// reply is null or lacks the member, an empty array takes its place. Unselected members and
// members no selection names, such as extra, never appear, so an unknown word yields an empty
// object.
TEST(CollectListsTest, SelectedMembersAreCopiedWholeOrEmpty) {
  const Json registry = Json::parse(R"({"tools":["t1",{"odd":true}],"workers":"not a list","extra":1})");
  const Json models = Json::parse(R"({"other":[]})");
  const Json providers = Json::parse(R"({"providers":["anthropic"]})");
  EXPECT_EQ(collect_lists(ListSelection::of("all"), ListReplies{&registry, nullptr, &models, &providers}),
            Json::parse(R"({"tools":["t1",{"odd":true}],"workers":"not a list","teams":[],"skills":[],
                            "models":[],"providers":["anthropic"]})"));
  EXPECT_EQ(collect_lists(ListSelection::of("models"), ListReplies{nullptr, nullptr, &models, nullptr}),
            Json::parse(R"({"models":[]})"));
  EXPECT_EQ(collect_lists(ListSelection::of("Tools"), ListReplies{&registry, nullptr, nullptr, nullptr}),
            Json::object());
}

// Sections follow the fixed order tools, workers, teams, skills, models, providers, whatever the
// member order in the object, and only array members get a section. The object tool is counted in
// the header but not listed. Skills fall back to '?' and an empty description. A model's context
// window must be an integer, so 1.5 shows as 0, and costs get two decimals, 15.125 showing as
// 15.12.
TEST(RenderListTextTest, SectionsInTheFixedOrder) {
  const std::vector<TextCase> cases = {
      {"AllSixWhateverTheMemberOrder",
       R"({"providers":["openai","anthropic"],"models":[{"id":"m1","provider":"p","context_window":200000,
           "cost_per_1m_input":3,"cost_per_1m_output":15.125},{"id":"m2","context_window":1.5}],
           "skills":[{"name":"pdf","description":"Reads PDFs"},{"description":5}],"teams":[],"workers":["w"],
           "tools":["t1",{"name":"t2"}]})",
       "Tools (2):\n"
       "  - t1\n"
       "Workers (1):\n"
       "  - w\n"
       "Teams (0):\n"
       "Skills (2):\n"
       "  - pdf: Reads PDFs\n"
       "  - ?: \n"
       "Models (2):\n"
       "  - m1 [p]  ctx=200000  $3.00/M in  $15.12/M out\n"
       "  - m2 [?]  ctx=0  $0.00/M in  $0.00/M out\n"
       "Providers (2):\n"
       "  - openai\n"
       "  - anthropic\n"},
      {"AMemberThatIsNoArrayHasNoSection", R"({"tools":"t","workers":null,"models":[]})", "Models (0):\n"},
      {"NothingSelected", "{}", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render_list_text(Json::parse(c.reply)), c.expected);
  }
}

// The header always appears. Cumulative gives a line whenever it is present, with zeros when it is
// of any other type or holds a negative count. Limits appear only when they are numbers. The
// per-worker and per-DAG sections appear only for objects, even empty ones. Their names are sorted
// bytewise, so B precedes a and b. A missing cost_usd counts as zero, and 0.00005 rounds to
// 0.0001.
TEST(RenderBudgetTextTest, CountersLimitsAndSortedCosts) {
  const std::vector<TextCase> cases = {
      {"NothingButTheHeader", R"({"other":1})", "Budget\n======\n"},
      {"Full",
       R"({"cumulative":{"tokens_in":100,"tokens_out":20,"cost_usd":0.5},"soft_limit_usd":5,"hard_limit_usd":10.25,
           "per_worker":{"b":{"cost_usd":0.25},"a":{"cost_usd":1},"B":{}},"per_dag":{"run-1":{"cost_usd":0.00005}}})",
       "Budget\n"
       "======\n"
       "Cumulative:\n"
       "  tokens_in=100  tokens_out=20  cost_usd=0.5000\n"
       "Soft limit (USD): 5.0000\n"
       "Hard limit (USD): 10.2500\n"
       "Per worker:\n"
       "  B: 0.0000 USD\n"
       "  a: 1.0000 USD\n"
       "  b: 0.2500 USD\n"
       "Per DAG:\n"
       "  run-1: 0.0001 USD\n"},
      {"CumulativeOfAnyTypeGivesDefaults", R"({"cumulative":"x","per_worker":[],"per_dag":{}})",
       "Budget\n======\nCumulative:\n  tokens_in=0  tokens_out=0  cost_usd=0.0000\nPer DAG:\n"},
      {"MistypedLimits", R"({"soft_limit_usd":"5","hard_limit_usd":null,"cumulative":{"tokens_in":-3}})",
       "Budget\n======\nCumulative:\n  tokens_in=0  tokens_out=0  cost_usd=0.0000\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render_budget_text(Json::parse(c.reply)), c.expected);
  }
}

// The json format writes the content, whatever its type, as JSON indented by two spaces with
// sorted keys. Other formats write the text content and add a line end only when none ends it. So
// empty content becomes a single line end, and trailing blank lines are kept.
TEST(DagVizOutputTest, ContentByFormatAndOneLineEnd) {
  struct Case {
    std::string name;
    std::string reply;
    std::string format;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"JsonContentIndented", R"({"content":{"nodes":["a"],"edges":[]}})", "json",
       "{\n  \"edges\": [],\n  \"nodes\": [\n    \"a\"\n  ]\n}\n"},
      {"JsonFormatTakesAString", R"({"content":"graph"})", "json", "\"graph\"\n"},
      {"DotEndingInALineEnd", R"({"content":"digraph {}\n"})", "dot", "digraph {}\n"},
      {"MermaidWithoutALineEnd", R"({"content":"graph TD\n  a --> b"})", "mermaid", "graph TD\n  a --> b\n"},
      {"EmptyText", R"({"content":""})", "ascii", "\n"},
      {"OnlyOneLineEndAdded", R"({"content":"x\n\n"})", "ascii", "x\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto output = dag_viz_output(Json::parse(c.reply), c.format);
    ASSERT_TRUE(output.has_value()) << output.error().message();
    EXPECT_EQ(*output, c.expected);
  }
}

// Every text copied from a reply goes through control escaping in every layout, including names
// that are keys of the per-DAG costs.
TEST(TextLayoutsTest, ControlCharactersOfTheReplyAreShownEscaped) {
  struct Case {
    std::string name;
    std::string output;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"StatusExtension",
       render_status_text(Json::parse(
           R"({"runtime_version":"0.1\u0007",
               "extensions":[{"id":"ext\u001b[2J","version":"1\n2","health":"ok\u009b"}]})")),
       "Runtime Status\n==============\nRuntime version:      0.1\\u0007\n\nExtensions (1):\n"
       "  - ext\\u001b[2J v1\\u000a2 [ok\\u009b], tools=0 workers=0\n"},
      {"ListNamesDescriptionsAndModels",
       render_list_text(Json::parse(
           R"({"tools":["t\u001b"],"skills":[{"name":"s\u0000","description":"line\nforged"}],
               "models":[{"id":"m\r","provider":"p\u007f"}],"providers":["\u0085x"]})")),
       "Tools (1):\n  - t\\u001b\nSkills (1):\n  - s\\u0000: line\\u000aforged\n"
       "Models (1):\n  - m\\u000d [p\\u007f]  ctx=0  $0.00/M in  $0.00/M out\nProviders (1):\n  - \\u0085x\n"},
      {"BudgetNames", render_budget_text(Json::parse(R"({"per_dag":{"d\u001b[31m\tx":{"cost_usd":1}}})")),
       "Budget\n======\nPer DAG:\n  d\\u001b[31m\\u0009x: 1.0000 USD\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.output, c.expected);
  }
}

// A text graph keeps its own line feeds but escapes every other control, '\r' included, and still
// gets a final line end.
TEST(DagVizOutputTest, ATextGraphKeepsItsLinesAndEscapesEveryOtherControl) {
  const auto text = dag_viz_output(Json::parse(R"({"content":"graph TD\n  a\u001b[2J --> b\r\n  \u009b"})"), "ascii");
  ASSERT_TRUE(text.has_value()) << text.error().message();
  EXPECT_EQ(*text, "graph TD\n  a\\u001b[2J --> b\\u000d\n  \\u009b\n");
  // The JSON form is the JSON writer's, with its own escapes.
  const auto json = dag_viz_output(Json::parse(R"({"content":{"n":"a\u001b"}})"), "json");
  ASSERT_TRUE(json.has_value()) << json.error().message();
  EXPECT_EQ(*json, "{\n  \"n\": \"a\\u001b\"\n}\n");
}

// A reply that is not an object counts as lacking content. The format word is quoted as given, and
// the upper-case JSON is handled as a text format that needs a string.
TEST(DagVizOutputTest, ContentMissingOrNotATextFails) {
  struct Case {
    std::string reply;
    std::string format;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"({"other":1})", "json", "registry.team_visualize response missing 'content' field"},
      {"[]", "mermaid", "registry.team_visualize response missing 'content' field"},
      {R"({"content":42})", "mermaid",
       "registry.team_visualize expected string content for format 'mermaid' but got a non-string value"},
      {R"({"content":null})", "JSON",
       "registry.team_visualize expected string content for format 'JSON' but got a non-string value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply + " " + c.format);
    const auto output = dag_viz_output(Json::parse(c.reply), c.format);
    ASSERT_FALSE(output.has_value());
    EXPECT_EQ(output.error(), CommandError(c.error));
  }
}

}  // namespace
}  // namespace agent_cli
