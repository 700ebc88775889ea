#pragma once

// Stand-in extensions for the router and chain tests: a connection's outbox handed to the
// router, drained by a coroutine that records every envelope it receives and answers requests as
// the test scripts it, through `Router::handle_response`, as a connection's reader would. Also a
// runner that drives a test's coroutine on an io_context and stops the context when the
// coroutine ends, so that extensions still waiting for envelopes do not hold it open.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "agent_async/bounded_queue.hpp"
#include "agent_async/log_completion.hpp"
#include "agent_async/task.hpp"
#include "agent_proto/message/envelope.hpp"
#include "agent_proto/message/request_messages.hpp"
#include "agent_runtime/router/router.hpp"
#include "support/connection_tasks.hpp"

namespace agent_runtime::test_support {

using agent_proto::Envelope;
using agent_proto::ResponseMsg;

// What a fake extension sends back for one request envelope, in order: nothing (it stays
// silent), one response, or several under the same correlation id.
using Answer = std::function<std::vector<ResponseMsg>(const Envelope&)>;

// What a test recorded, in order. Thread-safe.
template <class T>
class Recorded {
 public:
  void add(T value) {
    std::lock_guard lock(mutex_);
    values_.push_back(std::move(value));
  }
  [[nodiscard]] std::vector<T> all() const {
    std::lock_guard lock(mutex_);
    return values_;
  }
  [[nodiscard]] std::size_t size() const {
    std::lock_guard lock(mutex_);
    return values_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<T> values_;
};

// The envelopes a fake extension received, in arrival order.
using Received = Recorded<Envelope>;

// A response carrying `result`.
inline ResponseMsg result_response(agent_proto::Json result) { return ResponseMsg{std::move(result), std::nullopt}; }

// Drains `outbox` until it ends: records each envelope and hands the answers to requests to
// `router`. The coroutine behind each fake extension.
inline agent_async::Task<void> serve(router::Router router, router::Outbox outbox, Answer answer,
                                     std::shared_ptr<Received> received) {
  for (;;) {
    // Read as the extension would: each envelope decoded from its frame.
    auto batch = co_await next_envelopes(*outbox);
    if (!batch) co_return;
    for (const Envelope& envelope : *batch) {
      received->add(envelope);
      if (envelope.type != "request" || !answer) continue;
      for (ResponseMsg& response : answer(envelope)) router.handle_response(envelope.correlation_id, std::move(response));
    }
  }
}

// Connects a fake extension under `handle`: an outbox of `byte_limit` bytes handed to the router,
// served on `io` with `answer`. Returns what it receives.
inline std::shared_ptr<Received> connect_fake_extension(
    boost::asio::io_context& io, const router::Router& router, std::string handle, Answer answer,
    std::size_t byte_limit = router::ConnectionOutbox::default_byte_limit()) {
  auto outbox = std::make_shared<router::ConnectionOutbox>(handle, byte_limit);
  auto received = std::make_shared<Received>();
  router::Router copy = router;
  copy.add_connection(std::move(handle), outbox);
  boost::asio::co_spawn(io, serve(router, std::move(outbox), std::move(answer), received),
                        agent_async::LogCompletion{"fake extension"});
  return received;
}

inline constexpr std::chrono::seconds kRunDeadline{60};

// Runs `task` on `io` (with `threads` threads) until it ends, then stops `io`; its value, or none
// when the deadline passed first (a test failure is recorded then).
template <typename T>
std::optional<T> run_until_done(boost::asio::io_context& io, agent_async::Task<T> task, std::size_t threads = 1,
                                std::chrono::seconds deadline = kRunDeadline) {
  std::optional<T> out;
  std::mutex mutex;
  boost::asio::co_spawn(
      io,
      [&, task = std::move(task)]() mutable -> agent_async::Task<void> {
        T value = co_await std::move(task);
        {
          std::lock_guard lock(mutex);
          out.emplace(std::move(value));
        }
        io.stop();
      },
      agent_async::LogCompletion{"test task"});
  {
    std::vector<std::jthread> runners;
    for (std::size_t i = 1; i < threads; ++i) runners.emplace_back([&io, deadline] { io.run_for(deadline); });
    io.run_for(deadline);
  }
  io.restart();
  if (!out) ADD_FAILURE() << "the task did not finish within " << deadline.count() << " s";
  return out;
}

// As `run_until_done`, for a task that yields nothing; false after the deadline.
inline bool run_void_until_done(boost::asio::io_context& io, agent_async::Task<void> task,
                                std::chrono::seconds deadline = kRunDeadline) {
  const auto yield_true = [](agent_async::Task<void> inner) -> agent_async::Task<bool> {
    co_await std::move(inner);
    co_return true;
  };
  return run_until_done(io, yield_true(std::move(task)), 1, deadline).has_value();
}

}  // namespace agent_runtime::test_support
