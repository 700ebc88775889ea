#pragma once

// The journal of a durable run over the storage interface: the executor hands it the run's
// start and end and every node transition, and it turns them into the status of the run's row
// and into appended node-event rows, which a resume later reads back (`build_resume_seed`). The
// run's row itself is created by the submission before the run starts; the journal only updates
// it. A journal write never fails the run or changes its outcome: each storage failure is logged
// with the run id and the storage error's text (which never holds a database password) and the
// run goes on, so a run whose rows were not all written resumes from those that were.
//
// Log lines (target "agent_runtime::durability"; message, then fields):
//   debug   "dag run status update to running failed" run_id, error
//   warning "dag run status update to terminal failed" run_id, status, error
//   warning "dag node-event append failed; resume may miss this transition" run_id, error
//   debug   "dag journal closed; write skipped" run_id

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "agent_async/blocking_pool.hpp"
#include "agent_async/task.hpp"
#include "agent_dag/execution/dag_event.hpp"
#include "agent_dag/journal/node_journal_event.hpp"
#include "agent_dag/journal/run_journal.hpp"
#include "agent_proto/json/json.hpp"
#include "agent_storage/dag_runs.hpp"
#include "agent_storage/storage.hpp"

namespace agent_runtime::durability {

// A snapshot whose compact JSON text is longer than the limit: the text's length in bytes.
struct SnapshotTooLarge {
  std::size_t bytes = 0;
  friend bool operator==(const SnapshotTooLarge&, const SnapshotTooLarge&) = default;
};

// A snapshot as the journal writes it: its compact JSON text, or too large.
using EncodedBlob = std::variant<std::string, SnapshotTooLarge>;

class StorageJournal final : public agent_dag::journal::RunJournal {
 public:
  // The journal of the run `run_id` over `storage` (non-null, migrated, shared with the rest of
  // the runtime), limiting input and output snapshots to `max_snapshot_bytes` bytes of JSON
  // text; a limit of 0 is taken as 1. While `writes_open` (when given) reads false, every write
  // is skipped (logged at debug level, "dag journal closed; write skipped" with run_id): the
  // runtime closes its journals when it shuts down, so that the runs it stops keep the state a
  // later process resumes them from. Cannot fail.
  // With `coding_pool`, a row whose input or output is large (as large as a large frame) is
  // encoded on that pool, away from the caller's thread.
  StorageJournal(std::shared_ptr<agent_storage::Storage> storage, std::string run_id, std::uint64_t max_snapshot_bytes,
                 std::shared_ptr<const std::atomic<bool>> writes_open = nullptr,
                 std::shared_ptr<agent_async::BlockingPool> coding_pool = nullptr);

  // Appends exactly one row for `event` under a fresh event id (a random version-4 UUID as 32
  // lower-case hexadecimal digits) and waits until the storage has answered:
  //   dispatched  kind "dispatched", the event's attempt, the encoded input (none without input)
  //   completed   kind "completed", the event's attempt, the encoded output
  //   failed      kind "failed", the event's attempt, the error's compact JSON as error blob
  //   skipped     kind "skipped", attempt 1, the reason as plain text (none without a reason)
  //   cancelled   kind "cancelled", attempt 1, no blob
  // An input or output over the limit gives, in place of that row, one row of kind
  // "snapshot_too_large" with the event's attempt and the error blob "input snapshot exceeded
  // max_snapshot_bytes ({n} bytes)" or "output snapshot exceeded max_snapshot_bytes ({n}
  // bytes)", n the encoded text's length. Error blobs and reasons are never limited. A failed
  // append (or an event id that cannot be drawn) is logged at warning level and dropped. Never
  // throws; may be called from several runs' tasks at once.
  agent_async::Task<void> record_node_event(agent_dag::journal::NodeJournalEvent event) override;

  // The rows of `events`, each built as `record_node_event` builds its one row under a fresh
  // event id, appended in their order by one `append_dag_node_events` call (one transaction and
  // one commit in the database stores) and waited for. A failure is logged once per row, as
  // `record_node_event` logs its one; the rows of a failed transaction are all dropped. Skipped,
  // like every write, while the journal is closed. Never throws.
  agent_async::Task<void> record_node_events(std::vector<agent_dag::journal::NodeJournalEvent> events) override;

  // "dag_started" sets the run's row to "running" (a failure logged at debug level);
  // "dag_completed", "dag_failed" and "dag_cancelled" set it to that terminal status with
  // `flip_terminal`; any other event touches no storage. The status is stamped with the current
  // time and the current status is not read first: the last update wins. `event` is borrowed
  // until the returned task completes. Never throws.
  agent_async::Task<void> record_run_event(const agent_dag::execution::DagEvent& event) override;

  // Sets the run's row to `status` (terminal) at the current time, without the resume flag; a
  // failure is logged at warning level with the status word. Never throws.
  agent_async::Task<void> flip_terminal(agent_storage::dag_runs::DagRunStatus status);

  // Appends `request` and waits for the storage; the stored record is dropped, a failure is
  // logged at warning level. Never throws.
  agent_async::Task<void> append(agent_storage::dag_runs::AppendDagNodeEventRequest request);

  // `value` as compact JSON text (no white space between tokens), or too large with the text's
  // length when that is greater than `limit` bytes (a text exactly `limit` long is kept). A
  // value whose text cannot be built is written as "null". Pure; cannot fail.
  [[nodiscard]] static EncodedBlob encode_blob(const agent_proto::Json& value, std::uint64_t limit);

  [[nodiscard]] const std::string& run_id() const noexcept { return run_id_; }
  [[nodiscard]] std::uint64_t max_snapshot_bytes() const noexcept { return max_snapshot_bytes_; }

 private:
  // The row of `event` under `event_id`, as `record_node_event` describes it.
  [[nodiscard]] agent_storage::dag_runs::AppendDagNodeEventRequest node_row(agent_dag::journal::NodeJournalEvent event,
                                                                           std::string event_id) const;

  // Whether a write may go to the storage now (logs the skip when not).
  [[nodiscard]] bool may_write() const;

  std::shared_ptr<agent_storage::Storage> storage_;
  std::string run_id_;
  std::uint64_t max_snapshot_bytes_;
  std::shared_ptr<const std::atomic<bool>> writes_open_;
  std::shared_ptr<agent_async::BlockingPool> coding_pool_;
};

// The journal of the run `run_id` over `storage` with the snapshot limit `max_snapshot_bytes`
// (0 taken as 1), the switch `writes_open` and the pool `coding_pool` (see the constructor), as
// the executor's journal handle; none when `enabled` is false. Cannot fail.
[[nodiscard]] std::shared_ptr<agent_dag::journal::RunJournal> journal_for_run(
    std::shared_ptr<agent_storage::Storage> storage, std::string run_id, bool enabled,
    std::uint64_t max_snapshot_bytes, std::shared_ptr<const std::atomic<bool>> writes_open = nullptr,
    std::shared_ptr<agent_async::BlockingPool> coding_pool = nullptr);

}  // namespace agent_runtime::durability
