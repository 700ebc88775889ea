/*
 * Builds the graph of a registered team and draws it as text or JSON for the
 * `registry.team_visualize` request. `team_visualize` reads the team name and format,
 * `build_team_visualize_dag` computes the team's closure and turns it into a graph, and `render`
 * draws that graph in the chosen format. Node and byte bounds are checked while building and again
 * while drawing. Any breach becomes the same `graph_too_large` error, so a caller sees one refusal
 * whichever step hit the bound.
 */
#include "agent_runtime/workflow/team_visualize.hpp"

#include <array>
#include <string>
#include <utility>

#include "agent_dag/closure/compute_closure.hpp"
#include "agent_dag/viz/dot.hpp"
#include "agent_dag/viz/graph_json.hpp"
#include "agent_dag/viz/mermaid.hpp"
#include "agent_dag/viz/text_sink.hpp"
#include "agent_dag/viz/text_tree.hpp"
#include "agent_proto/json/text_writer.hpp"
#include "agent_runtime/server/request_params.hpp"
#include "agent_runtime/workflow/closure_graph.hpp"

namespace agent_runtime::workflow {

using agent_proto::FrameworkError;
using agent_proto::FrameworkErrorCode;
using agent_proto::Json;

namespace {

constexpr std::string_view kMethod = "registry.team_visualize";
// The order here is the order of `supported_formats` in the unknown-format error; the error
// message lists the names separately.
constexpr std::array<std::string_view, 4> kFormats = {"mermaid", "dot", "json", "ascii"};

// The closure's refusal of a team that lists more members than its walk visits; the closure's
// bound is the rendering's.
static_assert(agent_dag::closure::kMaxTeamMembers == kMaxRenderedNodes);
// Matches only a `DagValidationFailed` error whose object details carry `limit` equal to the
// closure's member bound. Any other code, absent details or non-object details give false, so
// those errors pass through unchanged.
bool is_member_limit(const FrameworkError& error) {
  if (error.code != FrameworkErrorCode::DagValidationFailed || !error.details || !error.details->is_object()) {
    return false;
  }
  const auto limit = error.details->find("limit");
  return limit != error.details->end() && *limit == agent_dag::closure::kMaxTeamMembers;
}

// The text tree's sink: stops the drawing after `kMaxRenderedNodes` node lines or
// `kMaxRenderedBytes` bytes. Every drawn node is one write ending in a line break.
class BoundedSink final : public agent_dag::viz::TextSink {
 public:
  explicit BoundedSink(std::string& out) : out_(out) {}

  std::expected<void, std::string> write(std::string_view text) override {
    // A write of a lone line break is not counted. The count rises before the test, so with a
    // bound of N the first N counted writes pass and write N+1 overflows.
    if (text != "\n" && ++lines_ > kMaxRenderedNodes) return overflow();
    // The bound applies to the whole output so far. A write that would cross it is refused whole,
    // not cut short.
    if (out_.size() + text.size() > kMaxRenderedBytes) return overflow();
    out_.append(text);
    return {};
  }

  [[nodiscard]] bool overflowed() const { return overflowed_; }

 private:
  std::expected<void, std::string> overflow() {
    overflowed_ = true;
    return std::unexpected(std::string("rendering bound reached"));
  }

  std::string& out_;
  std::size_t lines_ = 0;
  bool overflowed_ = false;
};

// The text is fully rendered before it is measured; a text of exactly `kMaxRenderedBytes` bytes is
// accepted.
std::expected<Json, FrameworkError> bounded_text(std::string text) {
  if (text.size() > kMaxRenderedBytes) return std::unexpected(graph_too_large());
  return Json(std::move(text));
}

FrameworkError unknown_format(std::string_view team, std::string_view format) {
  Json supported = Json::array();
  for (const std::string_view name : kFormats) supported.push_back(std::string(name));
  Json details = Json::object();
  details["team"] = std::string(team);
  details["requested_format"] = std::string(format);
  details["supported_formats"] = std::move(supported);
  return FrameworkError(FrameworkErrorCode::ProtoMalformedMessage,
                        std::string(kMethod) + ": unknown format '" + std::string(format) +
                            "' (expected mermaid, dot, json, or ascii)")
      .with_details(std::move(details));
}

std::expected<Json, FrameworkError> render(const agent_dag::graph::DagGraph& graph, std::string_view team,
                                           std::string_view format) {
  if (format == "mermaid") return bounded_text(agent_dag::viz::to_mermaid(graph));
  if (format == "dot") return bounded_text(agent_dag::viz::to_dot(graph));
  if (format == "json") {
    Json value = agent_dag::viz::to_graph_json(graph);
    // The JSON value is measured by its dumped text, so it gets the same byte bound as the text
    // formats.
    if (agent_proto::json::dump(value).size() > kMaxRenderedBytes) return std::unexpected(graph_too_large());
    return value;
  }
  if (format == "ascii") {
    std::string text;
    BoundedSink sink(text);
    auto written = agent_dag::viz::print_graph(graph, sink);
    // Checked before `written` so that hitting the bound reports `graph_too_large`, never an
    // internal error.
    if (sink.overflowed()) return std::unexpected(graph_too_large());
    if (!written) return std::unexpected(FrameworkError(FrameworkErrorCode::InternalError, "print_graph: " + written.error()));
    return Json(std::move(text));
  }
  // The format is only checked here, after the graph was built. An unregistered team therefore
  // reports `RegistryNotFound` even when the format is also unknown.
  return std::unexpected(unknown_format(team, format));
}

}  // namespace

FrameworkError graph_too_large() {
  return FrameworkError(FrameworkErrorCode::ProtoMalformedMessage, "team graph too large to render");
}

std::expected<agent_dag::graph::DagGraph, FrameworkError> build_team_visualize_dag(const registry::Registry& registry,
                                                                                  std::string_view team) {
  const std::string name(team);
  if (!registry.get_team(name)) {
    return std::unexpected(FrameworkError(FrameworkErrorCode::RegistryNotFound, "Team '" + name + "' is not registered")
                               .with_details(Json{{"team", name}}));
  }
  auto closure = agent_dag::closure::compute_closure(registry, agent_dag::closure::ClosureTarget::team(name));
  if (!closure) {
    // A closure refused for too many members gets the same error as a graph found too large later.
    if (is_member_limit(closure.error())) return std::unexpected(graph_too_large());
    return std::unexpected(std::move(closure).error());
  }
  auto built = graph_from_closure(registry, *closure, rendered_graph_params());
  if (!built) return std::unexpected(std::move(built).error());
  // The node bound is checked again on the graph actually built from the closure.
  if (built->graph.node_count() > kMaxRenderedNodes) return std::unexpected(graph_too_large());
  return std::move(built->graph);
}

std::expected<Json, FrameworkError> team_visualize(const registry::Registry& registry, const Json& params) {
  const server::RequestParams reader(params);
  const auto team = reader.text("team");
  if (!team) {
    return std::unexpected(
        FrameworkError(FrameworkErrorCode::ProtoMalformedMessage, std::string(kMethod) + " requires a 'team' name"));
  }
  // With no `format`, mermaid is used. The value given is echoed back unchanged in the answer's
  // `format`.
  const std::string_view format = reader.text("format").value_or("mermaid");
  auto graph = build_team_visualize_dag(registry, *team);
  if (!graph) return std::unexpected(std::move(graph).error());
  auto content = render(*graph, *team, format);
  if (!content) return std::unexpected(std::move(content).error());
  Json answer = Json::object();
  answer["team"] = std::string(*team);
  answer["format"] = std::string(format);
  answer["content"] = std::move(*content);
  return answer;
}

}  // namespace agent_runtime::workflow
