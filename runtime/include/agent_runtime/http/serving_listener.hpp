#pragma once

// A bound `HttpServer` serving its routes on a task of its own, as a listener's binding holds it:
// the bound address, the stop and the wait for the serving task's end. Move-only. Dropping it
// without `shutdown` tells the server to stop and does not wait.

#include <memory>
#include <string>

#include "agent_async/one_shot.hpp"
#include "agent_async/task.hpp"
#include "agent_runtime/http/http_routes.hpp"
#include "agent_runtime/http/http_server.hpp"
#include "agent_runtime/http/socket_address.hpp"

namespace agent_runtime::http {

class ServingListener {
 public:
  // Spawns the task serving `routes` with `limits` on `server` on the awaiting coroutine's
  // executor and returns its listener. When serving ends with an error, `failure_message` is
  // logged at error level with the field `err`; a normal end logs nothing. Await it at once.
  [[nodiscard]] static agent_async::Task<ServingListener> start(HttpServer server, HttpRoutes routes, HttpLimits limits,
                                                                std::string failure_message);

  ServingListener(ServingListener&& other) noexcept;
  ServingListener& operator=(ServingListener&& other) noexcept;
  ServingListener(const ServingListener&) = delete;
  ServingListener& operator=(const ServingListener&) = delete;
  ~ServingListener();

  // The bound address, with the port the system chose when 0 was configured.
  [[nodiscard]] const SocketAddress& local_address() const { return local_; }

  // Tells the server to stop (it stops accepting, closes idle connections and lets requests in
  // progress finish) and completes when its task has ended; at once when it has ended already.
  // Leaves the listener empty. Await it at once, from a coroutine on the server's io_context.
  [[nodiscard]] agent_async::Task<void> shutdown();

 private:
  ServingListener(HttpServer server, std::shared_ptr<agent_async::OneShot<>> ended);
  // Tells the server to stop, if this listener still holds it.
  void release() noexcept;

  std::shared_ptr<HttpServer> server_;
  SocketAddress local_;
  // Fired when the serving task has ended.
  std::shared_ptr<agent_async::OneShot<>> ended_;
};

}  // namespace agent_runtime::http
