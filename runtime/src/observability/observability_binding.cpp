#include "agent_runtime/observability/observability_binding.hpp"

#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "agent_async/log_completion.hpp"
#include "agent_runtime/observability/observability_routes.hpp"
#include "agent_runtime/server/runtime_server.hpp"

namespace agent_runtime::observability {

namespace asio = boost::asio;

namespace {

// Fires the end signal when the serving task ends, however it ends.
struct EndSignal {
  std::shared_ptr<agent_async::OneShot<>> ended;
  ~EndSignal() { ended->fire(); }
};

agent_async::Task<void> serve(http::HttpServer server, http::HttpRoutes routes,
                              std::shared_ptr<agent_async::OneShot<>> ended) {
  const EndSignal signal{std::move(ended)};
  const std::error_code failure = co_await server.serve(std::move(routes));
  if (failure) spdlog::error("observability server exited with error err={}", failure.message());
}

}  // namespace

ObservabilityBinding::ObservabilityBinding(http::HttpServer server, std::shared_ptr<agent_async::OneShot<>> ended)
    : local_(server.local_address()),
      ended_(std::move(ended)) {
  server_ = std::make_shared<http::HttpServer>(std::move(server));
}

ObservabilityBinding::ObservabilityBinding(ObservabilityBinding&& other) noexcept
    : server_(std::move(other.server_)), local_(std::move(other.local_)), ended_(std::move(other.ended_)) {}

ObservabilityBinding& ObservabilityBinding::operator=(ObservabilityBinding&& other) noexcept {
  if (this != &other) {
    release();
    server_ = std::move(other.server_);
    local_ = std::move(other.local_);
    ended_ = std::move(other.ended_);
  }
  return *this;
}

ObservabilityBinding::~ObservabilityBinding() { release(); }

void ObservabilityBinding::release() noexcept {
  if (!server_) return;
  server_->request_stop();
  server_.reset();
}

agent_async::Task<void> ObservabilityBinding::shutdown() {
  const std::shared_ptr<agent_async::OneShot<>> ended = std::move(ended_);
  release();
  if (!ended) co_return;
  const auto outcome = co_await ended->wait();
  static_cast<void>(outcome);
}

agent_async::Task<std::expected<ObservabilityBinding, ObservabilityBindError>> bind_observability(
    config::ObservabilityConfig config, std::shared_ptr<const server::RuntimeServer> server) {
  const std::string text = config.bind_addr();
  auto address = http::parse_socket_address(text);
  if (!address) {
    ObservabilityBindError error;
    error.kind = ObservabilityBindError::Kind::invalid_address;
    error.message = fmt::format("invalid observability host:port '{}' (host='{}', port={}): {}", text, config.host,
                                config.port, address.error());
    co_return std::unexpected(std::move(error));
  }
  auto bound = co_await http::HttpServer::bind(std::move(*address));
  if (!bound) {
    ObservabilityBindError error;
    error.kind = ObservabilityBindError::Kind::io;
    error.message = bound.error().message();
    error.code = bound.error();
    co_return std::unexpected(std::move(error));
  }
  auto ended = std::make_shared<agent_async::OneShot<>>();
  const auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, serve(*bound, build_router(std::move(server)), ended),
                 agent_async::LogCompletion{"observability server"});
  ObservabilityBinding binding(std::move(*bound), std::move(ended));
  spdlog::info("observability server listening addr={}", binding.local_address().to_string());
  co_return binding;
}

}  // namespace agent_runtime::observability
