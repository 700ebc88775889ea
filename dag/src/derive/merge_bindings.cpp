/*
 * Returns a copy of the base bindings in which each override replaces or adds its field; null
 * overrides change nothing.
 */
#include "agent_dag/derive/merge_bindings.hpp"

namespace agent_dag::derive {

graph::BindingMap merge_bindings(const graph::BindingMap& base, const graph::BindingMap* overrides) {
  graph::BindingMap merged = base;
  if (overrides != nullptr) {
    for (const auto& [field, binding] : *overrides) merged.insert_or_assign(field, binding);
  }
  return merged;
}

}  // namespace agent_dag::derive
