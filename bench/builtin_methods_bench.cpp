// The requests the runtime answers from its own state, through the server's method table:
// "runtime.status" with 100 extensions registered (each with 3 tools, 3 workers and a skills
// directory), the answer built as a JSON value and written as compact text as a client
// receives it.

#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "agent_async/blocking_pool.hpp"
#include "agent_async/log_completion.hpp"
#include "agent_proto/json/text_writer.hpp"
#include "agent_runtime/server/method_table.hpp"
#include "agent_runtime/server/runtime_server.hpp"
#include "support/registration.hpp"

namespace builtin_methods_bench {
namespace {

using agent_proto::Json;
using agent_runtime::server::RuntimeServer;

// An object schema with no properties. Every tool's parameters and every worker's input and output
// schema use it, so the size of the status answer grows with the number of declared entries rather
// than with their content.
Json object_schema() { return Json{{"type", "object"}, {"properties", Json::object()}}; }

// Declares three tools and three workers for one extension, named with the suffix
// "<extension>-<i>" so that no two names repeat across the 100 extensions. For example, extension
// 7 yields tool-7-0 to tool-7-2 and worker-7-0 to worker-7-2, and its skills directory is
// /srv/skills/7.
agent_proto::Capabilities capabilities_of(int extension) {
  agent_proto::Capabilities declared;
  for (int i = 0; i < 3; ++i) {
    const std::string suffix = std::to_string(extension) + "-" + std::to_string(i);
    agent_proto::ToolDeclaration tool;
    tool.name = "tool-" + suffix;
    tool.description = "a tool";
    tool.parameters = object_schema();
    declared.tools.push_back(std::move(tool));
    agent_proto::WorkerDeclaration worker;
    worker.name = "worker-" + suffix;
    worker.description = "a worker";
    worker.input_schema = object_schema();
    worker.output_schema = object_schema();
    worker.concurrency = 1;
    declared.workers.push_back(std::move(worker));
  }
  declared.skills_directory = "/srv/skills/" + std::to_string(extension);
  return declared;
}

// Sends the request through the server's method table as connection "conn-0" and stores the answer
// as compact JSON text in `text`. When there is no answer, `text` is left empty, and the timing
// loop treats that as failure.
agent_async::Task<void> status_into(std::shared_ptr<const RuntimeServer> server,
                                    const agent_proto::RequestMsg& request, std::string& text) {
  const std::string handle = "conn-0";
  auto answer = co_await agent_runtime::server::handle_request(std::move(server), handle, request);
  text = answer ? agent_proto::json::dump(*answer) : std::string();
}

void BM_RuntimeStatus100Extensions(benchmark::State& state) {
  agent_runtime::config::RuntimeConfig config;
  config.sandbox.backend = "unrestricted";
  // A server with an "unrestricted" sandbox, the provider registry with its default models, a
  // skill registry and a blocking pool built with 1.
  auto server = std::make_shared<RuntimeServer>(RuntimeServer::with_registries(
      std::move(config),
      std::make_shared<const agent_providers::registry::ProviderRegistry>(
          agent_providers::registry::ProviderRegistry::with_default_models()),
      std::make_shared<agent_skills::registry::SkillRegistry>(8), std::make_shared<agent_async::BlockingPool>(1)));
  // All 100 registrations go through this registry, taken from the server before any request is
  // sent.
  agent_runtime::registry::Registry registry = server->registry();
  for (int i = 0; i < 100; ++i) {
    // Connection handles run from "conn-0" to "conn-99" and extension ids from "ext-0" to
    // "ext-99", all version "1.0.0" with admin scope. "conn-0" is also the handle that status_into
    // sends from.
    auto registered = registry.register_with_handle("conn-" + std::to_string(i), "ext-" + std::to_string(i), "1.0.0",
                                                    capabilities_of(i), agent_proto::Permissions{}, std::nullopt,
                                                    agent_auth::scope::Scope::admin);
    // A refusal marks the benchmark as skipped. Google Benchmark then runs no iterations of the
    // timing loop, although the remaining registrations still run.
    if (!registered) state.SkipWithError("registration refused");
  }
  // Installs the principal on "conn-0", the connection the request arrives on, with read scope, so
  // the status request is answered under read scope.
  server->install_principal("conn-0", agent_runtime::auth::Principal{"key", "org", agent_auth::scope::Scope::read});
  const agent_proto::RequestMsg request{"runtime.status", Json::object(), std::nullopt};
  boost::asio::io_context io;
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text;
    // Each iteration spawns one request and drains the context. restart() is needed because the
    // previous run() left the context stopped, and a stopped context would return at once without
    // running the new coroutine.
    boost::asio::co_spawn(io, status_into(server, request, text), agent_async::LogCompletion{"bench"});
    io.restart();
    io.run();
    if (text.empty()) state.SkipWithError("no answer");
    // Only the size from the last iteration is kept; it is reported as answer_bytes.
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}
QUELMO_BENCHMARK(BM_RuntimeStatus100Extensions)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace builtin_methods_bench
