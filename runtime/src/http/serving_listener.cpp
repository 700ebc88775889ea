/*
 * Runs an HttpServer's serve loop as a detached task on the caller's executor and returns a handle
 * that can stop it and wait for it. start creates a shared one-shot signal and hands it to the
 * serving task, whose EndSignal fires it when that task ends. The handle keeps the server to ask
 * it to stop, and shutdown also waits on the signal.
 */
#include "agent_runtime/http/serving_listener.hpp"

#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "agent_async/log_completion.hpp"
#include "agent_log/dispatch.hpp"

namespace agent_runtime::http {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kHttpLogTarget = "agent_runtime::http";

// Fires the end signal when the serving task ends, however it ends.
struct EndSignal {
  std::shared_ptr<agent_async::OneShot<>> ended;
  // Fired from the destructor, so the listener waiting on the shared signal is released whether
  // serve returns normally or its frame is destroyed early.
  ~EndSignal() { ended->fire(); }
};

agent_async::Task<void> serve(HttpServer server, HttpRoutes routes, HttpLimits limits,
                              std::shared_ptr<agent_async::OneShot<>> ended, std::string failure_message) {
  const EndSignal signal{std::move(ended)};
  const std::error_code failure = co_await server.serve(std::move(routes), limits);
  // Accepting that ends because of a stop returns an empty error code, so only a lasting accept
  // failure is logged.
  if (failure) agent_log::error(kHttpLogTarget, failure_message, {{"err", failure.message()}});
}

}  // namespace

agent_async::Task<ServingListener> ServingListener::start(HttpServer server, HttpRoutes routes, HttpLimits limits,
                                                          std::string failure_message) {
  auto ended = std::make_shared<agent_async::OneShot<>>();
  const auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, serve(server, std::move(routes), limits, ended, failure_message),
                 agent_async::LogCompletion{"http listener"});
  co_return ServingListener(std::move(server), std::move(ended));
}

ServingListener::ServingListener(HttpServer server, std::shared_ptr<agent_async::OneShot<>> ended)
    : local_(server.local_address()), ended_(std::move(ended)) {
  server_ = std::make_shared<HttpServer>(std::move(server));
}

ServingListener::ServingListener(ServingListener&& other) noexcept
    : server_(std::move(other.server_)), local_(std::move(other.local_)), ended_(std::move(other.ended_)) {}

ServingListener& ServingListener::operator=(ServingListener&& other) noexcept {
  if (this != &other) {
    // The server this listener held is asked to stop before it is replaced, so it cannot keep
    // running with no handle left.
    release();
    server_ = std::move(other.server_);
    local_ = std::move(other.local_);
    ended_ = std::move(other.ended_);
  }
  return *this;
}

ServingListener::~ServingListener() { release(); }

void ServingListener::release() noexcept {
  // A moved-from or already released listener holds no server, so nothing is asked to stop twice.
  if (!server_) return;
  server_->request_stop();
  server_.reset();
}

agent_async::Task<void> ServingListener::shutdown() {
  // ended_ is taken before release, so a second shutdown finds it empty and returns at once.
  const std::shared_ptr<agent_async::OneShot<>> ended = std::move(ended_);
  release();
  if (!ended) co_return;
  const auto outcome = co_await ended->wait();
  static_cast<void>(outcome);
}

}  // namespace agent_runtime::http
