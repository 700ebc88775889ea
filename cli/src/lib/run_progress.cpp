#include "run_progress.hpp"

#include <optional>
#include <variant>

#include <fmt/format.h>

#include "agent_cli/control_escape.hpp"
#include "agent_proto/json/text_writer.hpp"

namespace agent_cli {

namespace {

using agent_dag::execution::DagEvent;

// "#{instance}" when the event names a fan-out instance, else nothing.
std::string suffix(const std::optional<std::string>& instance) { return instance ? "#" + *instance : std::string(); }

// "[{CamelCase code}] {message}".
std::string error_part(const agent_proto::FrameworkError& error) {
  return fmt::format("[{}] {}", agent_proto::camel_case_name(error.code), error.message);
}

struct LineOf {
  std::string operator()(const DagEvent::DagStarted& e) const { return fmt::format("▸ dag started ({})", e.dag_id); }
  std::string operator()(const DagEvent::NodeStarted& e) const {
    return fmt::format("▶ {}{}", e.node, suffix(e.instance));
  }
  std::string operator()(const DagEvent::NodeCompleted& e) const {
    return fmt::format("✓ {}{}", e.node, suffix(e.instance));
  }
  std::string operator()(const DagEvent::NodeFailed& e) const {
    return fmt::format("✗ {}{}  {}", e.node, suffix(e.instance), error_part(e.error));
  }
  std::string operator()(const DagEvent::NodeSkipped& e) const {
    if (!e.reason) return fmt::format("↷ {}", e.node);
    return fmt::format("↷ {}  ({})", e.node, *e.reason);
  }
  std::string operator()(const DagEvent::NodeCancelled& e) const {
    return fmt::format("⊘ {}{}", e.node, suffix(e.instance));
  }
  std::string operator()(const DagEvent::DagCompleted&) const { return "✓ dag completed"; }
  std::string operator()(const DagEvent::DagFailed& e) const {
    return fmt::format("✗ dag failed  {}", error_part(e.error));
  }
  std::string operator()(const DagEvent::DagCancelled& e) const {
    if (!e.reason) return "⊘ dag cancelled";
    return fmt::format("⊘ dag cancelled ({})", *e.reason);
  }
  std::string operator()(const DagEvent::OrchestratorPlanning& e) const {
    return fmt::format("◆ planning ({})…", e.orchestrator);
  }
  std::string operator()(const DagEvent::OrchestratorPlanComplete& e) const {
    return fmt::format("◆ plan ready ({}): {}", e.orchestrator, agent_proto::json::dump(e.dag_summary));
  }
};

}  // namespace

// The texts of an event (ids, node names, reasons, error messages) come from the runtime and its
// extensions; the whole line is escaped, so none of them drives the terminal or breaks the line.
std::string dag_id_line(std::string_view dag_id) { return escape_controls(fmt::format("▶ dag_id={}", dag_id)); }

std::string progress_line(const DagEvent& event) {
  return escape_controls(std::visit(LineOf{}, static_cast<const DagEvent::variant&>(event)));
}

}  // namespace agent_cli
