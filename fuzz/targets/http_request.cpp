// The HTTP request reader of the observability listener: the listener serves its three routes
// for a runtime server on a loopback port, with the limits it has in the program, and each input
// arrives on a fresh connection in pieces of random sizes, after which the client stops sending.
// Whatever the bytes, the listener answers with a status line (or closes without one) and ends
// the connection within a few seconds; every status is one the reader or the routes give.

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "agent_async/blocking_pool.hpp"
#include "agent_providers/registry/provider_registry.hpp"
#include "agent_runtime/http/http_server.hpp"
#include "agent_runtime/observability/observability_routes.hpp"
#include "agent_runtime/server/runtime_server.hpp"
#include "agent_skills/registry/skill_registry.hpp"
#include "support/fuzz_input.hpp"

namespace {

namespace asio = boost::asio;
using namespace agent_runtime;
using quelmo_fuzz::check;

// What each connection may answer: the routes' 200 and 503, the table's 404 and 405, and the
// reader's refusals.
const std::set<std::string_view> kStatuses = {"200", "400", "404", "405", "413", "431", "503", "505"};

using Bound = std::expected<http::HttpServer, std::error_code>;

agent_async::Task<void> bind_listener(http::SocketAddress address, std::promise<Bound>* out) {
  Bound bound = co_await http::HttpServer::bind(address);
  out->set_value(std::move(bound));
}

// The listener and what it serves, alive for the whole run.
class Listener {
 public:
  Listener() {
    auto config = config::RuntimeConfig{};
    config.sandbox.backend = "unrestricted";
    server_ = std::make_shared<server::RuntimeServer>(server::RuntimeServer::with_registries(
        std::move(config),
        std::make_shared<const agent_providers::registry::ProviderRegistry>(
            agent_providers::registry::ProviderRegistry::with_default_models()),
        std::make_shared<agent_skills::registry::SkillRegistry>(8), std::make_shared<agent_async::BlockingPool>(1)));
    server_->mark_started();
    http::SocketAddress address;
    address.ip = "127.0.0.1";
    address.port = 0;
    std::promise<Bound> bound;
    auto future = bound.get_future();
    asio::co_spawn(io_, bind_listener(address, &bound), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
    auto listener = future.get();
    check(listener.has_value(), "the listener binds a loopback port");
    http_.emplace(std::move(*listener));
    port_ = http_->local_address().port;
    asio::co_spawn(io_, http_->serve(observability::build_router(server_)), asio::detached);
  }

  std::uint16_t port() const { return port_; }

  // Stops serving and the listener's thread; the objects stay until the process ends.
  void stop() {
    http_->request_stop();
    work_.reset();
    io_.stop();
    thread_.join();
  }

 private:
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{io_.get_executor()};
  std::shared_ptr<server::RuntimeServer> server_;
  std::optional<http::HttpServer> http_;
  std::thread thread_;
  std::uint16_t port_ = 0;
};

Listener* listener = nullptr;

// Sends `bytes` in pieces, stops sending, and returns everything the listener sent until it closed
// the connection; nothing when it did not close within the wait.
std::optional<std::string> exchange(std::string_view bytes) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  check(fd >= 0, "a client socket opens");
  timeval wait{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(listener->port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  check(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0, "the client connects");
  quelmo_fuzz::ChunkSizes sizes(bytes, 1024);
  while (!bytes.empty()) {
    const auto n = ::send(fd, bytes.data(), std::min(bytes.size(), sizes.next()), MSG_NOSIGNAL);
    if (n <= 0) break;  // the listener refused the request and closed
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  ::shutdown(fd, SHUT_WR);
  std::string answer;
  char buffer[4096];
  std::optional<std::string> result;
  for (;;) {
    const auto n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) {
      answer.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0 || errno == ECONNRESET) result = std::move(answer);
    break;
  }
  ::close(fd);
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  listener = new Listener();
  std::atexit([] { listener->stop(); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto answer = exchange(quelmo_fuzz::as_text(data, size));
  check(answer.has_value(), "the listener ends the connection once the client stops sending");
  if (answer->empty()) return 0;
  check((answer->starts_with("HTTP/1.1 ") || answer->starts_with("HTTP/1.0 ")) && answer->size() >= 12,
        "the answer starts with a status line", *answer);
  check(kStatuses.contains(std::string_view(*answer).substr(9, 3)), "the status is one the listener gives", *answer);
  return 0;
}
