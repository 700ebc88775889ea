/*
 * Picks, for each race() field of a node, the candidate with the smallest completion place and
 * builds its {"name","output"} record. The first field without any completed candidate makes the
 * whole call fail.
 */
#include "race.hpp"

namespace agent_dag::execution {

using agent_proto::FrameworkError;
using agent_proto::FrameworkErrorCode;
using agent_proto::Json;

std::expected<std::map<std::string, Json>, FrameworkError> resolve_race_winners(const Run& run, NodeId node) {
  std::map<std::string, Json> winners;
  for (const NodePlan::Race& race : run.plans[node].races) {
    std::optional<NodeId> winner;
    // `earliest` is read only after `winner` is set. A strict < keeps the earlier-written
    // candidate on a tie: with A at place 5 and B at place 3, B wins.
    std::uint64_t earliest = 0;
    for (const std::string& candidate : race.candidates) {
      const auto id = run.topology->find(candidate);
      if (!id) continue;
      const auto place = run.completed.place(*id);
      if (place && (!winner || *place < earliest)) {
        winner = *id;
        earliest = *place;
      }
    }
    if (!winner) {
      return std::unexpected(FrameworkError(FrameworkErrorCode::WorkerExecutionError,
                                            "race() on node '" + run.name(node) + "' field '" + race.field
                                                + "' had no successful candidate (every candidate failed, was "
                                                  "skipped, or was cancelled)"));
    }
    Json record = Json::object();
    record["name"] = run.name(*winner);
    const Json* output = run.results.find(run.name(*winner));
    // A winner with no entry in the results gets a null output.
    record["output"] = output != nullptr ? *output : Json();
    winners.insert_or_assign(race.field, std::move(record));
  }
  return winners;
}

}  // namespace agent_dag::execution
