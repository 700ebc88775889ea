#include "start/cmd_start.hpp"

#include <sys/stat.h>

#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "agent_cli/shutdown/drain.hpp"
#include "agent_cli/shutdown/drain_window.hpp"
#include "agent_cli/shutdown/shutdown_signals.hpp"
#include "agent_crypto/secret.hpp"
#include "agent_log/dispatch.hpp"
#include "agent_runtime/config/runtime_config.hpp"
#include "agent_runtime/observability/observability_binding.hpp"
#include "agent_runtime/providers/build_provider_registry.hpp"
#include "agent_runtime/server/auto_resume_sweep.hpp"
#include "agent_runtime/server/runtime_handle.hpp"
#include "agent_runtime/server/runtime_server.hpp"
#include "lib/bootstrap_skills.hpp"
#include "lib/read_configuration.hpp"
#include "start/admin_key_seed.hpp"
#include "start/extension_launch.hpp"
#include "start/start_stores.hpp"

namespace quelmo {
namespace {

// The key webhook calls are signed with.
constexpr std::string_view kWebhookSecretVariable = "QUELMO_WEBHOOK_SECRET";

using agent_cli::CommandError;
using agent_runtime::config::RuntimeConfig;
using agent_runtime::observability::ObservabilityBinding;
using agent_runtime::server::RuntimeHandle;
using agent_runtime::server::RuntimeServer;
namespace shutdown = agent_cli::shutdown;

constexpr std::string_view kTarget = "quelmo";

// The configuration in effect: the file at `path` (or the defaults when its status cannot be
// read) under the environment, read on `blocking`.
agent_async::Task<std::expected<RuntimeConfig, CommandError>> read_configuration(
    std::filesystem::path path, std::shared_ptr<agent_async::BlockingPool> blocking) {
  struct ::stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    agent_log::info(kTarget,
                    "No framework.toml found; starting on built-in defaults plus QUELMO_* env-var overrides. Pass "
                    "--config <path> or write a framework.toml for production-grade fine-grained control.",
                    {{"config", path.string()}});
  }
  co_return co_await agent_cli::read_configuration(std::move(path), std::move(blocking));
}

// The command-line overrides, over the file and the environment.
void apply_overrides(RuntimeConfig& config, std::optional<std::string> socket, std::optional<std::uint16_t> ws_port) {
  if (socket) config.socket_path = std::move(*socket);
  if (ws_port) {
    config.websocket_port = *ws_port;
    config.websocket_enabled = true;
  }
}

// The server built from `config` with the configured skills and providers, every store in
// memory and `cpu` as its CPU pool (none: the blocking pool); or the skill scan's error. The
// providers' HTTP clients share one TLS context, loaded on the blocking pool, and parse large
// answers on the CPU pool.
agent_async::Task<std::expected<RuntimeServer, CommandError>> build_server(
    RuntimeConfig config, std::shared_ptr<agent_async::BlockingPool> blocking,
    std::shared_ptr<agent_async::BlockingPool> cpu) {
  auto skills = co_await agent_cli::bootstrap_skills_from_config(config, blocking);
  if (!skills) co_return std::unexpected(CommandError(skills.error().text()));
  agent_log::info(kTarget, "Skills loaded", {{"skills", (*skills)->skill_count()}});
  auto http = std::make_shared<const agent_providers::http::ClientContext>(blocking, cpu ? cpu : blocking);
  auto providers = std::make_shared<const agent_providers::registry::ProviderRegistry>(
      agent_runtime::providers::build_provider_registry(config, std::move(http)));
  RuntimeServer server = RuntimeServer::with_registries(std::move(config), std::move(providers),
                                                       std::move(*skills), std::move(blocking));
  if (cpu) server = std::move(server).with_cpu_pool(std::move(cpu));
  co_return server;
}

// The observability listener of the running server, or the reason it could not be opened.
agent_async::Task<std::expected<ObservabilityBinding, CommandError>> open_observability(
    agent_runtime::config::ObservabilityConfig config, std::shared_ptr<const RuntimeServer> server) {
  auto bound = co_await agent_runtime::observability::bind_observability(config, std::move(server));
  if (!bound) {
    const auto& error = bound.error();
    if (error.kind == agent_runtime::observability::ObservabilityBindError::Kind::invalid_address) {
      co_return std::unexpected(CommandError(error.message));
    }
    co_return std::unexpected(CommandError("bind observability: " + error.message));
  }
  agent_log::info(kTarget, "Observability listening on /health /readyz /metrics",
                  {{"addr", bound->local_address().to_string()}});
  co_return std::move(*bound);
}

// From the first signal to the stopped runtime: the drain, then the stop in order.
agent_async::Task<void> drain_and_stop(shutdown::ShutdownSignal signal, shutdown::ShutdownSignals& signals,
                                       RuntimeHandle handle, std::optional<ObservabilityBinding> observability,
                                       const EnvironmentLookup& environment) {
  const std::shared_ptr<const RuntimeServer> server = handle.server();
  agent_log::info(kTarget, "Shutdown signal received", {{"reason", shutdown::debug_name(signal)}});
  const shutdown::DrainWindow window =
      shutdown::resolve_drain_duration(server->config().timeouts.cli_shutdown_drain_ms, environment);
  if (window.is_zero()) {
    agent_log::info(kTarget, "Drain disabled (QUELMO_SHUTDOWN_DRAIN_SECS=0); shutting down immediately");
  } else {
    agent_log::info(kTarget, "Draining in-flight workflows", {{"drain_secs", window.seconds}});
    shutdown::ActiveCount count = [server] { return server->active_dags(); };
    const shutdown::DrainOutcome outcome =
        co_await shutdown::drain_until_idle_or_forced(std::move(count), signals.wait_for_force_shutdown(), window);
    switch (outcome) {
      case shutdown::DrainOutcome::Idle:
        agent_log::info(kTarget, "Drain complete (idle)");
        break;
      case shutdown::DrainOutcome::TimedOut:
        agent_log::info(kTarget, "Drain window elapsed; some work still in flight, proceeding to shutdown",
                        {{"active_dags", server->active_dags()}});
        break;
      case shutdown::DrainOutcome::Forced:
        agent_log::info(kTarget, "Second signal received; aborting drain and shutting down now");
        break;
    }
  }
  agent_log::info(kTarget, "Shutting down...");
  // The runs still in flight end before the extension processes they wait on are stopped: a
  // durable run then keeps the state a later start resumes it from, instead of failing on its
  // workers' exit.
  const std::size_t runs_left = co_await server->stop_runs(RuntimeHandle::kStopBound);
  static_cast<void>(runs_left);
  co_await server->process_manager().stop_all();
  if (observability) co_await observability->shutdown();
  co_await std::move(handle).shutdown();
}

}  // namespace

agent_async::Task<std::expected<void, CommandError>> cmd_start(std::filesystem::path config_path,
                                                               std::optional<std::string> socket,
                                                               std::optional<std::uint16_t> ws_port,
                                                               ProgramContext& context) {
  auto config = co_await read_configuration(std::move(config_path), context.blocking);
  if (!config) co_return std::unexpected(std::move(config).error());
  apply_overrides(*config, std::move(socket), ws_port);
  agent_log::info(kTarget, "Starting framework runtime",
                  {{"socket", config->socket_path}, {"providers", config->providers.size()}});

  const start::StoreSettings store_settings = start::StoreSettings::of(*config);
  const agent_runtime::config::ObservabilityConfig observability_config = config->observability;
  std::vector<agent_runtime::config::ExtensionEntry> extensions = config->extensions;
  auto built = co_await build_server(std::move(*config), context.blocking, context.cpu);
  if (!built) co_return std::unexpected(std::move(built).error());

  auto chosen = co_await start::choose_stores(std::move(*built), store_settings, context.environment, context.blocking);
  if (!chosen) co_return std::unexpected(std::move(chosen).error());
  if (chosen->database) {
    auto seeded = co_await start::seed_admin_api_key(context.environment, chosen->database->storage,
                                                     chosen->database->default_org_id, context.cpu);
    if (!seeded) co_return std::unexpected(std::move(seeded).error());
  }
  const std::string default_org = chosen->database ? chosen->database->default_org_id : std::string(start::kSingleTenantOrg);
  RuntimeServer server = std::move(chosen->server).with_default_org_id(default_org);
  // Webhook calls are signed when the secret is given; it is never logged nor shown.
  if (std::optional<std::string> secret = context.environment(std::string(kWebhookSecretVariable))) {
    server = std::move(server).with_webhook_secret(agent_crypto::secret::Secret::from_string(std::move(*secret)));
  }

  auto handle = co_await std::move(server).start();
  if (!handle) co_return std::unexpected(CommandError(handle.error().text()));
  std::optional<ObservabilityBinding> observability;
  if (!observability_config.enabled) {
    agent_log::info(kTarget, "Observability disabled (observability.enabled = false)");
  } else {
    auto opened = co_await open_observability(observability_config, handle->server());
    if (!opened) {
      co_await std::move(*handle).shutdown();
      co_return std::unexpected(std::move(opened).error());
    }
    observability.emplace(std::move(*opened));
  }
  co_await start::launch_extensions(handle->server()->process_manager(), std::move(extensions));
  // After the launch: the runs that the sweep resumes need the workers of these extensions.
  co_await agent_runtime::server::start_auto_resume_sweep(handle->server());

  // The signals are caught from here on, before readiness is announced, so a signal sent on
  // seeing "Runtime ready" always reaches the drain.
  shutdown::ShutdownSignals signals = co_await shutdown::ShutdownSignals::install();
  handle->server()->mark_ready();
  agent_log::info(kTarget, "Runtime ready");
  agent_log::info(kTarget, "Runtime started. Press Ctrl+C to stop (or send SIGTERM).");

  auto signal = co_await signals.wait_for_shutdown_signal();
  if (!signal) {
    co_await handle->server()->process_manager().stop_all();
    if (observability) co_await observability->shutdown();
    co_await std::move(*handle).shutdown();
    co_return std::unexpected(CommandError(signal.error().message()));
  }
  co_await drain_and_stop(*signal, signals, std::move(*handle), std::move(observability), context.environment);
  co_return std::expected<void, CommandError>();
}

}  // namespace quelmo
