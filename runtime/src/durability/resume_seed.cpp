#include "agent_runtime/durability/resume_seed.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "agent_log/dispatch.hpp"
#include "agent_proto/json/text_reader.hpp"

namespace agent_runtime::durability {

namespace {

constexpr std::string_view kResumeSeedLogTarget = "agent_runtime::durability";

using agent_storage::dag_runs::DagNodeEventRecord;
using agent_storage::dag_runs::NodeEventKind;

// The journal writes this error blob on a "snapshot_too_large" row that stands for a dispatch.
constexpr std::string_view kInputTooLarge = "input snapshot exceeded max_snapshot_bytes (";

bool is_dispatch(const DagNodeEventRecord& record) {
  if (record.kind == NodeEventKind::Dispatched) return true;
  return record.kind == NodeEventKind::SnapshotTooLarge && record.error_blob &&
         record.error_blob->starts_with(kInputTooLarge);
}

}  // namespace

ResumeSeed build_resume_seed(const std::vector<DagNodeEventRecord>& records, std::span<const std::string> worker_names) {
  ResumeSeed seed;
  // Per node: the position of its last dispatch that no settling row has followed yet.
  std::unordered_map<std::string_view, std::size_t> open_dispatch;
  for (std::size_t position = 0; position < records.size(); ++position) {
    const DagNodeEventRecord& record = records[position];
    seed.attempt_counts[record.node_name] = record.attempt;
    if (is_dispatch(record)) {
      open_dispatch[record.node_name] = position;
    } else {
      open_dispatch.erase(record.node_name);
    }
    switch (record.kind) {
      case NodeEventKind::Completed: {
        if (!record.output_blob) break;
        auto output = agent_proto::json::parse(*record.output_blob);
        if (!output) {
          agent_log::warn(kResumeSeedLogTarget, "dag node-event output blob is not valid JSON; the node runs again",
                          {{"run_id", record.run_id},
                           {"node", record.node_name},
                           {"event_id", record.event_id},
                           {"error", output.error().text()}});
          break;
        }
        seed.node_results.insert_or_assign(record.node_name, std::move(*output));
        break;
      }
      case NodeEventKind::Failed:
      case NodeEventKind::Skipped:
      case NodeEventKind::Cancelled:
      case NodeEventKind::SnapshotTooLarge:
        seed.node_results.erase(record.node_name);
        break;
      case NodeEventKind::Dispatched:
        break;
    }
  }
  std::vector<std::size_t> in_flight;
  for (const auto& [node, position] : open_dispatch) {
    if (std::ranges::find(worker_names, node) != worker_names.end()) in_flight.push_back(position);
  }
  std::ranges::sort(in_flight);
  for (const std::size_t position : in_flight) seed.in_flight.push_back(records[position].node_name);
  return seed;
}

}  // namespace agent_runtime::durability
