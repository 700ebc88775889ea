#include "agent_runtime/workflow/live_dag_table.hpp"

#include <utility>
#include <vector>

#include "agent_proto/id/uuid_v4.hpp"

namespace agent_runtime::workflow {

using agent_proto::FrameworkError;
using agent_proto::FrameworkErrorCode;

LiveDagGuard& LiveDagGuard::operator=(LiveDagGuard&& other) noexcept {
  if (this != &other) {
    release();
    table_ = std::move(other.table_);
    run_id_ = std::move(other.run_id_);
    cancel_ = std::move(other.cancel_);
  }
  return *this;
}

LiveDagGuard::~LiveDagGuard() { release(); }

void LiveDagGuard::release() noexcept {
  if (!table_) return;
  // Another run may hold the id by now only if this entry was removed first; compare handles so
  // that such an entry stays.
  const std::shared_ptr<agent_async::Notify>& own = cancel_;
  table_->entries_.erase_if(run_id_, [&own](const LiveDag& entry) { return entry.cancel == own; });
  table_.reset();
}

std::size_t LiveDagTable::cancel_all() {
  // Closed before the walk: a run that enters from now on sees the table closed and leaves again
  // (register_live_dag), one that entered before is in the walk.
  closed_.store(true);
  std::vector<std::shared_ptr<agent_async::Notify>> handles;
  entries_.for_each([&handles](const std::string&, const LiveDag& entry) { handles.push_back(entry.cancel); });
  // Signalled outside the table's locks: a woken run may leave the table at once.
  for (const auto& handle : handles) handle->notify_waiters();
  return handles.size();
}

FrameworkError dag_in_flight(std::string_view run_id) {
  agent_proto::Json details = agent_proto::Json::object();
  details["dag_id"] = std::string(run_id);
  return FrameworkError(FrameworkErrorCode::RegistryConflict, "dag_id '" + std::string(run_id) + "' is already in flight")
      .with_details(std::move(details));
}

FrameworkError runtime_shutting_down(std::string_view run_id) {
  agent_proto::Json details = agent_proto::Json::object();
  details["dag_id"] = std::string(run_id);
  FrameworkError error(FrameworkErrorCode::InternalError,
                       "The runtime is shutting down; workflow run '" + std::string(run_id) + "' was not started");
  error.retryable = true;
  return std::move(error).with_details(std::move(details));
}

FrameworkError dag_not_in_flight(std::string_view run_id) {
  agent_proto::Json details = agent_proto::Json::object();
  details["dag_id"] = std::string(run_id);
  return FrameworkError(FrameworkErrorCode::RegistryNotFound, "DAG '" + std::string(run_id) + "' is not in flight")
      .with_details(std::move(details));
}

std::expected<LiveDagGuard, FrameworkError> register_live_dag(std::shared_ptr<LiveDagTable> table, std::string run_id,
                                                              std::string org_id) {
  if (table->is_closed()) return std::unexpected(runtime_shutting_down(run_id));
  auto cancel = std::make_shared<agent_async::Notify>();
  if (!table->entries_.try_insert(run_id, LiveDag{cancel, std::move(org_id)})) {
    return std::unexpected(dag_in_flight(run_id));
  }
  LiveDagGuard guard(std::move(table), std::move(run_id), std::move(cancel));
  // Looked at again once entered: a close that came meanwhile either saw this entry in its walk
  // or is seen here.
  if (guard.table_->is_closed()) return std::unexpected(runtime_shutting_down(guard.run_id()));
  return guard;
}

std::expected<std::string, FrameworkError> resolve_run_dag_id(const LiveDagTable& table,
                                                              std::optional<std::string_view> requested) {
  if (!requested || requested->empty()) {
    auto hex = agent_proto::id::new_uuid_v4_hex();
    if (!hex) return std::unexpected(std::move(hex).error());
    return "dag-" + *hex;
  }
  if (table.contains(*requested)) return std::unexpected(dag_in_flight(*requested));
  return std::string(*requested);
}

}  // namespace agent_runtime::workflow
