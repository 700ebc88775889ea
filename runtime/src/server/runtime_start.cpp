// The server start: from a built server to a running runtime (runtime_server.hpp).

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "agent_async/bounded_queue.hpp"
#include "agent_async/one_shot.hpp"
#include "agent_log/dispatch.hpp"
#include "agent_runtime/llm/inline_provider_sweep.hpp"
#include "agent_runtime/process/supervision_task.hpp"
#include "agent_runtime/conversation/conversation_manager.hpp"
#include "agent_runtime/server/launched_tasks.hpp"
#include "agent_runtime/server/runtime_handle.hpp"
#include "agent_runtime/server/runtime_server.hpp"
#include "agent_runtime/server/socket_file.hpp"
#include "agent_runtime/server/start_steps.hpp"
#include "agent_runtime/server/unix_connection.hpp"
#include "agent_runtime/tls/plaintext_gate.hpp"
#include "agent_runtime/tls/server_config.hpp"
#include "agent_runtime/webhook/webhook_ingress.hpp"
#include "agent_storage/storage_contract/startup_gate.hpp"
#include "server/log_target.hpp"
#include "server/periodic_tasks.hpp"
#include "ws/ws_listener.hpp"

namespace agent_runtime::server {
namespace {

namespace asio = boost::asio;
using agent_proto::FrameworkError;
using Stream = asio::local::stream_protocol;

// The accept loop, firing `ended` once it is over: when it returns, throws, or is destroyed
// unfinished with its io_context.
agent_async::Task<void> accept_until_stopped(std::shared_ptr<const RuntimeServer> server, UnixAcceptor acceptor,
                                             agent_async::QueueReceiver<std::monostate> shutdown,
                                             std::shared_ptr<agent_async::OneShot<>> ended) {
  struct FireOnExit {
    std::shared_ptr<agent_async::OneShot<>> slot;
    ~FireOnExit() { slot->fire(); }
  } fire{std::move(ended)};
  co_await run_accept_loop(std::move(server), std::move(acceptor), std::move(shutdown));
}

// The Unix listener bound and listening at `path`, with the identity of its socket file; the
// bind error otherwise (a socket file made before listening failed is removed again).
std::expected<std::pair<UnixAcceptor, SocketFileId>, FrameworkError> bind_listener(const asio::any_io_executor& executor,
                                                                                   const std::string& path) {
  std::optional<Stream::endpoint> endpoint;
  try {
    endpoint.emplace(path);
  } catch (const boost::system::system_error& error) {
    return std::unexpected(socket_bind_failed(path, error.code().message()));
  }
  UnixAcceptor acceptor(executor);
  boost::system::error_code error;
  static_cast<void>(acceptor.open(endpoint->protocol(), error));
  if (!error) static_cast<void>(acceptor.bind(*endpoint, error));
  if (error) return std::unexpected(socket_bind_failed(path, error.message()));
  const std::optional<SocketFileId> bound = socket_file_id(path);
  if (!bound) return std::unexpected(socket_bind_failed(path, "the bound socket file is gone"));
  static_cast<void>(acceptor.listen(Stream::acceptor::max_listen_connections, error));
  if (error) {
    remove_bound_socket(path, *bound);
    return std::unexpected(socket_bind_failed(path, error.message()));
  }
  return std::pair{std::move(acceptor), *bound};
}

// The schedule driver's start, holding its handle while it runs.
agent_async::Task<void> start_schedules(schedule::ScheduleDriverHandle driver) { co_await driver.start(); }

// How often the audit log, the durable-run journal and the stored outbound events are pruned.
constexpr std::chrono::seconds kAuditPrunePeriod{60};
constexpr std::chrono::seconds kDurableRunsPrunePeriod{120};
constexpr std::chrono::hours kEventBusPrunePeriod{1};

// The WebSocket listener, when the configured port is not 0 or `websocket_enabled` is set: the
// TLS configuration (with [tls] enabled), the plaintext gate and the authentication gate, then the
// listener with its stop channel, whose sender the server keeps. None when no listener runs.
agent_async::Task<std::expected<std::optional<ws::WsListener>, FrameworkError>> start_websocket(
    std::shared_ptr<const RuntimeServer> server) {
  const config::RuntimeConfig& config = server->config();
  if (config.websocket_port == 0 && !config.websocket_enabled) co_return std::nullopt;
  const std::string host = config.websocket_host;
  std::shared_ptr<const tls::ServerConfig> tls_config;
  if (config.tls.enabled) {
    // The files are read on the blocking pool: a slow file system holds no I/O thread.
    std::optional<std::expected<std::shared_ptr<const tls::ServerConfig>, tls::ServerConfigError>> loaded;
    std::function<void()> load = [&] { loaded = tls::load_server_config(config.tls.cert_path, config.tls.key_path); };
    co_await server->blocking()->run(std::move(load));
    if (!*loaded) co_return std::unexpected(tls_config_failed(loaded->error()));
    tls_config = std::move(**loaded);
  }
  auto plain = tls::enforce_plaintext_gate(host, tls_config != nullptr, tls::plaintext_override_active_with());
  if (!plain) co_return std::unexpected(FrameworkError(agent_proto::FrameworkErrorCode::InternalError, plain.error()));
  auto authenticated = tls::enforce_auth_gate(host, config.auth.required);
  if (!authenticated) {
    co_return std::unexpected(FrameworkError(agent_proto::FrameworkErrorCode::InternalError, authenticated.error()));
  }
  auto channel = agent_async::make_bounded_queue<std::monostate>(1);
  if (!channel) co_return std::unexpected(FrameworkError(agent_proto::FrameworkErrorCode::InternalError, channel.error()));
  auto listener = co_await ws::start_ws_listener(host, config.websocket_port, std::move(tls_config), server,
                                                 std::move(channel->second));
  if (!listener) co_return std::unexpected(std::move(listener).error());
  server->store_ws_shutdown(std::move(channel->first));
  co_return std::optional<ws::WsListener>(std::move(*listener));
}

}  // namespace

agent_async::Task<std::expected<RuntimeHandle, FrameworkError>> RuntimeServer::start() && {
  return start_with(std::move(*this), nullptr);
}

agent_async::Task<std::expected<RuntimeHandle, FrameworkError>> RuntimeServer::start_with(RuntimeServer server,
                                                                                          StartStep listeners) {
  auto channel = agent_async::make_bounded_queue<std::monostate>(1);
  if (!channel) co_return std::unexpected(FrameworkError(agent_proto::FrameworkErrorCode::InternalError, channel.error()));
  agent_async::QueueSender<std::monostate> shutdown_tx = std::move(channel->first);
  agent_async::QueueReceiver<std::monostate> shutdown_rx = std::move(channel->second);

  const std::optional<std::string> gate_url = conformance_gate_url(
      server.config_.storage.startup_conformance_gate, std::getenv(std::string(kDatabaseUrlVariable).c_str()));
  if (gate_url) {
    agent_log::info(kServerLogTarget, "Running storage startup conformance gate against ephemeral schema");
    auto gate = co_await agent_storage::storage_contract::run_startup_gate(*gate_url, server.blocking_);
    if (!gate) co_return std::unexpected(conformance_gate_failed(gate.error()));
  }

  const std::string socket_path = server.config_.socket_path;
  auto cleared = clear_stale_socket(socket_path);
  if (!cleared) co_return std::unexpected(std::move(cleared).error());
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto listener = bind_listener(executor, socket_path);
  if (!listener) co_return std::unexpected(std::move(listener).error());
  UnixAcceptor acceptor = std::move(listener->first);
  const SocketFileId socket_file = listener->second;
  agent_log::info(kServerLogTarget, "Runtime server listening", {{"socket", socket_path}});

  const std::uint64_t heartbeat_interval_ms = server.config_.heartbeat_interval_ms;
  auto shared = std::make_shared<const RuntimeServer>(std::move(server));
  shared->mark_started();

  auto swept = co_await shared->hitl()->run_recovery_sweep();
  log_recovery_sweep(swept);

  LaunchedTasks tasks(shared->tasks(), executor);
  const schedule::ScheduleDriverHandle& schedules = shared->schedule_driver();
  schedules.attach_runtime(shared);
  tasks.spawn("schedule start", start_schedules(schedules), LaunchedTasks::Ending::by_cancellation);
  shared->outbound_bus()->attach_runtime(shared);
  tasks.spawn("inline-provider cache sweep", llm::run_inline_provider_sweep(shared),
              LaunchedTasks::Ending::by_cancellation);
  const config::ConversationConfig& conversations = shared->config().conversation;
  if (conversations.silent_for_evaluation == config::SilentForEvaluation::ticker) {
    agent_log::info(kServerLogTarget, "Conversation silence ticker started",
                    {{"interval_ms", std::max<std::uint64_t>(conversations.silent_for_check_interval_ms, 1)}});
    tasks.spawn("conversation silence ticker",
                conversation::ConversationManager::run_silent_for_ticker(shared->conversations(),
                                                                         conversations.silent_for_check_interval_ms),
                LaunchedTasks::Ending::by_cancellation);
  }
  auto accept_loop_ended = std::make_shared<agent_async::OneShot<>>();
  tasks.spawn("accept loop", accept_until_stopped(shared, std::move(acceptor), std::move(shutdown_rx), accept_loop_ended),
              LaunchedTasks::Ending::on_its_own);

  std::optional<FrameworkError> failure;
  std::optional<ws::WsListener> websocket;
  auto started_websocket = co_await start_websocket(shared);
  if (started_websocket) {
    websocket = std::move(*started_websocket);
  } else {
    failure = std::move(started_websocket).error();
  }
  if (!failure && listeners) {
    auto started = co_await listeners(shared);
    if (!started) failure = std::move(started).error();
  }
  if (failure) {
    schedules.shutdown();
    // Nothing is left running: the WebSocket listener and the accept loop are told to stop and
    // awaited, the other tasks are cancelled and awaited, and the socket file goes.
    if (websocket) {
      co_await shared->signal_ws_shutdown();
      const auto ws_ended = co_await websocket->ended->wait();
      static_cast<void>(ws_ended);
    }
    const bool sent = co_await shutdown_tx.send(std::monostate{});
    static_cast<void>(sent);
    co_await tasks.stop_all();
    remove_bound_socket(socket_path, socket_file);
    co_return std::unexpected(std::move(*failure));
  }

  // The background tasks hold the process manager, the telemetry bus or a weak reference to the
  // server, never the server itself: a stopped server is released.
  tasks.spawn("process supervision", process::run_supervision(shared->process_manager(), heartbeat_interval_ms),
              LaunchedTasks::Ending::by_cancellation);
  const config::RuntimeConfig& config = shared->config();
  tasks.spawn("audit-log pruner", run_audit_pruner(shared, config.audit.retention_days, kAuditPrunePeriod),
              LaunchedTasks::Ending::by_cancellation);
  tasks.spawn("durable runs pruner",
              run_durable_runs_pruner(shared, config.durability.enabled, config.durability.retention_days,
                                      kDurableRunsPrunePeriod),
              LaunchedTasks::Ending::by_cancellation);
  tasks.spawn("event bus pruner", run_event_bus_pruner(shared, kEventBusPrunePeriod),
              LaunchedTasks::Ending::by_cancellation);
  // The auto-resume sweep is the start command's to start, once it has launched the extensions
  // whose workers the resumed runs need (start_auto_resume_sweep).
  auto process_events = co_await shared->process_manager().take_event_receiver();
  if (process_events) {
    tasks.spawn("process event forwarder", forward_process_events(std::move(*process_events), shared->telemetry()),
                LaunchedTasks::Ending::by_cancellation);
  }

  std::optional<http::SocketAddress> ws_addr;
  std::shared_ptr<agent_async::OneShot<>> ws_loop_ended;
  if (websocket) {
    ws_addr = std::move(websocket->local);
    ws_loop_ended = std::move(websocket->ended);
  }
  // Last: the webhook ingress, which the runtime runs without when it does not bind.
  std::optional<webhook::WebhookBinding> webhook = co_await webhook::start_webhook_ingress(shared);
  co_return RuntimeHandle(std::move(shutdown_tx), std::move(accept_loop_ended), std::move(shared), socket_path,
                          socket_file, std::move(ws_addr), std::move(ws_loop_ended), std::move(webhook));
}

}  // namespace agent_runtime::server
