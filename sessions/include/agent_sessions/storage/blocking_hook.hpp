#pragma once

// How a store hands blocking work (file-system calls) to a pool of threads kept for blocking
// work and waits for it without holding up the I/O threads. The file store calls its blocking
// core through this hook only, so the pool behind it can be exchanged without touching the
// store. It does not time out or cancel work: once started, work runs to its end.

#include <cstddef>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace agent_sessions::storage {

class BlockingHook {
 public:
  virtual ~BlockingHook() = default;

  // run()
  //
  // Runs `work` once on a thread of the blocking pool; the awaiting task resumes on its own
  // executor after `work` has returned. An exception thrown by `work` is rethrown in the
  // awaiting task. `work` may refer to the awaiting coroutine's locals: they outlive the call.
  // Thread-safe.
  [[nodiscard]] virtual boost::asio::awaitable<void> run(std::function<void()> work) = 0;
};

// make_thread_pool_hook()
//
// A hook over a pool of `threads` threads (at least 1) of its own. Dropping the last handle
// waits for the work in progress and joins the threads, so it must not happen on one of them.
[[nodiscard]] std::shared_ptr<BlockingHook> make_thread_pool_hook(std::size_t threads);

}  // namespace agent_sessions::storage
