#pragma once

// The answer to "registry.check_team_health": for one team, whether its closure still fits the
// workers and teams registered now, and each problem found (a member that is not registered, a
// binding whose source no longer exists or no longer fits, a new required input field, a
// cycle). The registry's health check finds the problems; these records are only ever written.

#include <string>
#include <vector>

#include "agent_proto/encoding/record.hpp"

namespace agent_proto {

struct TeamIncompatibility {
  // The worker or member the finding concerns.
  std::string worker;
  // One sentence saying what no longer fits.
  std::string change;
  // One sentence per binding the change breaks.
  std::vector<std::string> affected_bindings;
  // One sentence proposing a remedy.
  std::string suggestion;
  // The team names that locate the member inside nested teams.
  std::vector<std::string> scope;

  friend bool operator==(const TeamIncompatibility&, const TeamIncompatibility&) = default;
};

struct TeamHealthReport {
  std::string team;
  // True exactly when `incompatibilities` is empty; `of` keeps the two in step.
  bool healthy = true;
  std::vector<TeamIncompatibility> incompatibilities;

  // The report of `team` with these findings, in their order; healthy when there are none.
  static TeamHealthReport of(std::string team, std::vector<TeamIncompatibility> findings);

  friend bool operator==(const TeamHealthReport&, const TeamHealthReport&) = default;
};

// Written as {worker, change, affected_bindings (when not empty), suggestion, scope (when not
// empty)}; no reader.
template <>
struct encoding::Codec<TeamIncompatibility>
    : encoding::RecordCodec<TeamIncompatibility, encoding::Access::write_only> {};
extern template struct encoding::RecordCodec<TeamIncompatibility, encoding::Access::write_only>;

// Written as {team, healthy, incompatibilities (when not empty)}; no reader.
template <>
struct encoding::Codec<TeamHealthReport> : encoding::RecordCodec<TeamHealthReport, encoding::Access::write_only> {};
extern template struct encoding::RecordCodec<TeamHealthReport, encoding::Access::write_only>;

}  // namespace agent_proto
