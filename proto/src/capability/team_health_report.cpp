/*
 * Describes a team health report and its incompatibility entries to the record codec, and
 * instantiates both codecs with Access::write_only. A report nests its incompatibilities, so both
 * field lists sit together in this file. affected_bindings, scope and incompatibilities are marked
 * omit_if_empty. Reports are built through TeamHealthReport::of.
 */
#include "agent_proto/capability/team_health_report.hpp"

#include <utility>

#include "agent_proto/encoding/record_impl.hpp"

namespace agent_proto {

template <>
struct encoding::Fields<TeamIncompatibility> {
  static constexpr auto value = encoding::record("TeamIncompatibility",
      encoding::field("worker", &TeamIncompatibility::worker),
      encoding::field("change", &TeamIncompatibility::change),
      encoding::field("affected_bindings", &TeamIncompatibility::affected_bindings).omit_if_empty(),
      encoding::field("suggestion", &TeamIncompatibility::suggestion),
      encoding::field("scope", &TeamIncompatibility::scope).omit_if_empty());
};

template <>
struct encoding::Fields<TeamHealthReport> {
  static constexpr auto value = encoding::record("TeamHealthReport",
      encoding::field("team", &TeamHealthReport::team),
      encoding::field("healthy", &TeamHealthReport::healthy),
      encoding::field("incompatibilities", &TeamHealthReport::incompatibilities).omit_if_empty());
};

template struct encoding::RecordCodec<TeamIncompatibility, encoding::Access::write_only>;
template struct encoding::RecordCodec<TeamHealthReport, encoding::Access::write_only>;

// healthy is taken from findings.empty() before the move on the next line, because a moved-from
// vector's size is not to be relied on. With no findings the report is healthy and lists none;
// with one or more it is unhealthy and carries every one of them.
TeamHealthReport TeamHealthReport::of(std::string team, std::vector<TeamIncompatibility> findings) {
  TeamHealthReport report;
  report.team = std::move(team);
  report.healthy = findings.empty();
  report.incompatibilities = std::move(findings);
  return report;
}

}  // namespace agent_proto
