/*
 * Implements the `Storage` operations of the tenant-keyed families by moving each call's
 * arguments, together with a driver-neutral step, into one of the base's runners, so the only
 * logic here is choosing the runner and, for durable runs, a byte weight. A run's submission size
 * is measured when the run is created or read. A run larger than `kHeavyWriteBytes` is remembered
 * in `heavy_runs_`, so its later status updates are weighed as heavy without reloading the
 * submission. A terminal status update takes the run out of the set again. Node-event appends are
 * weighed by the size of their input, output and error blobs.
 */
#pragma once

// The operations of the tenant-keyed families, whose SQL both backends share: dynamic webhooks,
// event-bus events, schedules, durable runs with their node events, conversation rooms with
// their turns, and pending approvals. Each operation is one driver-neutral step
// (sql/<family>.hpp) that the backend `Self` runs on its connection with its driver `Db`
// (`sqlite::Driver`, `postgres::Driver`), as `OrgFamilies<Self, Db>`, its base, runs the
// organisation-owned families' steps: reads with `run`; writes with `write`; with
// `write_atomically` the writes whose statements must all apply or none: deleting a room with
// its turns, appending a turn under its sequence number; prunes in batches of bulk writes, each
// batch of runs removed with their events.
// Contracts: `Storage`. Each backend instantiates its specialisation once (extern template in
// its header, the definition in one of its sources).

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent_storage/storage.hpp"
#include "sql/conversations.hpp"
#include "sql/dag_runs.hpp"
#include "sql/dag_schedules.hpp"
#include "sql/dynamic_webhooks.hpp"
#include "sql/event_bus_events.hpp"
#include "sql/org_families.hpp"
#include "sql/pending_approvals.hpp"
#include "sql/with_connection.hpp"

namespace agent_storage::sql {

// A set of run ids. Thread-safe.
class HeavyRuns {
 public:
  // Adding an id that is already present leaves the set unchanged, so a run registered both by its
  // creation and by a later read is held once.
  void add(std::string run_id) {
    const std::lock_guard lock(mutex_);
    ids_.insert(std::move(run_id));
  }
  [[nodiscard]] bool contains(const std::string& run_id) const {
    const std::lock_guard lock(mutex_);
    return ids_.contains(run_id);
  }
  // Whether `run_id` was in the set; it is not any more.
  bool remove(const std::string& run_id) {
    const std::lock_guard lock(mutex_);
    // Erasing by key returns the number removed, zero or one, so only the first removal of an id
    // reports true.
    return ids_.erase(run_id) > 0;
  }

 private:
  // `mutable` so that the const `contains` can still lock it; all three methods take this one
  // lock, so calls from different threads never see the set half-changed.
  mutable std::mutex mutex_;
  std::unordered_set<std::string> ids_;
};

// Each override either returns the base runner's task directly or, as `get_dag_run` does, awaits
// it to act on the result; the runner gets the step followed by its arguments in the step's order.
template <typename Self, typename Db>
class TenantFamilies : public OrgFamilies<Self, Db> {
 public:
  StorageResult<dynamic_webhooks::DynamicWebhookRecord> create_dynamic_webhook(
      dynamic_webhooks::CreateDynamicWebhookRequest request) override {
    return write_with(insert_dynamic_webhook<Db>, std::move(request));
  }
  StorageResult<std::optional<dynamic_webhooks::DynamicWebhookRecord>> get_dynamic_webhook(std::string tenant_id,
                                                                                           std::string name) override {
    return read_with(get_dynamic_webhook_row<Db>, std::move(tenant_id), std::move(name));
  }
  StorageResult<std::vector<dynamic_webhooks::DynamicWebhookRecord>> list_dynamic_webhooks(
      std::optional<std::string> tenant_id) override {
    return read_with(list_dynamic_webhook_rows<Db>, std::move(tenant_id));
  }
  StorageResult<void> delete_dynamic_webhook(std::string tenant_id, std::string name) override {
    return write_with(delete_dynamic_webhook_row<Db>, std::move(tenant_id), std::move(name));
  }
  StorageResult<void> touch_dynamic_webhook_last_fired(std::string tenant_id, std::string name, Timestamp at) override {
    return write_with(touch_dynamic_webhook_row<Db>, std::move(tenant_id), std::move(name), at);
  }

  StorageResult<event_bus_events::EventBusEventRecord> create_event_bus_event(
      event_bus_events::CreateEventBusEventRequest request) override {
    return write_with(insert_bus_event<Db>, std::move(request));
  }
  StorageResult<std::optional<event_bus_events::EventBusEventRecord>> get_event_bus_event(std::string id) override {
    return read_with(get_bus_event_row<Db>, std::move(id));
  }
  StorageResult<std::optional<event_bus_events::EventBusEventRecord>> find_event_bus_event_by_idempotency(
      std::string tenant_id, std::string name, std::string idempotency_key, Timestamp earliest) override {
    return read_with(find_bus_event_row<Db>, std::move(tenant_id), std::move(name), std::move(idempotency_key),
                     earliest);
  }
  StorageResult<std::vector<event_bus_events::EventBusEventRecord>> list_event_bus_events(
      std::optional<std::string> tenant_id, std::optional<std::string> name, std::int64_t limit) override {
    return read_with(list_bus_event_rows<Db>, std::move(tenant_id), std::move(name), limit);
  }
  // Like `prune_dag_runs_before`, this uses `prune_with`, which gets only the step and the cutoff
  // and yields an unsigned 64-bit count.
  StorageResult<std::uint64_t> prune_event_bus_events_before(Timestamp cutoff) override {
    return prune_with(prune_bus_events<Db>, cutoff);
  }

  StorageResult<dag_schedules::DagScheduleRecord> create_dag_schedule(
      dag_schedules::CreateDagScheduleRequest request) override {
    return write_with(insert_dag_schedule<Db>, std::move(request));
  }
  StorageResult<std::optional<dag_schedules::DagScheduleRecord>> get_dag_schedule(std::string tenant_id,
                                                                                  std::string name) override {
    return read_with(get_dag_schedule_row<Db>, std::move(tenant_id), std::move(name));
  }
  StorageResult<std::vector<dag_schedules::DagScheduleRecord>> list_dag_schedules(
      std::optional<std::string> tenant_id) override {
    return read_with(list_dag_schedule_rows<Db>, std::move(tenant_id));
  }
  StorageResult<void> delete_dag_schedule(std::string tenant_id, std::string name) override {
    return write_with(delete_dag_schedule_row<Db>, std::move(tenant_id), std::move(name));
  }
  StorageResult<void> touch_dag_schedule_last_fired(std::string tenant_id, std::string name, Timestamp at) override {
    return write_with(touch_dag_schedule_row<Db>, std::move(tenant_id), std::move(name), at);
  }

  StorageResult<dag_runs::DagRunRecord> create_dag_run(dag_runs::CreateDagRunRequest request) override {
    // Measured before `request` is moved into the runner, because the blob can no longer be read
    // after the move.
    const std::size_t bytes = request.submission_blob.size();
    // Registered before the write is started, and the test is strict, so a blob of exactly
    // `kHeavyWriteBytes` bytes does not make the run heavy.
    if (bytes > kHeavyWriteBytes) heavy_runs_.add(request.run_id);
    // The same byte count weighs the insert itself.
    return write_weighing_with(bytes, insert_dag_run<Db>, std::move(request));
  }
  StorageResult<std::optional<dag_runs::DagRunRecord>> get_dag_run(std::string run_id) override {
    // Awaited here rather than returned, because the result must be inspected; `run_id` is passed
    // without a move so it can still be moved into the set below.
    auto row = co_await read_with(get_dag_run_row<Db>, run_id);
    // Only a successful read that found a row is checked: `row` is the expected, `*row` the
    // optional and `(*row)->submission_blob` the run's submission. This also registers heavy runs
    // created before this store opened, which the set started without.
    if (row && *row && (*row)->submission_blob.size() > kHeavyWriteBytes) heavy_runs_.add(std::move(run_id));
    co_return row;
  }
  // A limit of zero or less lists no run.
  StorageResult<std::vector<dag_runs::DagRunRecord>> list_dag_runs(std::optional<std::string> tenant_id,
                                                                   std::vector<dag_runs::DagRunStatus> statuses,
                                                                   std::int64_t limit) override {
    return read_with(list_dag_run_rows<Db>, std::move(tenant_id), std::move(statuses), limit);
  }
  // A status change rewrites the whole row, submission included.
  StorageResult<void> update_dag_run_status(std::string run_id, dag_runs::DagRunStatus status,
                                            std::optional<bool> was_resumed, Timestamp at) override {
    // A terminal status removes the id, so the set keeps only unfinished runs, while `remove`
    // still reports whether this last write is heavy. Any other status only reads membership.
    // Example: a heavy run moved to a terminal status is weighed heavy once and then leaves the
    // set, so a later update weighs 0.
    const bool heavy = status.is_terminal() ? heavy_runs_.remove(run_id) : heavy_runs_.contains(run_id);
    // `kHeavyWriteBytes + 1` is the smallest weight above the threshold, matching the strict `>`
    // used to register runs; 0 marks a light write.
    return write_weighing_with(heavy ? kHeavyWriteBytes + 1 : 0, set_dag_run_status<Db>, std::move(run_id), status,
                               was_resumed, at);
  }
  StorageResult<dag_runs::DagNodeEventRecord> append_dag_node_event(
      dag_runs::AppendDagNodeEventRequest request) override {
    // Only the three snapshot blobs count towards the weight.
    const std::size_t bytes = snapshot_bytes(request);
    return write_weighing_with(bytes, insert_dag_node_event<Db>, std::move(request));
  }
  StorageResult<std::vector<dag_runs::DagNodeEventRecord>> append_dag_node_events(
      std::vector<dag_runs::AppendDagNodeEventRequest> requests) override {
    // The batch weighs the sum over all its requests; an empty batch weighs 0.
    std::size_t bytes = 0;
    for (const auto& request : requests) bytes += snapshot_bytes(request);
    // Above the threshold the batch goes to `write_weighing_with` with its total; otherwise it
    // goes to `write_atomically_with`. Example: three events with blobs of 10 bytes, none and 20
    // bytes weigh 30 and take the atomic path unless `kHeavyWriteBytes` is below 30.
    if (bytes > kHeavyWriteBytes) return write_weighing_with(bytes, insert_dag_node_events<Db>, std::move(requests));
    return write_atomically_with(insert_dag_node_events<Db>, std::move(requests));
  }
  StorageResult<std::vector<dag_runs::DagNodeEventRecord>> list_dag_node_events(std::string run_id) override {
    return read_with(list_dag_node_event_rows<Db>, std::move(run_id));
  }
  StorageResult<std::uint64_t> prune_dag_runs_before(Timestamp cutoff) override {
    return prune_with(prune_dag_runs<Db>, cutoff);
  }

  StorageResult<conversations::ConversationRecord> create_conversation(
      conversations::CreateConversationRequest request) override {
    return write_with(insert_conversation<Db>, std::move(request));
  }
  StorageResult<std::optional<conversations::ConversationRecord>> get_conversation(std::string tenant_id,
                                                                                   std::string name) override {
    return read_with(get_conversation_row<Db>, std::move(tenant_id), std::move(name));
  }
  StorageResult<std::vector<conversations::ConversationRecord>> list_conversations(
      std::optional<std::string> tenant_id) override {
    return read_with(list_conversation_rows<Db>, std::move(tenant_id));
  }
  StorageResult<void> delete_conversation(std::string tenant_id, std::string name) override {
    // The one delete here that uses `write_atomically_with`; the webhook and schedule deletes go
    // through plain `write_with`.
    return write_atomically_with(delete_conversation_rows<Db>, std::move(tenant_id), std::move(name));
  }
  StorageResult<void> update_conversation_meters(conversations::UpdateConversationMetersRequest request) override {
    return write_with(update_conversation_meter_row<Db>, std::move(request));
  }
  StorageResult<void> terminate_conversation(conversations::TerminateConversationRequest request) override {
    return write_with(terminate_conversation_row<Db>, std::move(request));
  }
  StorageResult<conversations::ConversationTurnRecord> create_conversation_turn(
      conversations::CreateConversationTurnRequest request) override {
    return write_atomically_with(insert_conversation_turn<Db>, std::move(request));
  }
  StorageResult<std::optional<conversations::ConversationTurnRecord>> get_conversation_turn(
      std::string tenant_id, std::string conversation_name, std::string turn_id) override {
    return read_with(get_conversation_turn_row<Db>, std::move(tenant_id), std::move(conversation_name),
                     std::move(turn_id));
  }
  StorageResult<std::vector<conversations::ConversationTurnRecord>> list_conversation_turns(
      std::string tenant_id, std::string conversation_name, std::optional<std::int64_t> after_sequence) override {
    return read_with(list_conversation_turn_rows<Db>, std::move(tenant_id), std::move(conversation_name),
                     after_sequence);
  }
  StorageResult<std::optional<conversations::ConversationTurnRecord>> find_conversation_turn_by_idempotency(
      std::string tenant_id, std::string conversation_name, std::string idempotency_key) override {
    return read_with(find_conversation_turn_row<Db>, std::move(tenant_id), std::move(conversation_name),
                     std::move(idempotency_key));
  }

  StorageResult<pending_approvals::PendingApprovalRecord> create_pending_approval(
      pending_approvals::CreatePendingApprovalRequest request) override {
    return write_with(insert_pending_approval<Db>, std::move(request));
  }
  StorageResult<std::optional<pending_approvals::PendingApprovalRecord>> get_pending_approval(
      std::string approval_id) override {
    return read_with(get_pending_approval_row<Db>, std::move(approval_id));
  }
  StorageResult<pending_approvals::ApprovalDecisionOutcome> record_approval_decision(
      pending_approvals::RecordApprovalDecisionRequest request) override {
    return write_with(decide_pending_approval<Db>, std::move(request));
  }
  // This and the scan below take no arguments, so `read_with` gets only the step; they differ in
  // the row type returned.
  StorageResult<std::vector<pending_approvals::PendingApprovalRecord>> list_pending_approvals_for_recovery() override {
    return read_with(list_pending_approval_rows<Db>);
  }
  StorageResult<std::vector<pending_approvals::PendingApprovalRow>> scan_pending_approvals_for_recovery() override {
    return read_with(scan_pending_approval_rows<Db>);
  }

 private:
  using Base = OrgFamilies<Self, Db>;
  using Base::prune_with;
  using Base::read_with;
  using Base::write_atomically_with;
  using Base::write_weighing_with;
  using Base::write_with;

  // Static because it reads only the request; each of the three optional blobs adds its size, and
  // an absent blob adds 0. Example: an input of 100 bytes, no output and an error of 5 bytes give
  // 105.
  static std::size_t snapshot_bytes(const dag_runs::AppendDagNodeEventRequest& request) {
    const auto size = [](const std::optional<std::string>& blob) { return blob ? blob->size() : 0; };
    return size(request.input_blob) + size(request.output_blob) + size(request.error_blob);
  }

  // The unfinished runs whose submission is heavy, so that their status changes are heavy writes
  // too: those written or read by this store since it opened.
  HeavyRuns heavy_runs_;
};

}  // namespace agent_storage::sql
