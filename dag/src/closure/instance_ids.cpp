/*
 * Gives each closure node an instance id, then rewrites every binding so that its agent references
 * name instances rather than workers. A worker that occurs once keeps its plain name as its id. A
 * worker that occurs several times gets its name, "@" and its scope joined by "/". A producer
 * table maps each worker name to its instances and their scopes. For each reference,
 * resolve_producer_instance_id picks the instance in reach of the consumer's scope, and
 * rewrite_expr_agents applies that to every agent reference in an expression, recursing through
 * nested expressions.
 */
#include "agent_dag/closure/instance_ids.hpp"

#include <type_traits>
#include <utility>

#include "agent_proto/text/join.hpp"

namespace agent_dag::closure {

using agent_proto::BindingExpr;
using agent_proto::FrameworkError;
using agent_proto::FrameworkErrorCode;

namespace {

// Builds the DagValidationFailed error for a producer that has several instances, none of whose
// scopes is a prefix of the consumer's scope; both the message and the details list every
// candidate scope.
FrameworkError no_in_scope_instance(const std::string& producer, const std::string& consumer,
                                    const Scope& consumer_scope, const std::vector<ProducerInstance>& instances) {
  std::vector<Scope> candidates;
  candidates.reserve(instances.size());
  for (const ProducerInstance& instance : instances) candidates.push_back(instance.scope);
  std::string message = "Binding from consumer '" + consumer + "' at scope " + names_text(consumer_scope) +
                        " references multi-instance producer '" + producer +
                        "' with no in-scope instance (candidates: " + scopes_text(candidates) + ").";
  agent_proto::Json details = {{"consumer", consumer},
                               {"consumer_scope", consumer_scope},
                               {"producer", producer},
                               {"candidate_scopes", scopes_json(candidates)}};
  return FrameworkError(FrameworkErrorCode::DagValidationFailed, std::move(message)).with_details(std::move(details));
}

FrameworkError rewrite_parse_error(const std::string& worker, const std::string& field, const FrameworkError& cause) {
  return FrameworkError(FrameworkErrorCode::BindingParseError,
                        "Worker '" + worker + "' field '" + field + "' (rewrite pass): " + cause.text());
}

// Rewrites each nested expression in turn and returns the first failure, which ends the loop.
std::expected<void, FrameworkError> rewrite_all(std::vector<BindingExpr>& sources, const std::string& consumer,
                                                const Scope& consumer_scope, const ProducerTable& table) {
  for (BindingExpr& source : sources) {
    auto rewritten = rewrite_expr_agents(std::move(source), consumer, consumer_scope, table);
    if (!rewritten) return std::unexpected(std::move(rewritten).error());
    source = std::move(*rewritten);
  }
  return {};
}

std::expected<void, FrameworkError> rewrite_boxed(agent_proto::Boxed<BindingExpr>& boxed, const std::string& consumer,
                                                  const Scope& consumer_scope, const ProducerTable& table) {
  auto rewritten = rewrite_expr_agents(std::move(*boxed), consumer, consumer_scope, table);
  if (!rewritten) return std::unexpected(std::move(rewritten).error());
  *boxed = std::move(*rewritten);
  return {};
}

}  // namespace

std::expected<std::string, FrameworkError> resolve_producer_instance_id(const std::string& producer,
                                                                       const std::string& consumer,
                                                                       const Scope& consumer_scope,
                                                                       const ProducerTable& table) {
  const auto found = table.find(producer);
  // A name with no table entry, or with an empty one, comes back unchanged, so references to
  // workers that are not closure nodes keep their plain name.
  if (found == table.end() || found->second.empty()) return producer;
  const auto& instances = found->second;
  // A sole instance is used whatever its scope, even when that scope is not a prefix of the
  // consumer's.
  if (instances.size() == 1) return instances.front().instance_id;
  const ProducerInstance* chosen = nullptr;
  for (const ProducerInstance& instance : instances) {
    // Among in-reach instances the longest scope wins, and on equal length the first in table
    // order is kept. Example: for consumer scope [a,b] and instances at [a], [c] and [a,b], [c] is
    // skipped and [a,b] beats [a].
    if (!is_within_reach(instance.scope, consumer_scope)) continue;
    if (chosen == nullptr || instance.scope.size() > chosen->scope.size()) chosen = &instance;
  }
  if (chosen == nullptr) return std::unexpected(no_in_scope_instance(producer, consumer, consumer_scope, instances));
  return chosen->instance_id;
}

std::expected<BindingExpr, FrameworkError> rewrite_expr_agents(BindingExpr expr, const std::string& consumer,
                                                               const Scope& consumer_scope,
                                                               const ProducerTable& table) {
  // Starts as success and is set only by a branch that fails or recurses, so kinds without agent
  // references come back unchanged.
  std::expected<void, FrameworkError> outcome;
  std::visit(
      [&]<class Kind>(Kind& kind) {
        if constexpr (requires { kind.agent; }) {
          auto agent = resolve_producer_instance_id(kind.agent, consumer, consumer_scope, table);
          if (!agent) {
            outcome = std::unexpected(std::move(agent).error());
            return;
          }
          kind.agent = std::move(*agent);
        } else if constexpr (std::is_same_v<Kind, BindingExpr::Race>) {
          // In a Race, the first name that cannot be resolved stops the loop and becomes the
          // error.
          for (std::string& name : kind.agents) {
            auto agent = resolve_producer_instance_id(name, consumer, consumer_scope, table);
            if (!agent) {
              outcome = std::unexpected(std::move(agent).error());
              return;
            }
            name = std::move(*agent);
          }
        } else if constexpr (requires { kind.sources; }) {
          outcome = rewrite_all(kind.sources, consumer, consumer_scope, table);
        } else if constexpr (std::is_same_v<Kind, BindingExpr::Default>) {
          outcome = rewrite_boxed(kind.primary, consumer, consumer_scope, table);
        } else if constexpr (std::is_same_v<Kind, BindingExpr::When>) {
          outcome = rewrite_boxed(kind.then_expr, consumer, consumer_scope, table);
          // The else branch is rewritten only when the then branch succeeded, so the first error
          // is the one reported.
          if (outcome) outcome = rewrite_boxed(kind.else_expr, consumer, consumer_scope, table);
        }
      },
      expr.as_variant());
  if (!outcome) return std::unexpected(std::move(outcome).error());
  return expr;
}

std::expected<void, FrameworkError> assign_instance_ids_and_rewrite_bindings(std::vector<ClosureNode>& nodes) {
  std::unordered_map<std::string, std::size_t> instance_counts;
  // All nodes are counted before any id is given, so every instance of a repeated worker gets a
  // scoped id, including the first one met.
  for (const ClosureNode& node : nodes) ++instance_counts[node.worker_name];
  for (ClosureNode& node : nodes) {
    node.instance_id =
        instance_counts[node.worker_name] == 1 ? node.worker_name : node.worker_name + "@" + agent_proto::text::join(node.scope, "/");
  }
  ProducerTable table;
  for (const ClosureNode& node : nodes) table[node.worker_name].push_back(ProducerInstance{node.scope, node.instance_id});

  for (ClosureNode& node : nodes) {
    graph::BindingMap rewritten;
    for (const auto& [field, binding] : node.bindings) {
      // Each binding is parsed into an expression. A parse error carries the worker and field
      // names, and it returns at once, leaving earlier nodes already rewritten.
      auto resolved = binding.resolve();
      if (!resolved) return std::unexpected(rewrite_parse_error(node.worker_name, field, resolved.error()));
      auto expr = rewrite_expr_agents(std::move(*resolved), node.worker_name, node.scope, table);
      if (!expr) return std::unexpected(std::move(expr).error());
      rewritten.emplace(field, agent_proto::Binding(std::move(*expr)));
    }
    // The bindings are rebuilt in a fresh map, so a node's own bindings are replaced only after
    // every one of its fields has resolved.
    node.bindings = std::move(rewritten);
  }
  return {};
}

}  // namespace agent_dag::closure
