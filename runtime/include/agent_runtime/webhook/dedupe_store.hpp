#pragma once

// The replay memory of the webhook ingress: which idempotency values a webhook has seen within
// their windows, so that a repeated delivery is refused instead of starting a second run. Values
// are kept per scope (one webhook); a store forgets a value when its window has passed, when its
// scope holds too many newer ones, or when told to (a delivery that failed before its run began,
// which its sender will retry). Nothing is persisted: a restart forgets every value.

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "agent_async/clock.hpp"
#include "agent_async/task.hpp"
#include "agent_crypto/digest.hpp"

namespace agent_runtime::webhook {

class DedupeStore {
 public:
  virtual ~DedupeStore() = default;

  // True when `value` was recorded for `scope` and its window has not passed (a replay; its
  // window is not extended); otherwise records it with `window` from now and answers false. One
  // atomic step: of two concurrent calls with the same scope and value exactly one answers false.
  // Thread-safe.
  [[nodiscard]] virtual agent_async::Task<bool> check_and_record(std::string scope, std::string value,
                                                                 std::chrono::seconds window) = 0;

  // Forgets `value` in `scope`, if it is recorded. Thread-safe.
  [[nodiscard]] virtual agent_async::Task<void> forget(std::string scope, std::string value) = 0;
};

// The store in process memory: per scope, the recorded values oldest first, at most `capacity`
// of them (0 acts as 1); a new value beyond that pushes the oldest out. Each value is kept as its
// SHA-256 digest, so a scope holds at most capacity × 32 bytes of values whatever a sender sends.
// Windows are read on `clock`'s wall time and added with saturation (a window of any length gives
// an expiry, never an overflow). Expired values leave when their scope is next checked; a scope,
// once seen, stays. One mutex, held for one call and never across a wait.
class InMemoryDedupeStore final : public DedupeStore {
 public:
  InMemoryDedupeStore(std::size_t capacity, std::shared_ptr<const agent_async::Clock> clock);

  agent_async::Task<bool> check_and_record(std::string scope, std::string value, std::chrono::seconds window) override;
  agent_async::Task<void> forget(std::string scope, std::string value) override;

  // The values recorded for `scope` now, expired ones included until the scope is checked again.
  [[nodiscard]] std::size_t recorded(const std::string& scope) const;

 private:
  struct Entry {
    agent_crypto::digest::Sha256 digest;
    agent_async::WallTime expiry;
  };

  // The digest under which `value` is kept; none only when the digest cannot be computed.
  static std::optional<agent_crypto::digest::Sha256> digest_of(const std::string& value);

  std::size_t capacity_;
  std::shared_ptr<const agent_async::Clock> clock_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::deque<Entry>> scopes_;
};

}  // namespace agent_runtime::webhook
