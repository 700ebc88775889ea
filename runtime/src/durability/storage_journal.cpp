#include "agent_runtime/durability/storage_journal.hpp"

#include <algorithm>
#include <functional>
#include <new>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "agent_log/dispatch.hpp"
#include "agent_proto/encoding/codec.hpp"
#include "agent_proto/id/uuid_v4.hpp"
#include "agent_proto/codec/large_frame.hpp"
#include "agent_proto/json/text_writer.hpp"
#include "agent_proto/time/timestamp.hpp"

namespace agent_runtime::durability {

namespace {

using agent_dag::journal::NodeJournalEvent;
using agent_storage::dag_runs::AppendDagNodeEventRequest;
using agent_storage::dag_runs::DagRunStatus;
using agent_storage::dag_runs::NodeEventKind;

constexpr std::string_view kStorageJournalLogTarget = "agent_runtime::durability";
constexpr std::string_view kAppendFailed = "dag node-event append failed; resume may miss this transition";

// `write` into a new text, or none when the text cannot be built (memory, or a text longer than
// a string can hold).
template <typename Write>
std::optional<std::string> written(Write write) {
  try {
    std::string text;
    write(text);
    return text;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  } catch (const std::length_error&) {
    return std::nullopt;
  }
}

// The error blob of a failed node: the error's JSON form in its declared key order.
std::string error_blob(const agent_proto::FrameworkError& error) {
  auto text = written([&error](std::string& out) { out = agent_proto::encoding::to_text(error); });
  return text ? std::move(*text) : std::string("{}");
}

// Whether `event` carries an input or output whose text is as long as a large frame's.
bool has_large_snapshot(const NodeJournalEvent& event) {
  using agent_proto::codec::is_large_value;
  if (const auto* dispatched = std::get_if<NodeJournalEvent::Dispatched>(&event)) {
    return dispatched->input && is_large_value(*dispatched->input);
  }
  if (const auto* completed = std::get_if<NodeJournalEvent::Completed>(&event)) return is_large_value(completed->output);
  return false;
}

std::string too_large_text(std::string_view which, std::size_t bytes) {
  return fmt::format("{} snapshot exceeded max_snapshot_bytes ({} bytes)", which, bytes);
}

}  // namespace

StorageJournal::StorageJournal(std::shared_ptr<agent_storage::Storage> storage, std::string run_id,
                               std::uint64_t max_snapshot_bytes, std::shared_ptr<const std::atomic<bool>> writes_open,
                               std::shared_ptr<agent_async::BlockingPool> coding_pool)
    : storage_(std::move(storage)),
      run_id_(std::move(run_id)),
      max_snapshot_bytes_(std::max<std::uint64_t>(max_snapshot_bytes, 1)),
      writes_open_(std::move(writes_open)),
      coding_pool_(std::move(coding_pool)) {}

bool StorageJournal::may_write() const {
  if (!writes_open_ || writes_open_->load()) return true;
  agent_log::debug(kStorageJournalLogTarget, "dag journal closed; write skipped", {{"run_id", run_id_}});
  return false;
}

EncodedBlob StorageJournal::encode_blob(const agent_proto::Json& value, std::uint64_t limit) {
  auto text = written([&value](std::string& out) { agent_proto::json::TextWriter(out).value(value); });
  std::string blob = text ? std::move(*text) : std::string("null");
  if (blob.size() > limit) return SnapshotTooLarge{blob.size()};
  return blob;
}

agent_async::Task<void> StorageJournal::record_node_event(NodeJournalEvent event) {
  auto event_id = agent_proto::id::new_uuid_v4_hex();
  if (!event_id) {
    agent_log::warn(kStorageJournalLogTarget, kAppendFailed, {{"run_id", run_id_}, {"error", event_id.error().text()}});
    co_return;
  }
  if (!coding_pool_ || !has_large_snapshot(event)) {
    co_await append(node_row(std::move(event), std::move(*event_id)));
    co_return;
  }
  std::optional<AppendDagNodeEventRequest> row;
  std::function<void()> encode = [this, &row, &event, &event_id] {
    row.emplace(node_row(std::move(event), std::move(*event_id)));
  };
  co_await coding_pool_->run(std::move(encode));
  if (row) co_await append(std::move(*row));
}

agent_async::Task<void> StorageJournal::record_node_events(std::vector<NodeJournalEvent> events) {
  if (events.size() == 1) {
    co_await record_node_event(std::move(events.front()));
    co_return;
  }
  if (!may_write()) co_return;
  std::vector<AppendDagNodeEventRequest> rows;
  rows.reserve(events.size());
  for (NodeJournalEvent& event : events) {
    auto event_id = agent_proto::id::new_uuid_v4_hex();
    if (!event_id) {
      agent_log::warn(kStorageJournalLogTarget, kAppendFailed, {{"run_id", run_id_}, {"error", event_id.error().text()}});
      continue;
    }
    rows.push_back(node_row(std::move(event), std::move(*event_id)));
  }
  if (rows.empty()) co_return;
  const std::size_t count = rows.size();
  auto appended = co_await storage_->append_dag_node_events(std::move(rows));
  if (!appended) {
    for (std::size_t i = 0; i < count; ++i) {
      agent_log::warn(kStorageJournalLogTarget, kAppendFailed, {{"run_id", run_id_}, {"error", appended.error().text()}});
    }
  }
}

AppendDagNodeEventRequest StorageJournal::node_row(NodeJournalEvent event, std::string event_id) const {
  AppendDagNodeEventRequest row;
  row.event_id = std::move(event_id);
  row.run_id = run_id_;
  // A snapshot over the limit turns the row into a "snapshot_too_large" row of the same attempt.
  const auto snapshot = [this, &row](const agent_proto::Json& value, std::string_view which,
                                     std::optional<std::string>& blob) {
    auto encoded = encode_blob(value, max_snapshot_bytes_);
    if (auto* text = std::get_if<std::string>(&encoded)) {
      blob = std::move(*text);
      return;
    }
    row.kind = NodeEventKind::SnapshotTooLarge;
    row.error_blob = too_large_text(which, std::get<SnapshotTooLarge>(encoded).bytes);
  };
  std::visit(
      [&row, &snapshot](auto& e) {
        using Kind = std::decay_t<decltype(e)>;
        row.node_name = std::move(e.node);
        if constexpr (std::is_same_v<Kind, NodeJournalEvent::Dispatched>) {
          row.kind = NodeEventKind::Dispatched;
          row.attempt = e.attempt;
          if (e.input) snapshot(*e.input, "input", row.input_blob);
        } else if constexpr (std::is_same_v<Kind, NodeJournalEvent::Completed>) {
          row.kind = NodeEventKind::Completed;
          row.attempt = e.attempt;
          snapshot(e.output, "output", row.output_blob);
        } else if constexpr (std::is_same_v<Kind, NodeJournalEvent::Failed>) {
          row.kind = NodeEventKind::Failed;
          row.attempt = e.attempt;
          row.error_blob = error_blob(e.error);
        } else if constexpr (std::is_same_v<Kind, NodeJournalEvent::Skipped>) {
          row.kind = NodeEventKind::Skipped;
          row.attempt = 1;
          row.error_blob = std::move(e.reason);
        } else {
          row.kind = NodeEventKind::Cancelled;
          row.attempt = 1;
        }
      },
      static_cast<NodeJournalEvent::variant&>(event));
  return row;
}

agent_async::Task<void> StorageJournal::record_run_event(const agent_dag::execution::DagEvent& event) {
  using agent_dag::execution::DagEvent;
  if (!may_write()) co_return;
  if (std::holds_alternative<DagEvent::DagStarted>(event)) {
    auto updated = co_await storage_->update_dag_run_status(run_id_, DagRunStatus::Running, std::nullopt,
                                                            agent_proto::time::now());
    if (!updated) {
      agent_log::debug(kStorageJournalLogTarget, "dag run status update to running failed",
                       {{"run_id", run_id_}, {"error", updated.error().text()}});
    }
  } else if (std::holds_alternative<DagEvent::DagCompleted>(event)) {
    co_await flip_terminal(DagRunStatus::Completed);
  } else if (std::holds_alternative<DagEvent::DagFailed>(event)) {
    co_await flip_terminal(DagRunStatus::Failed);
  } else if (std::holds_alternative<DagEvent::DagCancelled>(event)) {
    co_await flip_terminal(DagRunStatus::Cancelled);
  }
}

agent_async::Task<void> StorageJournal::flip_terminal(DagRunStatus status) {
  if (!may_write()) co_return;
  auto updated = co_await storage_->update_dag_run_status(run_id_, status, std::nullopt, agent_proto::time::now());
  if (!updated) {
    agent_log::warn(kStorageJournalLogTarget, "dag run status update to terminal failed",
                    {{"run_id", run_id_}, {"status", status.text()}, {"error", updated.error().text()}});
  }
}

agent_async::Task<void> StorageJournal::append(AppendDagNodeEventRequest request) {
  if (!may_write()) co_return;
  auto appended = co_await storage_->append_dag_node_event(std::move(request));
  if (!appended) {
    agent_log::warn(kStorageJournalLogTarget, kAppendFailed, {{"run_id", run_id_}, {"error", appended.error().text()}});
  }
}

std::shared_ptr<agent_dag::journal::RunJournal> journal_for_run(std::shared_ptr<agent_storage::Storage> storage,
                                                                std::string run_id, bool enabled,
                                                                std::uint64_t max_snapshot_bytes,
                                                                std::shared_ptr<const std::atomic<bool>> writes_open,
                                                                std::shared_ptr<agent_async::BlockingPool> coding_pool) {
  if (!enabled) return nullptr;
  return std::make_shared<StorageJournal>(std::move(storage), std::move(run_id), max_snapshot_bytes,
                                          std::move(writes_open), std::move(coding_pool));
}

}  // namespace agent_runtime::durability
