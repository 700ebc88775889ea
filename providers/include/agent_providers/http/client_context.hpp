#pragma once

// What the HTTP clients of one process share, and where their work goes that must not run on the
// thread that awaits them (the runtime's io thread): the TLS client context, made once on first
// use (loading the system's trust store, on the blocking pool when there is one) and then used by
// every client made over this context; and the CPU pool on which a large answer is put together
// from the pieces read, decoded and parsed. The owner of the process's pools makes one and hands
// it to every adapter it builds; a client made without one has a context of its own without
// pools, whose work runs in place. It keeps no connections.

#include <cstddef>
#include <functional>
#include <memory>

#include "agent_async/blocking_pool.hpp"
#include "agent_async/task.hpp"

namespace agent_providers::http {

// The most bytes of an answer (a whole body, or one event's data) decoded and parsed in place, on
// the awaiting thread: about a few hundred microseconds of parsing, what handing the work to
// another thread and back costs.
inline constexpr std::size_t kInlineAnswerBytes = std::size_t{64} * 1024;

class ClientContext {
 public:
  struct Impl;

  // No pools: the trust store is loaded and every answer parsed in place.
  ClientContext();
  // The trust store loaded on `blocking`, answers over `kInlineAnswerBytes` parsed on `cpu`; a
  // null pool leaves that work in place. The pools must outlive every operation that uses them.
  ClientContext(std::shared_ptr<agent_async::BlockingPool> blocking, std::shared_ptr<agent_async::BlockingPool> cpu);
  ~ClientContext();
  ClientContext(const ClientContext&) = delete;
  ClientContext& operator=(const ClientContext&) = delete;

  // Runs `work`, whose cost grows with `bytes`: in place when `bytes` is at most
  // `kInlineAnswerBytes` or there is no CPU pool, otherwise on the CPU pool, the awaiting
  // coroutine resuming on its own executor once `work` has returned. `work` must not throw; it may
  // refer to the awaiting coroutine's locals. Thread-safe.
  [[nodiscard]] agent_async::Task<void> compute(std::size_t bytes, std::function<void()> work) const;

  // The shared state, for the client's own exchanges.
  [[nodiscard]] Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace agent_providers::http
