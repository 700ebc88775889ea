#pragma once

// What the executor needs to know of each node's bindings, worked out once when a run starts
// instead of at every step: each binding resolved (a text parsed once), the race() and stream()
// fields, the fields left out of validation, whether the node is a recovery-only node, the node
// it fans out over, the upstream nodes it holds a recovery binding for, the race losers to stop
// when it completes, and the compiled schemas its input and output checks use. Binding evaluation
// itself stays with input assembly.

#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent_dag/execution/run_layout.hpp"
#include "agent_dag/execution/run_topology.hpp"
#include "agent_dag/graph/dag_node_info.hpp"
#include "agent_dag/transform/input_assembly.hpp"
#include "agent_proto/binding/binding_expr.hpp"
#include "agent_proto/error/framework_error.hpp"
#include "agent_proto/json/json.hpp"
#include "agent_proto/schema/declared_schemas.hpp"
#include "agent_proto/schema/validator.hpp"

namespace agent_dag::execution {

struct NodePlan {
  struct Race {
    std::string field;
    // The candidate node names, as written.
    std::vector<std::string> candidates;
  };
  struct Stream {
    std::string field;
    std::string agent;
  };
  struct Each {
    std::string field;
    std::string agent;
    std::vector<std::string> field_path;
  };

  // The node's record in the run's graph (the node its name maps to).
  const graph::DagNodeInfo* info = nullptr;
  // Every binding resolved, in the bindings map's order (ascending field names); a binding that
  // does not parse keeps its parse error.
  std::vector<transform::ResolvedBinding> bindings;
  // True when the node has a binding and every one of them resolves to on_failure().
  bool only_on_failure = false;
  // The nodes named by the on_failure() bindings of such a node.
  std::vector<std::string> on_failure_agents;
  std::vector<Race> races;
  std::vector<Stream> streams;
  // The race() and stream() fields: kept out of every validation.
  std::set<std::string> excluded;
  // The input schema used for the input policies: with the excluded fields taken out of its
  // top-level "required"; none when that changes nothing.
  std::optional<agent_proto::Json> policy_schema;
  // The compiled schemas of the node's checks, made once with the plan (a declared schema is
  // taken as its declaration was compiled): the input policies' schema (`policy_schema` or the
  // input schema) and the output schema, each none when its check has nothing to do (no policies
  // and a schema that accepts any value); and, beside each binding (same index), its field's
  // sub-schema made standalone for mapping validation, none for a binding that mapping validation
  // passes over (not computed, excluded, unresolved, or a field the schema does not describe).
  std::optional<agent_proto::schema::CompiledSchema> input_check;
  std::optional<agent_proto::schema::CompiledSchema> output_check;
  std::vector<std::optional<agent_proto::schema::CompiledSchema>> mapping_checks;
  // The first each() binding, when the node fans out.
  std::optional<Each> each;
  // The upstream nodes this node holds an on_failure()/on_complete() recovery binding for,
  // ascending.
  std::vector<NodeId> recovers;
  // The race candidates to stop when this node completes (race bindings of its successors with
  // cancel_losers that list it), in the order found, each once.
  std::vector<NodeId> losers;

  [[nodiscard]] bool has_recovery_for(NodeId upstream) const;
};

// True for a schema that every value satisfies and that names no field: an empty object, `true`,
// or null (which compiles to no schema, so nothing is reported against it). Validation against
// such a schema without policies can be passed over.
[[nodiscard]] bool accepts_any_value(const agent_proto::Json& schema);

// The compiled output schema that the output policies of `node` use: `declared`'s output
// validator when given (the compiled schemas of the node's declaration), else the node's output
// schema compiled now; none when the check has nothing to do (no policies and an output schema
// that accepts any value).
[[nodiscard]] std::optional<agent_proto::schema::CompiledSchema> output_check_of(
    const graph::DagNodeInfo& node, const agent_proto::schema::DeclaredSchemas* declared);

// The plans of every node of `topology`, by id, from the nodes of `graph`, compiling the schemas
// their checks use: those of `declared` (by node name) are taken as they are, every other one is
// compiled here. Its cost grows with the schemas it compiles.
[[nodiscard]] std::vector<NodePlan> make_node_plans(const graph::DagGraph& graph, const RunTopology& topology,
                                                    const DeclaredSchemaMap& declared);

// The topology of a graph and the plans of its nodes, by id: what every run of the graph shares
// (`RunLayout::plans`). The plans point into the layout's graph.
struct RunPlans {
  std::shared_ptr<const RunTopology> topology;
  std::vector<NodePlan> plans;
};

}  // namespace agent_dag::execution
