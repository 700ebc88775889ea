/*
 * Gives each MetricKind its text name, with "untyped" for any value outside the three listed
 * kinds.
 */
#include "agent_runtime/observability/metric_snapshot.hpp"

namespace agent_runtime::observability {

std::string_view to_text(MetricKind kind) {
  switch (kind) {
    case MetricKind::counter: return "counter";
    case MetricKind::gauge: return "gauge";
    case MetricKind::histogram: return "histogram";
  }
  return "untyped";
}

}  // namespace agent_runtime::observability
