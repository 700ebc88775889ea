/*
 * Checks a built graph and gathers errors and warnings in one report without stopping at the first
 * problem. Edge checks compare each field flow with the producer's output schema and the
 * consumer's input schema: existence, type, fan-out arrays and required-versus-optional. Node
 * checks then run over the names in the index: isolated nodes, required inputs with no visible
 * source, and bindings that read nodes missing from the graph. Entries appear in the order the
 * checks run.
 */
#include "agent_dag/validate/validate_dag.hpp"

#include <algorithm>
#include <string>
#include <unordered_set>
#include <vector>

#include "agent_proto/schema/schema_checks.hpp"
#include "agent_proto/schema/type_compatibility.hpp"
#include "agent_proto/text/join.hpp"

namespace agent_dag::validate {

using agent_proto::BindingExpr;
using agent_proto::Json;
using agent_proto::ValidationReport;
using agent_proto::ValidationReportEntry;
using graph::DagGraph;
using graph::DagNodeInfo;

namespace {

// Whether a schema names its fields, so that a path it does not know is an error. An object
// typed "object" without "properties" (or with no text type) accepts any field.
bool declares_fields(const Json& schema) {
  // Examples: {"properties":{}} and {"type":"string"} declare fields, while {"type":"object"} and
  // {} do not.
  if (!schema.is_object()) return false;
  if (schema.contains("properties")) return true;
  const auto type = schema.find("type");
  return type != schema.end() && type->is_string() && type->get_ref<const std::string&>() != "object";
}

// For example, ["a","b"] becomes "a.b".
std::string joined_path(const std::vector<std::string>& path) { return agent_proto::text::join(path, "."); }

// Whether the node binds `field` with an each() expression; a binding that does not parse is
// not one.
bool binds_with_each(const DagNodeInfo& node, const std::string& field) {
  const auto found = node.bindings.find(field);
  if (found == node.bindings.end()) return false;
  // A structured binding is inspected directly, and a text binding is parsed here.
  if (const BindingExpr* expr = found->second.expr()) return std::holds_alternative<BindingExpr::Each>(*expr);
  auto resolved = found->second.resolve();
  return resolved && std::holds_alternative<BindingExpr::Each>(*resolved);
}

ValidationReportEntry edge_entry(std::string message, const DagNodeInfo& source, const DagNodeInfo& target,
                                 const std::string& field) {
  return ValidationReportEntry(std::move(message)).with_edge(source.name, target.name).with_field(field);
}

void check_flows(ValidationReport& report, const DagGraph::Edge& edge, const DagNodeInfo& source,
                 const DagNodeInfo& target) {
  // Unknown paths are reported only against schemas that declare their fields.
  const bool source_declares = declares_fields(source.output_schema);
  const bool target_declares = declares_fields(target.input_schema);
  for (const graph::FieldFlow& flow : edge.info.fields) {
    const auto& path = flow.source_field_path;
    const auto source_field = agent_proto::schema::resolve_field_schema(source.output_schema, path);
    if (!source_field && !path.empty() && source_declares) {
      report.add_error(edge_entry("Field '" + joined_path(path) + "' not found in " + source.name + "'s output schema",
                                  source, target, flow.target_field));
      // After a missing-field error the flow's other checks are skipped, so one bad flow gives one
      // error.
      continue;
    }
    const std::vector<std::string> target_path{flow.target_field};
    const auto target_field = agent_proto::schema::resolve_field_schema(target.input_schema, target_path);
    if (!target_field && target_declares) {
      report.add_error(edge_entry("Field '" + flow.target_field + "' not found in " + target.name + "'s input schema",
                                  source, target, flow.target_field));
      continue;
    }
    // An empty source path skips the type check and the required check.
    if (source_field && target_field && !path.empty()) {
      // Each element of a fanned-out list feeds the field, not the list itself.
      const Json* compared = &*source_field;
      // For an each() binding, the list schema's "items" entry is compared instead of the list
      // itself.
      if (binds_with_each(target, flow.target_field) && source_field->is_object()) {
        const auto items = source_field->find("items");
        if (items != source_field->end()) compared = &*items;
      }
      if (auto mismatch = agent_proto::schema::check_type_compatibility(*compared, *target_field)) {
        report.add_error(edge_entry("Type mismatch: " + mismatch->explanation, source, target, flow.target_field));
      }
    }
    // Only the first element of the path is looked up in the producer's "required" list.
    if (!path.empty() && agent_proto::schema::field_is_required(target.input_schema, flow.target_field) &&
        !agent_proto::schema::field_is_required(source.output_schema, path.front())) {
      // Only a warning, because the optional field may still be present at run time.
      report.add_warning(edge_entry("Source field '" + source.name + "." + joined_path(path) +
                                        "' is optional but target field '" + flow.target_field + "' is required",
                                    source, target, flow.target_field));
    }
  }
}

void check_fan_out(ValidationReport& report, const DagGraph::Edge& edge, const DagNodeInfo& source,
                   const DagNodeInfo& target) {
  // Runs only for fan-out edges whose producer schema declares fields.
  if (!edge.info.is_fan_out || !declares_fields(source.output_schema)) return;
  for (const graph::FieldFlow& flow : edge.info.fields) {
    if (!binds_with_each(target, flow.target_field)) continue;
    const auto field = agent_proto::schema::resolve_field_schema(source.output_schema, flow.source_field_path);
    // Unresolvable paths are skipped here because the flow check already reports them.
    if (!field) continue;
    // A field schema without a text "type" is reported as type 'unknown'.
    std::string type = "unknown";
    if (field->is_object()) {
      const auto found = field->find("type");
      if (found != field->end() && found->is_string()) type = found->get<std::string>();
    }
    if (type == "array") continue;
    report.add_error(edge_entry("Fan-out binding references '" + joined_path(flow.source_field_path) +
                                    "' which is type '" + type + "', expected 'array'",
                                source, target, flow.target_field));
  }
}

void check_edges(ValidationReport& report, const DagGraph& graph) {
  for (const DagGraph::Edge& edge : graph.edges()) {
    const std::string& source_name = graph.nodes()[edge.source].info.name;
    const std::string& target_name = graph.nodes()[edge.target].info.name;
    // Nodes are found again by name, so the schemas checked are those of the node that currently
    // holds the name.
    const DagNodeInfo* source = graph.get_node(source_name);
    if (source == nullptr) {
      report.add_error(ValidationReportEntry("Source node '" + source_name + "' not found"));
      continue;
    }
    const DagNodeInfo* target = graph.get_node(target_name);
    if (target == nullptr) {
      report.add_error(ValidationReportEntry("Target node '" + target_name + "' not found"));
      continue;
    }
    check_flows(report, edge, *source, *target);
    check_fan_out(report, edge, *source, *target);
  }
}

void check_connections(ValidationReport& report, const DagGraph& graph, const std::vector<std::string>& names) {
  // A graph of one node is not warned about.
  if (graph.node_count() < 2) return;
  for (const std::string& name : names) {
    // A node counts as connected if it has an edge in either direction, including an edge to
    // itself.
    if (graph.predecessors(name).empty() && graph.successors(name).empty()) {
      report.add_warning(ValidationReportEntry("Node '" + name + "' has no connections, it will execute independently"));
    }
  }
}

bool has_incoming_flow(const DagGraph& graph, graph::NodeIndex index, const std::string& field) {
  for (graph::EdgeIndex edge : graph.incoming(index)) {
    const auto& flows = graph.edges()[edge].info.fields;
    // Looks for any incoming edge that carries a flow into this field.
    if (std::any_of(flows.begin(), flows.end(), [&](const graph::FieldFlow& flow) { return flow.target_field == field; })) {
      return true;
    }
  }
  return false;
}

// Root nodes are exempt because workflow input feeds them. For other nodes, each required field
// needs a binding or an incoming flow; entries in "required" that are not strings are ignored.
void check_required_inputs(ValidationReport& report, const DagGraph& graph, const std::vector<std::string>& names) {
  const auto roots = graph.root_nodes();
  const std::unordered_set<std::string> root_set(roots.begin(), roots.end());
  for (const std::string& name : names) {
    const auto index = graph.index_of(name);
    // The index is always present, because every name here comes from node_names.
    const DagNodeInfo& node = graph.nodes()[*index].info;
    if (!node.input_schema.is_object()) continue;
    const auto required = node.input_schema.find("required");
    if (required == node.input_schema.end() || !required->is_array()) continue;
    for (const Json& element : *required) {
      if (!element.is_string()) continue;
      const auto& field = element.get_ref<const std::string&>();
      if (node.bindings.contains(field) || has_incoming_flow(graph, *index, field) || root_set.contains(name)) continue;
      report.add_warning(ValidationReportEntry("Required field '" + field + "' on worker '" + name +
                                               "' has no binding and no incoming edge, must be provided via workflow "
                                               "input")
                             .with_field(field));
    }
  }
}

void check_binding_sources(ValidationReport& report, const DagGraph& graph, const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    const DagNodeInfo& node = *graph.get_node(name);
    for (const auto& [field, binding] : node.bindings) {
      auto resolved = binding.resolve();
      // A binding that does not parse is not checked here.
      if (!resolved) continue;
      std::vector<std::string> reported;
      for (const std::string& agent : resolved->source_agents()) {
        // Each missing node is reported once per binding. For example, a binding that reads x
        // twice and y once, with neither in the graph, gives two warnings.
        if (graph.index_of(agent) || std::find(reported.begin(), reported.end(), agent) != reported.end()) continue;
        reported.push_back(agent);
        report.add_warning(ValidationReportEntry("Binding for field '" + field + "' on worker '" + name +
                                                 "' reads node '" + agent + "', which is not in the graph")
                               .with_field(field));
      }
    }
  }
}

}  // namespace

ValidationReport validate_dag(const DagGraph& graph) {
  // The report is seeded with the node and edge counts, and the checks then append entries in this
  // order.
  ValidationReport report(graph.node_count(), graph.edge_count());
  check_edges(report, graph);
  const std::vector<std::string> names = graph.node_names();
  check_connections(report, graph, names);
  check_required_inputs(report, graph, names);
  check_binding_sources(report, graph, names);
  return report;
}

}  // namespace agent_dag::validate
