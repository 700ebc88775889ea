#pragma once

// The approvals coordinator: holds tool and skill calls that an interceptor suspended for a
// human decision. For each held call it writes one record into the approvals ledger (the
// `pending_approvals` table of a `Storage`), parks the calling task until a decision arrives or
// the approval expires, and turns the stored decision into permission to go on or an error.
// Decisions arrive through `record_click`; at start-up `run_recovery_sweep` denies, by time-out,
// every approval that expired while nobody waited for it.
//
// One coordinator per server, shared by reference counting between the request handlers, the
// tool-call path, the approvals HTTP routes and the server start. The ledger's conditional
// update (a decision is written only while the record is "pending") decides every race between
// clicks, a waiter's time-out and the sweep: exactly one writer is applied, the others are told
// what was stored. The coordinator does not publish the approval events (approval_events.hpp).

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent_async/blocking_pool.hpp"
#include "agent_async/one_shot.hpp"
#include "agent_async/rw_lock.hpp"
#include "agent_async/task.hpp"
#include "agent_proto/error/framework_error.hpp"
#include "agent_proto/time/timestamp.hpp"
#include "agent_runtime/concurrent/sharded_map.hpp"
#include "agent_runtime/hitl/approval_decision.hpp"
#include "agent_runtime/interceptors/suspend_for_approval.hpp"
#include "agent_storage/pending_approvals.hpp"
#include "agent_storage/storage.hpp"

namespace agent_runtime::hitl {

// Success when `decision` is exactly "approve" or "deny"; else `click_decision_invalid` with the
// text as received. Pure.
[[nodiscard]] std::expected<void, agent_proto::FrameworkError> check_click_decision(std::string_view decision);

class HitlCoordinator {
 public:
  // The wall clock the coordinator reads for request, expiry and decision times.
  using Now = std::function<agent_proto::time::Timestamp()>;

  // The wait of a suspension whose own `timeout_secs` is not greater than 0.
  static constexpr double kDefaultTimeoutSecs = interceptors::kDefaultApprovalTimeoutSecs;

  // A coordinator with no parked call and an empty ledger slot. The default ledger, when it is
  // opened, runs its driver calls on `blocking`, which must outlive it. `now` is read for every
  // time written (the system clock unless a caller needs another).
  explicit HitlCoordinator(std::shared_ptr<agent_async::BlockingPool> blocking,
                           Now now = &agent_proto::time::now);
  ~HitlCoordinator();
  HitlCoordinator(const HitlCoordinator&) = delete;
  HitlCoordinator& operator=(const HitlCoordinator&) = delete;

  // Every coroutine below runs on the io_context, takes its arguments by value and must be
  // awaited while the coordinator is alive; any number may run at once from any task.

  // Puts `storage` into the ledger slot under the write lock, replacing any store there. A store
  // put in here is used as it is, never migrated.
  [[nodiscard]] agent_async::Task<void> install_storage(std::shared_ptr<agent_storage::Storage> storage);

  // The ledger. When the slot is empty it is filled under the write lock, so concurrent first
  // callers wait for one opening: the URL comes from QUELMO_HITL_LEDGER_PATH (`ledger_url`) and
  // the store from `open_ledger`, whose errors are returned; a failed opening leaves the slot
  // empty and the next call tries again. Error `ledger_wait_cancelled` when the task is
  // cancelled while it waits for the lock.
  [[nodiscard]] agent_async::Task<std::expected<std::shared_ptr<agent_storage::Storage>, agent_proto::FrameworkError>>
  storage();

  // The record with id `approval_id`, or none. Errors: those of `storage`; a storage failure
  // converted with `storage_err`.
  [[nodiscard]] agent_async::Task<
      std::expected<std::optional<agent_storage::pending_approvals::PendingApprovalRecord>, agent_proto::FrameworkError>>
  get(std::string approval_id);

  // Holds the call suspended by `suspension` until its approval is decided or expires:
  // - the wait is the suspension's `timeout_secs` when greater than 0, else 60 s, in whole
  //   milliseconds (saturated); the expiry is now plus the wait, at most the last instant a
  //   Timestamp holds;
  // - the record is created pending with `tenant_id`, `extension_id`, the kind "skill" when the
  //   suspension's kind is exactly "skill" and "tool" otherwise, the name, the digest and the
  //   payload as compact JSON. When the id is taken, the stored record counts instead, provided
  //   it was written for the same call (kind, name, digest and tenant equal; otherwise
  //   `approval_for_other_call` at once): a decided one answers at once (`resolve_existing`), a
  //   pending one is waited for until its own expiry;
  // - a live decision answers: "approve" with the suspension's payload, "deny" with
  //   `approval_denied` (the decision's reason), any other text with `unexpected_decision`;
  // - at expiry the denial "approval_timed_out" is recorded and whatever the ledger then holds
  //   answers (`resolve_existing`): a decision written first wins.
  // Several calls may wait on one approval id; a decision wakes them all. Errors besides the
  // denials: those of `storage`; `storage_err` of a failed write or read;
  // `row_vanished_after_conflict`; `oneshot_dropped` when the wait ends without a decision (the
  // task was cancelled). The calling task holds no lock while it waits.
  [[nodiscard]] agent_async::Task<std::expected<ApprovalResolution, agent_proto::FrameworkError>> await_decision(
      interceptors::SuspendForApproval suspension, std::string tenant_id, std::string extension_id);

  // Records `decision` ("approve" or "deny", exactly) with `reason` for `approval_id`, decided
  // now. When this call moved the record out of "pending", every call waiting on the approval
  // is handed the decision; for the two already-decided outcomes nothing is sent. Returns the
  // ledger's outcome with the record as stored after the call. Errors: `click_decision_invalid`
  // before the ledger is touched; those of `storage`; `storage_err` of the write (an unknown id
  // gives REGISTRY_NOT_FOUND "pending approval not found").
  [[nodiscard]] agent_async::Task<
      std::expected<agent_storage::pending_approvals::ApprovalDecisionOutcome, agent_proto::FrameworkError>>
  record_click(std::string approval_id, std::string decision, std::optional<std::string> reason);

  // Denies with reason "approval_timed_out", decided at one reading of the clock, every pending
  // record whose expiry is not later than that reading, oldest request first, and returns how
  // many such writes returned an outcome. A record that cannot be read is logged at warning
  // level with its id and error and skipped; the others are still swept. Errors: those of
  // `storage`; `storage_err` of the listing or of the first failed write (the records after it
  // are not visited).
  [[nodiscard]] agent_async::Task<std::expected<std::uint64_t, agent_proto::FrameworkError>> run_recovery_sweep();

 private:
  using Waiter = agent_async::OneShot<ApprovalDecision>;
  // The calls of this process that wait on one approval id, each with its own one-shot.
  struct PendingSlot {
    std::vector<std::shared_ptr<Waiter>> waiters;
  };
  using PendingMap = concurrent::ShardedMap<std::string, PendingSlot>;
  class Parking;

  std::shared_ptr<agent_async::BlockingPool> blocking_;
  Now now_;
  PendingMap pending_;
  agent_async::RwLock ledger_lock_;
  std::shared_ptr<agent_storage::Storage> ledger_;  // read and written only under `ledger_lock_`
};

}  // namespace agent_runtime::hitl
