/*
 * Appends DAG node events one at a time, in request order, by awaiting the single-event append for
 * each, and returns either every record or the first error.
 */
#include "agent_storage/storage.hpp"

#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace agent_storage {

StorageResult<std::vector<dag_runs::DagNodeEventRecord>> Storage::append_dag_node_events(
    std::vector<dag_runs::AppendDagNodeEventRequest> requests) {
  std::vector<dag_runs::DagNodeEventRecord> records;
  records.reserve(requests.size());
  std::optional<StorageError> failure;
  for (auto& request : requests) {
    // A failure does not stop the loop, so later requests are still appended; records appended
    // before or after it are dropped from the result.
    auto appended = co_await append_dag_node_event(std::move(request));
    if (appended) {
      records.push_back(std::move(*appended));
    } else if (!failure) {
      failure = std::move(appended).error();
    }
  }
  if (failure) co_return std::unexpected(std::move(*failure));
  co_return records;
}

}  // namespace agent_storage
