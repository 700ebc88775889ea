// Model calls through the runtime, with an in-process provider that answers at once, so that what
// is measured is the runtime's own work around the provider call:
// - in one coroutine loop on one io_context thread: the bare `ProviderRegistry::complete` (the
//   floor), the same call through `complete_llm` with no interceptor and no context provider (the
//   budget store in memory), and through the "llm.complete" row of the method table (the request
//   read and the answer written as JSON); and the same `complete_llm` while 100 other extensions
//   are registered, each with 20 workers with schemas and none with a hook or context provider
//   (its floor: BM_CompleteLlm of the same run);
// - over the runtime's Unix socket, a client (a blocking stand-in on the frame codec) calling
//   "llm.complete": with no interceptor, and with all four model hooks and one context provider
//   served by a stand-in extension (five round trips to it per call), beside a bare request round
//   trip ("provider.list_providers");
// - "llm.stream" over the socket: chunks per second delivered to the client for streams of 1000
//   text events.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>
#include <string>
#include <utility>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "agent_proto/encoding/codec.hpp"
#include "agent_proto/json/json.hpp"
#include "agent_proto/message/request_messages.hpp"
#include "agent_runtime/llm/completion_pipeline.hpp"
#include "agent_runtime/server/method_table.hpp"
#include "agent_runtime/server/runtime_server.hpp"
#include "support/crowded_registry.hpp"
#include "support/instant_provider.hpp"
#include "support/registration.hpp"
#include "support/server_for_tests.hpp"
#include "support/socket_runtime.hpp"
#include "support/stand_in_extension.hpp"

namespace llm_pipeline_bench {
namespace {

using agent_proto::Json;
using agent_runtime::server::RuntimeServer;
using agent_runtime::test_support::InstantProvider;
using agent_runtime::test_support::ScriptedReply;
using agent_runtime::test_support::ScriptedStandIn;
using agent_runtime::test_support::ServerBuilder;
using agent_runtime::test_support::SocketRuntime;
using agent_runtime::test_support::StandInExtension;

constexpr std::string_view kModel = "instant-model";
constexpr std::size_t kStreamEvents = 1000;

std::shared_ptr<InstantProvider> instant_provider() {
  agent_proto::CompletionResponse answer;
  answer.content.emplace_back(agent_proto::ContentBlock::Text{"The answer is short."});
  answer.model = std::string(kModel);
  answer.usage = agent_proto::UsageStats{120, 8, 0, 0, 0.0};
  std::vector<agent_proto::StreamEvent> events;
  for (std::size_t i = 0; i < kStreamEvents; ++i) events.emplace_back(agent_proto::StreamEvent::TextDelta{"word "});
  auto provider = std::make_shared<InstantProvider>("instant", std::move(answer), std::move(events));
  provider->stop_keeping();
  return provider;
}

std::shared_ptr<const agent_providers::registry::ProviderRegistry> registry_with(
    const std::shared_ptr<InstantProvider>& provider) {
  auto registry = agent_providers::registry::ProviderRegistry::with_default_models();
  registry.register_provider("instant", provider);
  if (!registry.register_model(agent_runtime::test_support::priced_model(std::string(kModel), "instant", 0.5, 1.5))) {
    std::abort();
  }
  return std::make_shared<const agent_providers::registry::ProviderRegistry>(std::move(registry));
}

// A system prompt and one user message of about 300 bytes, the size of a short request.
agent_proto::Context small_context() {
  agent_proto::Context context;
  context.system = "You are a careful assistant. Answer in one sentence.";
  context.messages.push_back(agent_proto::ContextMessage{
      agent_proto::Role::user,
      {agent_proto::ContentBlock(agent_proto::ContentBlock::Text{
          "Summarise the following note for the weekly report: the migration of the billing database finished on "
          "Tuesday, two days ahead of plan; the old replicas stay read-only until the end of the month."})}});
  return context;
}

enum class Road { bare_registry, pipeline, method_table };

// Runs one call per benchmark iteration inside a single coroutine, so no task is spawned per call.
agent_async::Task<void> call_loop(benchmark::State& state, std::shared_ptr<const RuntimeServer> server, Road road) {
  const agent_proto::Context context = small_context();
  agent_proto::RequestMsg request;
  request.method = "llm.complete";
  request.params = Json::object();
  request.params["model"] = std::string(kModel);
  request.params["context"] = agent_proto::encoding::to_json(context);
  const std::string handle = "bench";
  const agent_providers::CompletionOptions options;
  const agent_runtime::budget_store::BudgetScope scope;
  for (auto _ : state) {
    bool ok = false;
    if (road == Road::bare_registry) {
      auto answer = co_await server->providers()->complete(std::string(kModel), context, options);
      ok = answer.has_value();
      benchmark::DoNotOptimize(answer);
    } else if (road == Road::pipeline) {
      auto answer = co_await agent_runtime::llm::complete_llm(server, std::string(kModel), context, options, scope,
                                                              agent_log::SpanContext());
      ok = answer.has_value();
      benchmark::DoNotOptimize(answer);
    } else {
      auto answer = co_await agent_runtime::server::handle_request(server, handle, request);
      ok = answer.has_value();
      benchmark::DoNotOptimize(answer);
    }
    if (!ok) {
      state.SkipWithError("a call failed");
      co_return;
    }
  }
}

void run_in_process(benchmark::State& state, Road road, bool crowded = false) {
  ServerBuilder builder;
  auto server = std::make_shared<const RuntimeServer>(builder.build_over(
      ServerBuilder::base_config(), registry_with(instant_provider()),
      std::make_shared<agent_skills::registry::SkillRegistry>(8)));
  if (crowded && !quelmo_bench::crowd(*server)) return state.SkipWithError("the other extensions were not registered");
  server->install_principal("bench", agent_runtime::auth::Principal{"key", "org", agent_auth::scope::Scope::run});
  boost::asio::io_context io;
  boost::asio::co_spawn(io, call_loop(state, server, road), [](const std::exception_ptr& failure) {
    if (failure) std::rethrow_exception(failure);
  });
  io.run();
  state.SetItemsProcessed(state.iterations());
}

void BM_BareRegistryComplete(benchmark::State& state) { run_in_process(state, Road::bare_registry); }
void BM_CompleteLlm(benchmark::State& state) { run_in_process(state, Road::pipeline); }
void BM_CompleteLlmThroughMethodTable(benchmark::State& state) { run_in_process(state, Road::method_table); }
void BM_CompleteLlmAmongExtensions(benchmark::State& state) { run_in_process(state, Road::pipeline, true); }

QUELMO_BENCHMARK(BM_BareRegistryComplete);
QUELMO_BENCHMARK(BM_CompleteLlm);
QUELMO_BENCHMARK(BM_CompleteLlmThroughMethodTable);
QUELMO_BENCHMARK(BM_CompleteLlmAmongExtensions);

// ---- Over the socket

Json interceptor(std::string_view hook) {
  Json declaration = Json::object();
  declaration["hook"] = std::string(hook);
  declaration["mode"] = "modify";
  declaration["priority"] = 1;
  return declaration;
}

// Interceptors change nothing; the context provider adds one system text, so the mutation hook
// runs too.
ScriptedReply answer_hooks(const agent_proto::RequestMsg& request) {
  if (request.method == "context_provider.invoke") {
    Json gathered = Json::object();
    gathered["system"] = "Reply in English.";
    return ScriptedReply::result(std::move(gathered));
  }
  return ScriptedReply::result(Json::object());
}

struct SocketRig {
  explicit SocketRig(bool hooks) : runtime(build(hooks)), client(runtime.socket_path()) {
    if (hooks) {
      Json capabilities = Json::object();
      capabilities["interceptors"] =
          Json::array({interceptor("on_context_mutation"), interceptor("on_compaction"), interceptor("before_model_call"),
                       interceptor("after_model_call")});
      Json provider = Json::object();
      provider["name"] = "notes";
      capabilities["context_providers"] = Json::array({std::move(provider)});
      extension.emplace(runtime.socket_path(), "hooks", capabilities, answer_hooks);
      extension->stop_recording();
    }
    registered = client.register_client("client");
  }

  static RuntimeServer build(bool hooks) {
    agent_runtime::config::RuntimeConfig config = ServerBuilder::base_config();
    // Every call reaches the compaction hook.
    if (hooks) config.compaction.auto_trigger_threshold_tokens = 1;
    return builder().build_over(std::move(config), registry_with(instant_provider()),
                                std::make_shared<agent_skills::registry::SkillRegistry>(8));
  }
  static ServerBuilder& builder() {
    static ServerBuilder shared;
    return shared;
  }

  SocketRuntime runtime;
  StandInExtension client;
  std::optional<ScriptedStandIn> extension;
  bool registered = false;
};

Json complete_params() {
  Json params = Json::object();
  params["model"] = std::string(kModel);
  params["context"] = agent_proto::encoding::to_json(small_context());
  return params;
}

void call_over_socket(benchmark::State& state, bool hooks, std::string_view method, const Json& params) {
  SocketRig rig(hooks);
  if (!rig.registered) {
    state.SkipWithError("the client was not registered");
    return;
  }
  for (auto _ : state) {
    const auto response = rig.client.call(method, params);
    if (!response || response->error) {
      state.SkipWithError("the request failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_BareRoundTrip(benchmark::State& state) {
  call_over_socket(state, false, "provider.list_providers", Json::object());
}
void BM_LlmCompleteOverSocket(benchmark::State& state) {
  call_over_socket(state, false, "llm.complete", complete_params());
}
void BM_LlmCompleteWithFourHooksAndOneProvider(benchmark::State& state) {
  call_over_socket(state, true, "llm.complete", complete_params());
}

QUELMO_BENCHMARK(BM_BareRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);
QUELMO_BENCHMARK(BM_LlmCompleteOverSocket)->UseRealTime()->Unit(benchmark::kMicrosecond);
QUELMO_BENCHMARK(BM_LlmCompleteWithFourHooksAndOneProvider)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_LlmStreamChunks(benchmark::State& state) {
  SocketRig rig(false);
  if (!rig.registered) {
    state.SkipWithError("the client was not registered");
    return;
  }
  Json params = complete_params();
  params["subscription_id"] = "bench";
  std::size_t chunks = 0;
  for (auto _ : state) {
    rig.client.request("llm.stream", params);
    bool closed = false;
    while (!closed) {
      auto envelope = rig.client.receive();
      if (!envelope) {
        state.SkipWithError("the stream broke off");
        return;
      }
      if (envelope->type == "stream_chunk") ++chunks;
      closed = envelope->type == "stream_close";
    }
  }
  state.counters["chunks_per_s"] = benchmark::Counter(static_cast<double>(chunks), benchmark::Counter::kIsRate);
}

QUELMO_BENCHMARK(BM_LlmStreamChunks)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace llm_pipeline_bench
