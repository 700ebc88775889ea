#pragma once

// A warning that registration returns for one team: the team names a worker of the registering
// extension, and it no longer fits the workers registered now. The handshake turns each warning
// into a "schema_incompatibility" telemetry event; a warning never fails a registration.

#include <string>
#include <vector>

#include "agent_proto/capability/team_health_report.hpp"

namespace agent_runtime::registry {

struct SchemaWarning {
  std::string team;
  // Never empty: a team without incompatibilities gets no warning.
  std::vector<agent_proto::TeamIncompatibility> incompatibilities;

  friend bool operator==(const SchemaWarning&, const SchemaWarning&) = default;
};

}  // namespace agent_runtime::registry
