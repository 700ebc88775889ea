/*
 * Collects the node names named by on_failure() and on_complete() anywhere inside a binding
 * expression. It descends through Merge, Concat and Coalesce sources, a Default's primary, and
 * both branches of a When; every other kind ends its branch. The two predicates search that list.
 */
#include "agent_dag/execution/recovery.hpp"

#include <algorithm>
#include <type_traits>
#include <variant>

namespace agent_dag::execution {

using agent_proto::BindingExpr;

std::vector<std::string> recovery_agents(const BindingExpr& expr) {
  std::vector<std::string> agents;
  // Depth first, sources in order, then branches: an explicit stack keeps deep nesting off the
  // call stack.
  std::vector<const BindingExpr*> pending{&expr};
  while (!pending.empty()) {
    const BindingExpr* next = pending.back();
    pending.pop_back();
    std::visit(
        [&](const auto& kind) {
          using Kind = std::decay_t<decltype(kind)>;
          if constexpr (std::is_same_v<Kind, BindingExpr::OnFailure> || std::is_same_v<Kind, BindingExpr::OnComplete>) {
            agents.push_back(kind.agent);
          } else if constexpr (std::is_same_v<Kind, BindingExpr::Merge> || std::is_same_v<Kind, BindingExpr::Concat>
                               || std::is_same_v<Kind, BindingExpr::Coalesce>) {
            // Sources are pushed in reverse, so they pop in written order: for Merge(X,Y), X's
            // names come before Y's.
            for (auto source = kind.sources.rbegin(); source != kind.sources.rend(); ++source) pending.push_back(&*source);
          } else if constexpr (std::is_same_v<Kind, BindingExpr::Default>) {
            pending.push_back(&*kind.primary);
          } else if constexpr (std::is_same_v<Kind, BindingExpr::When>) {
            // The else branch is pushed first so that the then branch's names are listed before
            // it.
            pending.push_back(&*kind.else_expr);
            pending.push_back(&*kind.then_expr);
          }
        },
        next->as_variant());
  }
  return agents;
}

bool expr_mentions_recovery_for(const BindingExpr& expr, std::string_view upstream) {
  const auto agents = recovery_agents(expr);
  return std::find(agents.begin(), agents.end(), upstream) != agents.end();
}

bool node_has_recovery_for(const graph::DagNodeInfo& node, std::string_view upstream) {
  for (const auto& [field, binding] : node.bindings) {
    // Unlike the plans, this resolves each binding anew; a binding that fails to resolve counts as
    // having no recovery.
    auto expr = binding.resolve();
    if (expr && expr_mentions_recovery_for(*expr, upstream)) return true;
  }
  return false;
}

}  // namespace agent_dag::execution
