/*
 * Keeps metric families in registration order and refuses a second family with a name already
 * taken. gather collects each family's snapshot in that same order.
 */
#include "agent_runtime/observability/metrics_registry.hpp"

#include <algorithm>
#include <utility>

namespace agent_runtime::observability {

std::expected<void, std::string> MetricsRegistry::register_family(std::shared_ptr<const MetricFamily> family) {
  // Names are compared by a linear scan; on a clash the family is not added and the message names
  // it.
  const std::string& name = family->desc().name;
  const bool taken = std::any_of(families_.begin(), families_.end(),
                                 [&](const auto& existing) { return existing->desc().name == name; });
  if (taken) return std::unexpected("metric family \"" + name + "\" is already registered");
  families_.push_back(std::move(family));
  return {};
}

std::vector<FamilySnapshot> MetricsRegistry::gather() const {
  std::vector<FamilySnapshot> out;
  out.reserve(families_.size());
  for (const auto& family : families_) out.push_back(family->collect());
  return out;
}

}  // namespace agent_runtime::observability
