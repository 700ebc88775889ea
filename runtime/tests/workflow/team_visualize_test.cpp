// "registry.team_visualize" over a real Unix socket: a stand-in extension registers workers and
// teams, and a client asks for their graphs in the four formats, for the refusals, and for teams
// whose renderings would grow without bound.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "agent_proto/json/text_writer.hpp"
#include "agent_runtime/server/runtime_server.hpp"
#include "support/socket_runtime.hpp"
#include "support/sources.hpp"
#include "support/stand_in_extension.hpp"
#include "support/workflow_fixture.hpp"

namespace agent_runtime::workflow {
namespace {

using agent_proto::FrameworkErrorCode;
using agent_proto::Json;
using agent_proto::test_support::parsed;
using test_support::ScriptedReply;
using test_support::ScriptedStandIn;
using test_support::SocketRuntime;
using test_support::StandInExtension;

test_support::ReplyScript echo() {
  return [](const agent_proto::RequestMsg& request) { return ScriptedReply::result(request.params.value("input", Json())); };
}

// Builds {"bindings": {field: source, ...}} to pass as extra worker fields. For example, {{"x",
// "a.out"}} gives {"bindings":{"x":"a.out"}}, so "x" is fed from field "out" of worker "a". A
// repeated field name keeps the last source, because each assignment overwrites the object key.
Json bound_to(const std::vector<std::pair<std::string, std::string>>& fields) {
  Json bindings = Json::object();
  for (const auto& [field, source] : fields) bindings[field] = source;
  return Json{{"bindings", bindings}};
}

// Each test calls connect once, after building any capabilities it needs. The optionals let the
// runtime, extension and client be built there rather than with the fixture. They are destroyed in
// reverse declaration order: client, then extension, then runtime.
class TeamVisualizeTest : public ::testing::Test {
 protected:
  // Registers `capabilities` through a stand-in and connects a client.
  void connect(const Json& capabilities) {
    // The runtime must exist first, because the extension and the client both connect to its
    // socket path.
    runtime_.emplace(servers_.build());
    extension_.emplace(runtime_->socket_path(), "ext", capabilities, echo());
    client_.emplace(runtime_->socket_path());
    // An ASSERT inside a void helper returns only from connect. The calling test keeps running
    // after a failed registration.
    ASSERT_TRUE(client_->register_client("client"));
  }
  std::optional<agent_proto::ResponseMsg> visualize(const Json& params) {
    return client_->call("registry.team_visualize", params);
  }

  // Builds the runtime servers. It is declared first, so it outlives the runtime made from it.
  test_support::WorkflowServers servers_;
  std::optional<SocketRuntime> runtime_;
  std::optional<ScriptedStandIn> extension_;
  std::optional<StandInExtension> client_;
};

// "crew": a then b, b reading a's output.
Json crew_capabilities() {
  // The binding "a.out" on b is what yields the single edge a -> b that every rendering below
  // draws.
  const Json workers = Json::array({test_support::worker_json("a"),
                                    test_support::worker_json("b", bound_to({{"x", "a.out"}}))});
  return test_support::capabilities_json(workers, Json::array({test_support::team_json("crew", Json::array({"a", "b"}))}));
}

// A "format" that is absent, or not a string, falls back to mermaid. The three text formats are
// compared byte for byte, including indentation and trailing newlines.
TEST_F(TeamVisualizeTest, RendersTheFourFormats) {
  connect(crew_capabilities());
  struct Case {
    std::string_view name;
    std::string params;
    std::string format;
    std::string content;  // the text, or the JSON text of a "json" rendering
  };
  const std::vector<Case> cases = {
      {"DefaultIsMermaid", R"({"team":"crew"})", "mermaid",
       "graph TD\n    a[\"a\"]\n    b[\"b\"]\n    a --> b\n"},
      {"FormatNotATextIsMermaid", R"({"team":"crew","format":3})", "mermaid",
       "graph TD\n    a[\"a\"]\n    b[\"b\"]\n    a --> b\n"},
      {"Dot", R"({"team":"crew","format":"dot"})", "dot",
       "digraph TeamDag {\n    rankdir=TB;\n    \"a\" [shape=box, label=\"a\"];\n    \"b\" [shape=box, label=\"b\"];\n"
       "    \"a\" -> \"b\";\n}\n"},
      {"Ascii", R"({"team":"crew","format":"ascii"})", "ascii", "a\n\xE2\x94\x94\xE2\x94\x80\xE2\x94\x80 b\n"},
  };
  for (const auto& c : cases) {
    // Labels any failure inside the loop with the case name.
    SCOPED_TRACE(c.name);
    const Json answer = test_support::result_of(visualize(parsed(c.params)));
    EXPECT_EQ(answer.value("team", ""), "crew");
    EXPECT_EQ(answer.value("format", ""), c.format);
    ASSERT_TRUE(answer.contains("content"));
    ASSERT_TRUE(answer.at("content").is_string());
    EXPECT_EQ(answer.at("content").get<std::string>(), c.content);
  }

  // "json" answers the graph's value itself, not a text holding it.
  const Json answer = test_support::result_of(visualize(parsed(R"({"team":"crew","format":"json"})")));
  EXPECT_EQ(answer.value("format", ""), "json");
  // Unlike the text formats, "content" is a JSON object here and not a string.
  const Json& graph = answer.at("content");
  ASSERT_TRUE(graph.is_object());
  // a has no incoming edge, so it is the only root. b has no outgoing edge, so it is the only
  // leaf.
  EXPECT_EQ(graph.at("roots"), parsed(R"(["a"])"));
  EXPECT_EQ(graph.at("leaves"), parsed(R"(["b"])"));
  ASSERT_EQ(graph.at("nodes").size(), 2U);
  EXPECT_EQ(graph.at("nodes")[1].value("id", ""), "b");
  EXPECT_EQ(graph.at("nodes")[1].value("worker_name", ""), "b");
  // The scope lists the chain of teams enclosing the node; here that is just "crew".
  EXPECT_EQ(graph.at("nodes")[1].at("scope"), parsed(R"(["crew"])"));
  ASSERT_EQ(graph.at("edges").size(), 1U);
  // The comparison is on dumped text, so the whole edge record must match exactly. The binding
  // "a.out" is split into source agent "a" and field path ["out"], and it targets field "x".
  EXPECT_EQ(agent_proto::json::dump(graph.at("edges")[0].at("fields")),
            R"([{"binding_expr":"a.out","source_agent":"a","source_field_path":["out"],"target_field":"x"}])");
  // Nothing ran.
  EXPECT_TRUE(extension_->requests().empty());
  // Visualizing sends no request to the extension and leaves no live DAG behind.
  EXPECT_EQ(runtime_->server().live_dags()->size(), 0U);
}

// Every refusal here is non-retryable.
TEST_F(TeamVisualizeTest, Refusals) {
  connect(crew_capabilities());
  struct Case {
    std::string_view name;
    std::string params;
    FrameworkErrorCode code;
    std::string message;
    std::optional<Json> details;
  };
  // Shape errors share one message and carry no details: a missing team, a non-string team, or
  // params that are not an object. Lookups fail with RegistryNotFound and echo the team, and an
  // empty name is looked up like any other. A worker's name is not a team. The team is checked
  // before the format, so "svg" is never reported for an unknown team. Format names match
  // case-sensitively, and that refusal lists the supported formats.
  const std::vector<Case> cases = {
      {"NoTeam", R"({"format":"dot"})", FrameworkErrorCode::ProtoMalformedMessage,
       "registry.team_visualize requires a 'team' name", std::nullopt},
      {"TeamNotAText", R"({"team":["crew"]})", FrameworkErrorCode::ProtoMalformedMessage,
       "registry.team_visualize requires a 'team' name", std::nullopt},
      {"ParamsNotAnObject", R"("crew")", FrameworkErrorCode::ProtoMalformedMessage,
       "registry.team_visualize requires a 'team' name", std::nullopt},
      {"UnknownTeam", R"({"team":"ghost"})", FrameworkErrorCode::RegistryNotFound, "Team 'ghost' is not registered",
       parsed(R"({"team":"ghost"})")},
      {"EmptyName", R"({"team":""})", FrameworkErrorCode::RegistryNotFound, "Team '' is not registered",
       parsed(R"({"team":""})")},
      {"AWorkerIsNoTeam", R"({"team":"a"})", FrameworkErrorCode::RegistryNotFound, "Team 'a' is not registered",
       parsed(R"({"team":"a"})")},
      {"UnknownTeamBeforeUnknownFormat", R"({"team":"ghost","format":"svg"})", FrameworkErrorCode::RegistryNotFound,
       "Team 'ghost' is not registered", parsed(R"({"team":"ghost"})")},
      {"FormatNamesAreExact", R"({"team":"crew","format":"JSON"})", FrameworkErrorCode::ProtoMalformedMessage,
       "registry.team_visualize: unknown format 'JSON' (expected mermaid, dot, json, or ascii)",
       parsed(R"({"requested_format":"JSON","supported_formats":["mermaid","dot","json","ascii"],"team":"crew"})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // error_of unwraps the response into its error fields.
    const auto error = test_support::error_of(visualize(parsed(c.params)));
    EXPECT_EQ(error.code, c.code);
    EXPECT_EQ(error.message, c.message);
    EXPECT_EQ(error.details, c.details);
    EXPECT_FALSE(error.retryable);
  }
}

// Visualizing only lays out the graph. A team that workflow.run rejects still renders.
TEST_F(TeamVisualizeTest, TeamsARunWouldRefuseAreStillDrawn) {
  // The nested team declares an entry binding, which a run of "outer" refuses.
  const Json workers = Json::array({test_support::worker_json("a"), test_support::worker_json("b")});
  const Json teams = Json::array(
      {test_support::team_json("bound", Json::array({"b"}), Json{{"entry_bindings", {{"x", "input.q"}}}}),
       test_support::team_json("outer", Json::array({"a", test_support::nested_team("inner", "bound")}))});
  connect(test_support::capabilities_json(workers, teams));
  const Json answer = test_support::result_of(visualize(parsed(R"({"team":"outer","format":"json"})")));
  std::vector<std::string> ids;
  for (const Json& node : answer.at("content").at("nodes")) ids.push_back(node.value("id", ""));
  // The nested team adds only its worker b as a node; no node stands for the team itself.
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(answer.at("content").at("nodes")[1].at("scope"), parsed(R"(["outer","bound"])"));

  // The same team is refused by workflow.run. The details name the nested team and its binding
  // counts: one entry binding, no exit bindings.
  const auto refused = test_support::error_of(client_->call("workflow.run", parsed(R"({"target":"outer"})")));
  EXPECT_EQ(refused.code, FrameworkErrorCode::DagValidationFailed);
  EXPECT_EQ(refused.details, parsed(R"({"entry_bindings_count":1,"exit_bindings_count":0,"team":"bound"})"));
}

// "shared" sits in both nested teams, so it is placed twice in the flattened graph.
TEST_F(TeamVisualizeTest, AWorkerUsedTwiceIsTwoNodes) {
  const Json workers = Json::array({test_support::worker_json("shared"), test_support::worker_json("left"),
                                    test_support::worker_json("right")});
  const Json teams = Json::array({test_support::team_json("team_l", Json::array({"shared", "left"})),
                                  test_support::team_json("team_r", Json::array({"shared", "right"})),
                                  test_support::team_json("root", Json::array({test_support::nested_team("l", "team_l"),
                                                                               test_support::nested_team("r", "team_r")}))});
  connect(test_support::capabilities_json(workers, teams));
  const Json answer = test_support::result_of(visualize(parsed(R"({"team":"root","format":"json"})")));
  std::vector<std::pair<std::string, std::string>> nodes;
  for (const Json& node : answer.at("content").at("nodes")) {
    nodes.emplace_back(node.value("id", ""), node.value("worker_name", ""));
  }
  // A worker placed once keeps its bare name as id. Each copy of a repeated worker gets "@" plus
  // the team path to it, and that path uses team names ("team_l"), not entry names ("l"). The
  // expected list is in ascending id order.
  EXPECT_EQ(nodes, (std::vector<std::pair<std::string, std::string>>{{"left", "left"},
                                                                     {"right", "right"},
                                                                     {"shared@root/team_l", "shared"},
                                                                     {"shared@root/team_r", "shared"}}));
  // The ascii tree shows a disambiguated node as its id followed by its worker in brackets.
  const Json tree = test_support::result_of(visualize(parsed(R"({"team":"root","format":"ascii"})")));
  // On failure, the whole rendered tree is printed.
  EXPECT_NE(tree.at("content").get<std::string>().find("shared@root/team_l [worker=shared]"), std::string::npos)
      << tree.at("content").get<std::string>();
}

TEST_F(TeamVisualizeTest, RenderingsThatWouldGrowWithoutBoundAreRefused) {
  Json workers = Json::array({test_support::worker_json("leaf")});
  Json teams = Json::array();
  // "level0" lists "level1" twice, which lists "level2" twice, ... down to "level29", which lists
  // the worker: 2^30 members.
  for (int level = 0; level < 30; ++level) {
    // For level 29, "level30" is built but not used, because that level lists "leaf" instead.
    const std::string next = "level" + std::to_string(level + 1);
    const Json nodes = level == 29 ? Json::array({"leaf"})
                                   : Json::array({test_support::nested_team("first", next),
                                                  test_support::nested_team("second", next)});
    teams.push_back(test_support::team_json("level" + std::to_string(level), nodes));
  }
  // "diamond": 30 layers of two workers, each reading both of the layer above: 60 nodes, but
  // 2^30 paths for the text tree to draw.
  Json layered = Json::array();
  // Layer 0 has no bindings. Layer L reads both workers of layer L-1; for example, d3a binds x to
  // "d2a.out" and y to "d2b.out". For layer 0, `above` is "d-1" and goes unused.
  for (int layer = 0; layer < 30; ++layer) {
    for (const char side : {'a', 'b'}) {
      const std::string name = "d" + std::to_string(layer) + side;
      const std::string above = "d" + std::to_string(layer - 1);
      workers.push_back(layer == 0 ? test_support::worker_json(name)
                                   : test_support::worker_json(name, bound_to({{"x", above + "a.out"},
                                                                               {"y", above + "b.out"}})));
      layered.push_back(name);
    }
  }
  teams.push_back(test_support::team_json("diamond", layered));
  // "wide": 300 workers whose names are 4000 characters long: over 1 MiB of text in every format.
  Json wide = Json::array();
  // 300 names of 4000 'w' plus an index come to over 1,200,000 characters, above 1 MiB (1,048,576
  // bytes) before any markup.
  for (int i = 0; i < 300; ++i) {
    const std::string name = std::string(4000, 'w') + std::to_string(i);
    workers.push_back(test_support::worker_json(name));
    wide.push_back(name);
  }
  teams.push_back(test_support::team_json("wide", wide));
  connect(test_support::capabilities_json(workers, teams));

  struct Case {
    std::string_view name;
    std::string team;
    std::string format;
  };
  // All nine cases must give the same refusal, with no details and not the rendering. The diamond
  // is listed only for ascii, because only the tree expands every path.
  const std::vector<Case> cases = {
      {"DoublingTeamsMermaid", "level0", "mermaid"}, {"DoublingTeamsDot", "level0", "dot"},
      {"DoublingTeamsJson", "level0", "json"},       {"DoublingTeamsAscii", "level0", "ascii"},
      {"DiamondTree", "diamond", "ascii"},           {"WideMermaid", "wide", "mermaid"},
      {"WideDot", "wide", "dot"},                    {"WideJson", "wide", "json"},
      {"WideAscii", "wide", "ascii"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json params = Json::object();
    params["team"] = c.team;
    params["format"] = c.format;
    const auto error = test_support::error_of(visualize(params));
    EXPECT_EQ(error.code, FrameworkErrorCode::ProtoMalformedMessage);
    EXPECT_EQ(error.message, "team graph too large to render");
    EXPECT_EQ(error.details, std::nullopt);
  }
  // The bound is per rendering: the diamond's other formats and a deep but narrow team render.
  const Json mermaid = test_support::result_of(visualize(parsed(R"({"team":"diamond"})")));
  EXPECT_EQ(mermaid.value("format", ""), "mermaid");
  // level29 holds one worker and no nesting, so its tree is a single line.
  const Json narrow = test_support::result_of(visualize(parsed(R"({"team":"level29","format":"ascii"})")));
  EXPECT_EQ(narrow.at("content"), Json("leaf\n"));
  // A run of the doubling team is refused by the closure's own bound.
  const auto run = test_support::error_of(client_->call("workflow.run", parsed(R"({"target":"level0"})")));
  EXPECT_EQ(run.code, FrameworkErrorCode::DagValidationFailed);
  EXPECT_EQ(run.message, "Team 'level0' lists more than 10000 members, counting those of its nested teams");
}

}  // namespace
}  // namespace agent_runtime::workflow
