#pragma once

// The server core on a Unix socket for tests: a runtime server listening on a socket in a
// private temporary directory, its accept loop spawned directly on an io_context that threads
// of its own run, one unless asked for more as the runtime has (the start sequence is not
// involved). Stand-in extensions connect to `socket_path()` from the test's thread. Going away
// sends the shutdown signal, stops the io_context (ending every connection it still serves),
// joins its threads, waits for the blocking work its tasks handed to the server's pool and
// removes the directory.
//
// The io_context and its threads are ServedRuntime's, which the WebSocket twin shares
// (ws_runtime.hpp).

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_future.hpp>

#include "agent_async/bounded_queue.hpp"
#include "agent_runtime/server/runtime_server.hpp"
#include "agent_runtime/server/unix_connection.hpp"
#include "support/run_task.hpp"

namespace agent_runtime::test_support {

// What a runtime served to tests owns, whatever its listener: the shared server and an
// io_context that threads of its own run (one unless asked for more). Going away stops the
// io_context (ending every connection it still serves), joins the threads and waits for the
// blocking work its tasks handed to the server's pool, before the io_context goes. A listener is
// spawned on `io()` by the derived class, with everything it needs moved into its task.
class ServedRuntime {
 public:
  ServedRuntime(const ServedRuntime&) = delete;
  ServedRuntime& operator=(const ServedRuntime&) = delete;

  const server::RuntimeServer& server() const { return *server_; }
  // The shared handle of the server, for the tasks that take one and for a test that looks at it
  // after the runtime has stopped.
  const std::shared_ptr<const server::RuntimeServer>& shared_server() const { return server_; }

  // Runs `task` on the runtime's io_context and returns its result; none when it has not ended
  // within kBound (the test then fails on the missing value rather than hanging).
  template <class T>
  std::optional<T> run(agent_async::Task<T> task) {
    auto future = start(std::move(task));
    return wait(future);
  }

  // Starts `task` on the runtime's io_context; `wait` takes its result.
  template <class T>
  std::future<T> start(agent_async::Task<T> task) {
    return boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future);
  }

  // The result of a task begun with `start`; none when it has not ended within kBound.
  template <class T>
  static std::optional<T> wait(std::future<T>& future) {
    if (future.wait_for(kBound) != std::future_status::ready) return std::nullopt;
    return future.get();
  }

  static constexpr std::chrono::seconds kBound{60};

 protected:
  // The io_context is made with the number of threads that run it as its concurrency hint, as
  // the program's own is: with one thread, tasks run on it without strands of their own.
  ServedRuntime(server::RuntimeServer server, std::size_t threads)
      : io_(static_cast<int>(std::max<std::size_t>(threads, 1))),
        server_(std::make_shared<const server::RuntimeServer>(std::move(server))) {
    for (std::size_t i = 0; i < std::max<std::size_t>(threads, 1); ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~ServedRuntime() { stop(); }

  // Stops the io_context, joins its threads, then waits for every callable its tasks handed to
  // the server's blocking and CPU pools: each one posts its completion to the io_context, which must
  // still exist then. Once the threads have ended no task of this io_context can hand over
  // more. The pool is drained, not joined: the builder that made it may build the next runtime
  // of the same test over it (a restart over one database), and a test may keep the server.
  // Later calls only wait for the pool again.
  void stop() {
    work_.reset();
    io_.stop();
    for (auto& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
    if (const auto& pool = server_->blocking()) drain(*pool);
    if (const auto& pool = server_->cpu(); pool && pool != server_->blocking()) drain(*pool);
  }

  boost::asio::io_context& io() { return io_; }

 private:
  // Declared first, so destroyed last: the server's store answers the writes still queued when it
  // closes, posting to the io_context of each writer.
  boost::asio::io_context io_;
  std::shared_ptr<const server::RuntimeServer> server_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ = boost::asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
};

class SocketRuntime : public ServedRuntime {
 public:
  explicit SocketRuntime(server::RuntimeServer server, std::size_t threads = 1)
      : ServedRuntime(std::move(server), threads), directory_(make_directory()) {
    socket_path_ = directory_ / "quelmo.sock";
    auto channel = agent_async::make_bounded_queue<std::monostate>(1);
    shutdown_.emplace(std::move(channel->first));
    server::UnixAcceptor acceptor(io(), boost::asio::local::stream_protocol::endpoint(socket_path_.string()));
    boost::asio::co_spawn(io(), server::run_accept_loop(shared_server(), std::move(acceptor), std::move(channel->second)),
                          boost::asio::detached);
  }
  ~SocketRuntime() {
    shutdown_.reset();
    stop();
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
  }

  const std::filesystem::path& socket_path() const { return socket_path_; }

  // Sends the accept loop its shutdown signal; connections already accepted go on.
  void stop_accepting() { shutdown_.reset(); }

 private:
  static std::filesystem::path make_directory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quelmo-socket-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("no temporary directory");
    return pattern;
  }

  std::filesystem::path directory_;
  std::filesystem::path socket_path_;
  std::optional<agent_async::QueueSender<std::monostate>> shutdown_;
};

}  // namespace agent_runtime::test_support
