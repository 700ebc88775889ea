#pragma once

// The set of metric families a rendering covers, in the order they were registered. The
// registry holds shared references to its families, so a family lives as long as the registry
// or any other holder. It does not record values and does not encode text.

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "agent_runtime/observability/metric_family.hpp"
#include "agent_runtime/observability/metric_snapshot.hpp"

namespace agent_runtime::observability {

class MetricsRegistry {
 public:
  // Adds `family` after the families registered before it. Fails with the text
  // "metric family \"<name>\" is already registered" when a family of the same name is there
  // (the registry is left unchanged). Not thread-safe: a registry is filled before it is shared.
  [[nodiscard]] std::expected<void, std::string> register_family(std::shared_ptr<const MetricFamily> family);

  // Every registered family's snapshot, in registration order. Thread-safe once registration is
  // over; the snapshots refer to the families and must not outlive the registry.
  [[nodiscard]] std::vector<FamilySnapshot> gather() const;

 private:
  std::vector<std::shared_ptr<const MetricFamily>> families_;
};

}  // namespace agent_runtime::observability
