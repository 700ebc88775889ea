#pragma once

// What a started runtime hands to the start command: the accept loop's stop sender and the
// signal of its end, the shared server (through which readiness, the run counter and the rest
// are reached), the socket path with the identity of the socket file bound there, when the
// WebSocket listener runs its address and the signal of its accept loop's end, and when the webhook
// ingress runs its binding. `shutdown` consumes it: it stops the WebSocket listener and waits
// until its loop has closed it, stops the webhook ingress and waits for it, stops the accept loop, waits until the loop has closed its listener, removes the socket file while that
// file is still the one this runtime bound, then ends the work in flight: the workflow runs, then
// every connection (WebSocket connections included) and every task of the server (supervision of
// the extension processes and the other background tasks included), each within a bound. Once
// it returns, nothing of the runtime runs any more and the last reference to the server is the
// caller's, if any.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "agent_async/bounded_queue.hpp"
#include "agent_async/one_shot.hpp"
#include "agent_async/task.hpp"
#include "agent_runtime/http/socket_address.hpp"
#include "agent_runtime/server/runtime_server.hpp"
#include "agent_runtime/server/socket_file.hpp"
#include "agent_runtime/webhook/webhook_server.hpp"

namespace agent_runtime::server {

class RuntimeHandle {
 public:
  // How long each stage of the end of the work in flight may take.
  static constexpr std::chrono::milliseconds kStopBound{5000};

  // The WebSocket listener's stop sender is the server's (`RuntimeServer::store_ws_shutdown`);
  // `ws_addr` and `ws_loop_ended` are both absent when no listener was started.
  RuntimeHandle(agent_async::QueueSender<std::monostate> shutdown_tx,
                std::shared_ptr<agent_async::OneShot<>> accept_loop_ended, std::shared_ptr<const RuntimeServer> server,
                std::string socket_path, SocketFileId socket_file, std::optional<http::SocketAddress> ws_addr,
                std::shared_ptr<agent_async::OneShot<>> ws_loop_ended,
                std::optional<webhook::WebhookBinding> webhook = std::nullopt);
  RuntimeHandle(RuntimeHandle&&) noexcept = default;
  RuntimeHandle& operator=(RuntimeHandle&&) noexcept = default;
  RuntimeHandle(const RuntimeHandle&) = delete;
  RuntimeHandle& operator=(const RuntimeHandle&) = delete;
  ~RuntimeHandle();

  [[nodiscard]] const std::shared_ptr<const RuntimeServer>& server() const { return server_; }
  [[nodiscard]] const std::string& socket_path() const { return socket_path_; }
  // The address the WebSocket listener is bound to (with the port the system chose for port 0);
  // absent when no listener was started.
  [[nodiscard]] const std::optional<http::SocketAddress>& ws_addr() const { return ws_addr_; }
  // The address the webhook ingress is bound to; absent when it did not bind.
  [[nodiscard]] std::optional<http::SocketAddress> webhook_addr() const {
    if (!webhook_) return std::nullopt;
    return webhook_->local_address();
  }

  // In this order: sends the WebSocket listener its stop message (`signal_ws_shutdown`) and,
  // when a listener was started, waits until its accept loop has ended, its open connections
  // going on; stops the webhook ingress when it runs and waits for it (a sync webhook call in
  // progress holds it up to its time limit); shuts the schedule driver down (no schedule fires from then on; runs it started go
  // on); sends one stop message to the accept loop, waiting for room (a loop that
  // has already ended is ignored); waits until the loop has ended, so nothing is accepted and
  // the loop logs nothing once this returns; removes the socket file when the path still names
  // the socket this runtime bound; ends the runs in flight (`RuntimeServer::stop_runs`, at most
  // `kStopBound`) and then the connections and tasks of the server (`stop_tasks`, at most
  // `kStopBound`); releases the handle and with it this reference to the server. The handle is
  // moved into the task when it is called. Run it on the runtime's io_context.
  [[nodiscard]] agent_async::Task<void> shutdown() &&;

 private:
  [[nodiscard]] static agent_async::Task<void> run_shutdown(RuntimeHandle handle);

  agent_async::QueueSender<std::monostate> shutdown_tx_;
  std::shared_ptr<agent_async::OneShot<>> accept_loop_ended_;
  std::shared_ptr<const RuntimeServer> server_;
  std::string socket_path_;
  SocketFileId socket_file_;
  std::optional<http::SocketAddress> ws_addr_;
  std::shared_ptr<agent_async::OneShot<>> ws_loop_ended_;
  std::optional<webhook::WebhookBinding> webhook_;
};

}  // namespace agent_runtime::server
