#include "agent_runtime/hitl/hitl_coordinator.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "agent_async/one_shot_impl.hpp"
#include "agent_async/timer_duration.hpp"
#include "agent_log/dispatch.hpp"
#include "agent_proto/json/text_writer.hpp"
#include "agent_runtime/hitl/approvals_ledger.hpp"
#include "agent_runtime/hitl/hitl_errors.hpp"
#include "agent_runtime/hitl/resolve_existing.hpp"

namespace agent_runtime::hitl {

using agent_async::Task;
using agent_proto::FrameworkError;
using agent_proto::time::Timestamp;
using agent_storage::Storage;
using agent_storage::error::StorageErrorCode;
using agent_storage::pending_approvals::ApprovalDecisionOutcome;
using agent_storage::pending_approvals::CreatePendingApprovalRequest;
using agent_storage::pending_approvals::PendingApprovalRecord;
using agent_storage::pending_approvals::RecordApprovalDecisionRequest;
using interceptors::SuspendForApproval;

namespace {

constexpr std::string_view kHitlCoordinatorLogTarget = "agent_runtime::hitl";

// `seconds` in whole milliseconds: the fraction dropped, NaN as 0, saturated at the signed
// 64-bit range.
std::int64_t whole_milliseconds(double seconds) {
  const double ms = seconds * 1000.0;
  if (std::isnan(ms)) return 0;
  constexpr double kTop = 9223372036854775807.0;  // rounds to 2^63, the first value out of range
  if (ms >= kTop) return std::numeric_limits<std::int64_t>::max();
  if (ms <= -kTop) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(ms);
}

// `from` plus `ms` milliseconds (0 or more), at most the last instant a Timestamp holds.
Timestamp expiry_after(Timestamp from, std::int64_t ms) {
  const std::int64_t headroom_ns = (Timestamp::max() - from).count();
  if (ms > headroom_ns / 1'000'000) return Timestamp::max();
  return from + std::chrono::milliseconds(ms);
}

// The whole milliseconds from `now` until `expires_at`; 0 when that is below 1.
std::uint64_t milliseconds_until(Timestamp expires_at, Timestamp now) {
  if (expires_at <= now) return 0;
  return static_cast<std::uint64_t>(std::chrono::floor<std::chrono::milliseconds>(expires_at - now).count());
}

// The record kind of a suspension's target kind.
std::string record_kind(const std::string& target_kind) { return target_kind == "skill" ? "skill" : "tool"; }

CreatePendingApprovalRequest pending_record(const SuspendForApproval& suspension, std::string tenant_id,
                                            std::string extension_id, Timestamp requested_at, Timestamp expires_at) {
  CreatePendingApprovalRequest request;
  request.approval_id = suspension.approval_id;
  auto& data = request.data;
  data.tenant_id = std::move(tenant_id);
  data.extension_id = std::move(extension_id);
  data.target_kind = record_kind(suspension.target_kind);
  data.target_name = suspension.target_name;
  data.args_hash = suspension.args_hash;
  data.arguments_json = agent_proto::json::dump(suspension.payload);
  data.decision = std::string(kPending);
  data.requested_at = requested_at;
  data.expires_at = expires_at;
  return request;
}

// The record of a new approval, or the stored one when the id is taken.
Task<std::expected<PendingApprovalRecord, FrameworkError>> create_or_read(std::shared_ptr<Storage> ledger,
                                                                          CreatePendingApprovalRequest request) {
  const std::string approval_id = request.approval_id;
  auto created = co_await ledger->create_pending_approval(std::move(request));
  if (created) co_return std::move(*created);
  if (created.error().code != StorageErrorCode::Conflict) co_return std::unexpected(storage_err(created.error()));
  auto stored = co_await ledger->get_pending_approval(approval_id);
  if (!stored) co_return std::unexpected(storage_err(stored.error()));
  if (!*stored) co_return std::unexpected(row_vanished_after_conflict());
  co_return std::move(**stored);
}

// True when `record` was written for the call held by `suspension` in `tenant_id`: an approval
// given for one call must not let another through under the same id.
bool is_record_of(const PendingApprovalRecord& record, const SuspendForApproval& suspension,
                  const std::string& tenant_id) {
  const auto& data = record.data;
  return data.target_kind == record_kind(suspension.target_kind) && data.target_name == suspension.target_name &&
         data.args_hash == suspension.args_hash && data.tenant_id == tenant_id;
}

// The answer a live decision gives to the call held by `suspension`.
std::expected<ApprovalResolution, FrameworkError> answer_decision(const ApprovalDecision& decision,
                                                                  const SuspendForApproval& suspension) {
  if (decision.decision == kApprove) return ApprovalResolution{suspension.payload};
  if (decision.decision == kDeny) {
    return std::unexpected(approval_denied(suspension.approval_id, suspension.target_kind, suspension.target_name,
                                           decision.reason));
  }
  return std::unexpected(unexpected_decision(decision.decision));
}

}  // namespace

std::expected<void, FrameworkError> check_click_decision(std::string_view decision) {
  if (decision != kApprove && decision != kDeny) return std::unexpected(click_decision_invalid(decision));
  return {};
}

// One call's place among the waiters of its approval id, from before its record is written
// until its wait ends. Parking before the write means that a decision recorded at any moment
// after the write finds the call; a decision recorded before it is read back from the ledger.
class HitlCoordinator::Parking {
 public:
  Parking(PendingMap& pending, std::string approval_id)
      : pending_(pending), approval_id_(std::move(approval_id)), waiter_(std::make_shared<Waiter>()) {
    pending_.upsert(approval_id_, [this](PendingSlot& slot) { slot.waiters.push_back(waiter_); });
  }
  Parking(const Parking&) = delete;
  Parking& operator=(const Parking&) = delete;
  ~Parking() { leave(); }

  [[nodiscard]] Waiter& waiter() { return *waiter_; }

  // Removes this call, and no other, from the waiters; the slot goes when it is left empty.
  void leave() {
    if (!parked_) return;
    parked_ = false;
    pending_.update(approval_id_, [this](PendingSlot& slot) { std::erase(slot.waiters, waiter_); });
    pending_.erase_if(approval_id_, [](const PendingSlot& slot) { return slot.waiters.empty(); });
  }

 private:
  PendingMap& pending_;
  std::string approval_id_;
  std::shared_ptr<Waiter> waiter_;
  bool parked_ = true;
};

HitlCoordinator::HitlCoordinator(std::shared_ptr<agent_async::BlockingPool> blocking, Now now)
    : blocking_(std::move(blocking)), now_(std::move(now)) {}

HitlCoordinator::~HitlCoordinator() = default;

Task<void> HitlCoordinator::install_storage(std::shared_ptr<Storage> storage) {
  auto guard = co_await ledger_lock_.write();
  if (!guard) co_return;
  ledger_ = std::move(storage);
}

Task<std::expected<std::shared_ptr<Storage>, FrameworkError>> HitlCoordinator::storage() {
  {
    auto reading = co_await ledger_lock_.read();
    if (!reading) co_return std::unexpected(ledger_wait_cancelled());
    if (ledger_) co_return ledger_;
  }
  auto writing = co_await ledger_lock_.write();
  if (!writing) co_return std::unexpected(ledger_wait_cancelled());
  // Another task may have opened it while this one waited for the write lock.
  if (ledger_) co_return ledger_;
  auto opened = co_await open_ledger(ledger_url(read_ledger_setting()), blocking_);
  if (!opened) co_return std::unexpected(std::move(opened).error());
  ledger_ = std::move(*opened);
  co_return ledger_;
}

Task<std::expected<std::optional<PendingApprovalRecord>, FrameworkError>> HitlCoordinator::get(std::string approval_id) {
  auto ledger = co_await storage();
  if (!ledger) co_return std::unexpected(std::move(ledger).error());
  auto stored = co_await (*ledger)->get_pending_approval(std::move(approval_id));
  if (!stored) co_return std::unexpected(storage_err(stored.error()));
  co_return std::move(*stored);
}

Task<std::expected<ApprovalResolution, FrameworkError>> HitlCoordinator::await_decision(SuspendForApproval suspension,
                                                                                       std::string tenant_id,
                                                                                       std::string extension_id) {
  auto ledger = co_await storage();
  if (!ledger) co_return std::unexpected(std::move(ledger).error());
  const Timestamp now = now_();
  const double wait_secs = suspension.timeout_secs > 0 ? suspension.timeout_secs : kDefaultTimeoutSecs;
  const Timestamp expires_at = expiry_after(now, whole_milliseconds(wait_secs));

  Parking parking(pending_, suspension.approval_id);
  auto record =
      co_await create_or_read(*ledger, pending_record(suspension, tenant_id, std::move(extension_id), now, expires_at));
  if (!record) co_return std::unexpected(std::move(record).error());
  if (!is_record_of(*record, suspension, tenant_id)) {
    co_return std::unexpected(
        approval_for_other_call(suspension.approval_id, suspension.target_kind, suspension.target_name));
  }
  if (record->data.decision != kPending) co_return resolve_existing(*record, suspension);

  // A record that existed already keeps its own expiry.
  const std::uint64_t remaining_ms = milliseconds_until(record->data.expires_at, now_());
  auto waited = co_await parking.waiter().wait_until(agent_async::deadline_after(remaining_ms));
  parking.leave();
  if (waited) co_return answer_decision(*waited, suspension);
  if (waited.error() != agent_async::OneShotError::timed_out) co_return std::unexpected(oneshot_dropped());

  RecordApprovalDecisionRequest timeout{suspension.approval_id, std::string(kDeny), std::string(kTimedOutReason), now_()};
  auto outcome = co_await (*ledger)->record_approval_decision(std::move(timeout));
  if (!outcome) co_return std::unexpected(storage_err(outcome.error()));
  co_return resolve_existing(outcome->record, suspension);
}

Task<std::expected<ApprovalDecisionOutcome, FrameworkError>> HitlCoordinator::record_click(
    std::string approval_id, std::string decision, std::optional<std::string> reason) {
  if (auto checked = check_click_decision(decision); !checked) co_return std::unexpected(std::move(checked).error());
  auto ledger = co_await storage();
  if (!ledger) co_return std::unexpected(std::move(ledger).error());
  RecordApprovalDecisionRequest request{approval_id, decision, reason, now_()};
  auto outcome = co_await (*ledger)->record_approval_decision(std::move(request));
  if (!outcome) co_return std::unexpected(storage_err(outcome.error()));
  // Only the writer that decided the record wakes the waiters, after the decision is stored, so
  // a woken call's answer always agrees with the ledger.
  if (outcome->kind == ApprovalDecisionOutcome::Kind::Applied) {
    if (auto slot = pending_.erase(approval_id)) {
      for (const auto& waiter : slot->waiters) waiter->fire(ApprovalDecision{decision, reason});
    }
  }
  co_return std::move(*outcome);
}

Task<std::expected<std::uint64_t, FrameworkError>> HitlCoordinator::run_recovery_sweep() {
  auto ledger = co_await storage();
  if (!ledger) co_return std::unexpected(std::move(ledger).error());
  auto rows = co_await (*ledger)->scan_pending_approvals_for_recovery();
  if (!rows) co_return std::unexpected(storage_err(rows.error()));
  const Timestamp now = now_();
  std::uint64_t decided = 0;
  for (auto& row : *rows) {
    if (!row.record) {
      agent_log::warn(kHitlCoordinatorLogTarget, "HITL recovery sweep skipped an unreadable pending approval",
                      {{"approval_id", row.approval_id}, {"err", row.record.error().text()}});
      continue;
    }
    if (row.record->data.expires_at > now) continue;
    RecordApprovalDecisionRequest timeout{row.approval_id, std::string(kDeny), std::string(kTimedOutReason), now};
    auto outcome = co_await (*ledger)->record_approval_decision(std::move(timeout));
    if (!outcome) co_return std::unexpected(storage_err(outcome.error()));
    ++decided;
  }
  co_return decided;
}

}  // namespace agent_runtime::hitl
