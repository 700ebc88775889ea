// The overhead that the request method table adds to one request: finding the entry by name,
// the scope check against the principal table, and the handler reading one text parameter, over
// a handler that answers at once; and the refusal of an unknown name. Each call runs as a
// coroutine to completion on one io_context thread, so the figure includes that frame.

#include <array>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "agent_async/log_completion.hpp"
#include "agent_runtime/server/method_scopes.hpp"
#include "agent_runtime/server/method_table.hpp"
#include "agent_runtime/server/request_params.hpp"
#include "support/registration.hpp"

namespace method_table_bench {
namespace {

using agent_proto::Json;
using agent_runtime::server::MethodResult;
using agent_runtime::server::MethodRow;
using agent_runtime::server::MethodTable;
using agent_runtime::server::RuntimeServer;

agent_async::Task<MethodResult> answer_name(std::shared_ptr<const RuntimeServer> /*server*/, const Json& params,
                                            const agent_runtime::auth::Principal& /*caller*/,
                                            const std::string& /*handle*/) {
  const auto name = agent_runtime::server::RequestParams(params).text("name");
  co_return Json(name.has_value());
}

// A row for every method, so the lookup searches a full table.
MethodTable full_table() {
  std::array<MethodRow, agent_runtime::server::kMethodCount> rows{};
  for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = MethodRow{agent_runtime::server::kMethodScopes[i].name, answer_name};
  return MethodTable(rows);
}

agent_async::Task<void> dispatch_into(const MethodTable& table, const agent_runtime::server::PrincipalTable& principals,
                                      const agent_proto::RequestMsg& request, bool& answered) {
  const std::string handle = "conn-17";
  auto result = co_await agent_runtime::server::dispatch_request(table, principals, nullptr, handle, request);
  answered = result.has_value();
}

void run_requests(benchmark::State& state, const std::string& method, bool expect_answer) {
  const MethodTable table = full_table();
  agent_runtime::server::PrincipalTable principals;
  for (int i = 0; i < 100; ++i) {
    principals.insert_or_assign("conn-" + std::to_string(i),
                                agent_runtime::auth::Principal{"key", "org", agent_auth::scope::Scope::run});
  }
  const agent_proto::RequestMsg request{method, Json{{"name", "search"}, {"arguments", {{"q", "x"}}}}, std::nullopt};
  boost::asio::io_context io;
  for (auto _ : state) {
    bool answered = false;
    boost::asio::co_spawn(io, dispatch_into(table, principals, request, answered), agent_async::LogCompletion{"bench"});
    io.restart();
    io.run();
    if (answered != expect_answer) state.SkipWithError("unexpected outcome");
  }
}

void BM_DispatchServedMethod(benchmark::State& state) { run_requests(state, "conversation.get_transcript", true); }
QUELMO_BENCHMARK(BM_DispatchServedMethod);

void BM_DispatchUnknownMethod(benchmark::State& state) { run_requests(state, "conversation.get_transcripts", false); }
QUELMO_BENCHMARK(BM_DispatchUnknownMethod);

}  // namespace
}  // namespace method_table_bench
