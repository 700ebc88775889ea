/*
 * Holds what a started runtime needs to stop and tears it down in a fixed order. The WebSocket
 * listener goes first, then the webhook ingress and the schedule driver, then the Unix accept loop
 * and its socket file. Runs and tasks still in flight come last, each stopped within kStopBound.
 */
#include "agent_runtime/server/runtime_handle.hpp"

#include <utility>

#include <boost/asio/awaitable.hpp>

namespace agent_runtime::server {

RuntimeHandle::RuntimeHandle(agent_async::QueueSender<std::monostate> shutdown_tx,
                             std::shared_ptr<agent_async::OneShot<>> accept_loop_ended,
                             std::shared_ptr<const RuntimeServer> server, std::string socket_path,
                             SocketFileId socket_file, std::optional<http::SocketAddress> ws_addr,
                             std::shared_ptr<agent_async::OneShot<>> ws_loop_ended,
                             std::optional<webhook::WebhookBinding> webhook)
    : shutdown_tx_(std::move(shutdown_tx)),
      accept_loop_ended_(std::move(accept_loop_ended)),
      server_(std::move(server)),
      socket_path_(std::move(socket_path)),
      socket_file_(socket_file),
      ws_addr_(std::move(ws_addr)),
      ws_loop_ended_(std::move(ws_loop_ended)),
      webhook_(std::move(webhook)) {}

RuntimeHandle::~RuntimeHandle() = default;

// Moves the handle into the coroutine's parameter, so the channels and the server live until the
// whole shutdown has finished, not only as long as the caller's object.
agent_async::Task<void> RuntimeHandle::shutdown() && { return run_shutdown(std::move(*this)); }

agent_async::Task<void> RuntimeHandle::run_shutdown(RuntimeHandle handle) {
  co_await handle.server_->signal_ws_shutdown();
  if (handle.ws_loop_ended_) {
    const auto ws_ended = co_await handle.ws_loop_ended_->wait();
    static_cast<void>(ws_ended);
  }
  if (handle.webhook_) {
    co_await handle.webhook_->shutdown();
    handle.webhook_.reset();
  }
  handle.server_->schedule_driver().shutdown();
  const bool sent = co_await handle.shutdown_tx_.send(std::monostate{});
  static_cast<void>(sent);
  // The socket file is removed only after the accept loop has ended, so no accept overlaps the
  // removal; the file identity recorded at bind goes with the path.
  const auto ended = co_await handle.accept_loop_ended_->wait();
  static_cast<void>(ended);
  remove_bound_socket(handle.socket_path_, handle.socket_file_);
  const std::size_t runs_left = co_await handle.server_->stop_runs(kStopBound);
  static_cast<void>(runs_left);
  const std::size_t tasks_left = co_await handle.server_->stop_tasks(kStopBound);
  static_cast<void>(tasks_left);
}

}  // namespace agent_runtime::server
