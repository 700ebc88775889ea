// Speed of chat sessions leaving and entering memory. A session of 1000 message nodes (each a
// text block, half of them with a model name and usage) is written and read in each of its JSON
// forms: indented text (session files), compact text (the database) and a JSON value (message
// payloads); throughput is counted in bytes of the compact text. The file store is measured on
// a real directory under the system's temporary directory: a save with its two syncs, a load,
// and a listing of 1000 session files, each called through the store's coroutine interface.
// The database store saves and loads the same session on a SQLite file there. The session
// manager's choice of the store in effect is timed with 1, 100 and 1000 registered extensions.
// A session of 10 000 nodes is saved and loaded through the file store alone and through the
// operations of the "session.save" and "session.load" requests.

#include <stdlib.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "agent_async/blocking_pool.hpp"
#include "agent_auth/scope.hpp"
#include "agent_proto/json/text_reader.hpp"
#include "agent_proto/json/text_writer.hpp"
#include "agent_runtime/registry/registry.hpp"
#include "agent_runtime/router/router.hpp"
#include "agent_runtime/server/runtime_server.hpp"
#include "agent_runtime/sessions/db_session_storage.hpp"
#include "agent_runtime/sessions/session_manager.hpp"
#include "agent_runtime/sessions/session_requests.hpp"
#include "agent_sessions/model/session_json.hpp"
#include "agent_sessions/storage/file_session_storage.hpp"
#include "agent_storage/open.hpp"
#include "heap_kept.hpp"
#include "support/registration.hpp"

namespace sessions_bench {
namespace {

namespace asio = boost::asio;
using agent_sessions::model::MessageNode;
using agent_sessions::model::Session;
using agent_sessions::storage::FileSessionStorage;

// A written session is a few hundred KiB of text: freed memory stays in the heap
// (heap_kept.hpp), or page faults of the growing output, not the writer, would dominate.
[[maybe_unused]] const bool kHeapKept =
    quelmo_bench::own_source(__FILE__) && quelmo_bench::keep_freed_memory_in_heap();

Session make_session(std::string id, std::size_t nodes) {
  Session session;
  session.id = std::move(id);
  session.created_at = agent_proto::time::Timestamp{std::chrono::seconds(1735787045)};
  session.updated_at = session.created_at + std::chrono::milliseconds(120);
  for (std::size_t i = 0; i < nodes; ++i) {
    MessageNode node;
    node.id = "node-" + std::to_string(i);
    if (i > 0) node.parent_id = "node-" + std::to_string(i - 1);
    node.role = i % 2 == 0 ? agent_proto::Role::user : agent_proto::Role::assistant;
    node.content.push_back(agent_proto::ContentBlock::Text{
        "Message " + std::to_string(i) + ": a sentence or two of chat text, as a user or a model writes it."});
    node.metadata.timestamp = session.created_at + std::chrono::microseconds(1500 * i);
    if (i % 2 == 1) {
      node.metadata.model = "claude-sonnet";
      node.metadata.usage = agent_proto::UsageStats{1200 + i, 300, 0, 0, 0.0042};
    }
    session.nodes.emplace(node.id, std::move(node));
  }
  session.root_id = "node-0";
  session.active_branch = "node-" + std::to_string(nodes - 1);
  session.checkpoints.emplace("start", "node-0");
  return session;
}

const Session& big_session() {
  static const Session session = make_session("bench", 1000);
  return session;
}

void count_bytes(benchmark::State& state) {
  const auto bytes = agent_sessions::model::write_session_compact(big_session()).size();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["doc_bytes"] = static_cast<double>(bytes);
}

void BM_WriteIndentedText(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(agent_sessions::model::write_session_indented(big_session()));
  count_bytes(state);
}
QUELMO_BENCHMARK(BM_WriteIndentedText);

void BM_WriteCompactText(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(agent_sessions::model::write_session_compact(big_session()));
  count_bytes(state);
}
QUELMO_BENCHMARK(BM_WriteCompactText);

void BM_WriteJsonValue(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(agent_sessions::model::session_to_json(big_session()));
  count_bytes(state);
}
QUELMO_BENCHMARK(BM_WriteJsonValue);

void BM_ReadIndentedText(benchmark::State& state) {
  const std::string text = agent_sessions::model::write_session_indented(big_session());
  for (auto _ : state) {
    auto session = agent_sessions::model::read_session_text(text);
    if (!session) state.SkipWithError(session.error().text().c_str());
    benchmark::DoNotOptimize(session);
  }
  count_bytes(state);
}
QUELMO_BENCHMARK(BM_ReadIndentedText);

void BM_ReadCompactText(benchmark::State& state) {
  const std::string text = agent_sessions::model::write_session_compact(big_session());
  for (auto _ : state) {
    auto session = agent_sessions::model::read_session_text(text);
    if (!session) state.SkipWithError(session.error().text().c_str());
    benchmark::DoNotOptimize(session);
  }
  count_bytes(state);
}
QUELMO_BENCHMARK(BM_ReadCompactText);

void BM_ReadJsonValue(benchmark::State& state) {
  const agent_proto::Json value = agent_sessions::model::session_to_json(big_session());
  for (auto _ : state) {
    auto session = agent_sessions::model::read_session_value(value);
    if (!session) state.SkipWithError(session.error().text().c_str());
    benchmark::DoNotOptimize(session);
  }
  count_bytes(state);
}
QUELMO_BENCHMARK(BM_ReadJsonValue);

// A directory of its own under the temporary directory, removed afterwards.
class BenchDir {
 public:
  BenchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quelmo-sessions-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  BenchDir(const BenchDir&) = delete;
  BenchDir& operator=(const BenchDir&) = delete;
  ~BenchDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

template <class T>
asio::awaitable<bool> succeeded(asio::awaitable<T> call) {
  auto result = co_await std::move(call);
  co_return result.has_value();
}

// Runs one store call to its end on `io`; false when it failed.
template <class T>
bool complete(asio::io_context& io, asio::awaitable<T> call) {
  bool ok = false;
  asio::co_spawn(io, succeeded(std::move(call)), [&](std::exception_ptr e, bool done) { ok = !e && done; });
  io.restart();
  io.run();
  return ok;
}

// A file store over a directory of its own, and the context its calls run on.
struct StoreBench {
  BenchDir dir;
  FileSessionStorage store{dir.path(), std::make_shared<agent_async::BlockingPool>(2)};
  asio::io_context io;
};

void BM_FileStoreSave(benchmark::State& state) {
  StoreBench bench;
  const Session session = make_session("save", static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    if (!complete(bench.io, bench.store.save(session))) state.SkipWithError("save failed");
  }
}
QUELMO_BENCHMARK(BM_FileStoreSave)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_FileStoreLoad(benchmark::State& state) {
  StoreBench bench;
  if (!complete(bench.io, bench.store.save(make_session("load", static_cast<std::size_t>(state.range(0)))))) {
    state.SkipWithError("setup save failed");
  }
  for (auto _ : state) {
    if (!complete(bench.io, bench.store.load("load"))) state.SkipWithError("load failed");
  }
}
QUELMO_BENCHMARK(BM_FileStoreLoad)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond)->UseRealTime();

// 1000 session files of 10 nodes each.
void BM_FileStoreList1000(benchmark::State& state) {
  StoreBench bench;
  for (int i = 0; i < 1000; ++i) {
    if (!complete(bench.io, bench.store.save(make_session("session-" + std::to_string(i), 10)))) {
      state.SkipWithError("setup save failed");
      break;
    }
  }
  for (auto _ : state) {
    if (!complete(bench.io, bench.store.list())) state.SkipWithError("list failed");
  }
}
QUELMO_BENCHMARK(BM_FileStoreList1000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The value of one call run to its end on `io`; none when it threw.
template <class T>
std::optional<T> outcome(asio::io_context& io, asio::awaitable<T> call) {
  std::optional<T> out;
  asio::co_spawn(io, std::move(call), [&](std::exception_ptr e, T value) {
    if (!e) out.emplace(std::move(value));
  });
  io.restart();
  io.run();
  return out;
}

// A database store of the default organisation on a migrated SQLite file of its own.
struct DbStoreBench {
  BenchDir dir;
  asio::io_context io;
  std::unique_ptr<agent_runtime::sessions::DbSessionStorage> store;

  // False when the database cannot be opened.
  bool open() {
    auto opened = outcome(io, agent_storage::open("sqlite:" + (dir.path() / "sessions.db").string(),
                                                  std::make_shared<agent_async::BlockingPool>(2)));
    if (!opened || !opened->has_value()) return false;
    std::shared_ptr<agent_storage::Storage> storage = std::move(**opened);
    if (!complete(io, storage->migrate())) return false;
    auto org = outcome(io, storage->default_org_id());
    if (!org || !org->has_value()) return false;
    store = std::make_unique<agent_runtime::sessions::DbSessionStorage>(std::move(storage), **org);
    return true;
  }
};

void BM_DbStoreSave1000Nodes(benchmark::State& state) {
  DbStoreBench bench;
  if (!bench.open()) {
    state.SkipWithError("the database cannot be opened");
    return;
  }
  for (auto _ : state) {
    if (!complete(bench.io, bench.store->save(big_session()))) state.SkipWithError("save failed");
  }
}
QUELMO_BENCHMARK(BM_DbStoreSave1000Nodes)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_DbStoreLoad1000Nodes(benchmark::State& state) {
  DbStoreBench bench;
  if (!bench.open() || !complete(bench.io, bench.store->save(big_session()))) {
    state.SkipWithError("setup failed");
    return;
  }
  for (auto _ : state) {
    if (!complete(bench.io, bench.store->load(big_session().id))) state.SkipWithError("load failed");
  }
}
QUELMO_BENCHMARK(BM_DbStoreLoad1000Nodes)->Unit(benchmark::kMicrosecond)->UseRealTime();

// `range(0)` registered extensions, each with a tool, of which the last registered declares
// session storage: every call copies and walks them all and makes a remote store.
void BM_ManagerActive(benchmark::State& state) {
  const auto manager = agent_runtime::sessions::SessionManager::create(
      std::filesystem::temp_directory_path() / "quelmo-sessions-bench-unused",
      std::make_shared<agent_async::BlockingPool>(1));
  agent_runtime::registry::Registry registry;
  const auto router = agent_runtime::router::Router::with_default_timeout(registry, 30000);
  const auto count = static_cast<int>(state.range(0));
  for (int i = 0; i < count; ++i) {
    agent_proto::Capabilities capabilities;
    agent_proto::ToolDeclaration tool;
    tool.name = "tool-" + std::to_string(i);
    capabilities.tools.push_back(std::move(tool));
    capabilities.session_storage = i == count - 1;
    auto registered = registry.register_with_handle("handle-" + std::to_string(i), "extension-" + std::to_string(i),
                                                    "1.0.0", std::move(capabilities), agent_proto::Permissions{},
                                                    std::nullopt, agent_auth::scope::Scope::admin);
    if (!registered) {
      state.SkipWithError("registration failed");
      return;
    }
  }
  for (auto _ : state) benchmark::DoNotOptimize(manager.active(registry, router, "org"));
}
QUELMO_BENCHMARK(BM_ManagerActive)->Arg(1)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

// A runtime server whose session store is the file store over a directory of its own, for the
// session requests' own operations: the store in effect chosen for the call, the session's lock,
// the version check and the "saved" or "loaded" event around the store call.
struct RequestBench {
  BenchDir dir;
  std::shared_ptr<const agent_runtime::server::RuntimeServer> server;
  asio::io_context io;

  RequestBench() {
    agent_runtime::config::RuntimeConfig config;
    config.sandbox.backend = "unrestricted";
    config.session.directory = (dir.path() / "sessions").string();
    server = std::make_shared<const agent_runtime::server::RuntimeServer>(
        agent_runtime::server::RuntimeServer::with_registries(
            std::move(config),
            std::make_shared<const agent_providers::registry::ProviderRegistry>(
                agent_providers::registry::ProviderRegistry::with_default_models()),
            std::make_shared<agent_skills::registry::SkillRegistry>(20),
            std::make_shared<agent_async::BlockingPool>(2)));
  }
};

// "session.save" of a session of `range(0)` nodes checked against the stamp of the save before.
void BM_SaveRequest(benchmark::State& state) {
  RequestBench bench;
  const Session session = make_session("save", static_cast<std::size_t>(state.range(0)));
  std::optional<agent_proto::time::Timestamp> stamp;
  for (auto _ : state) {
    auto saved = outcome(bench.io, agent_runtime::sessions::session_save(bench.server, "org", session, stamp));
    if (!saved || !saved->has_value()) {
      state.SkipWithError("save failed");
      break;
    }
    stamp = **saved;
  }
}
QUELMO_BENCHMARK(BM_SaveRequest)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LoadRequest(benchmark::State& state) {
  RequestBench bench;
  const Session session = make_session("load", static_cast<std::size_t>(state.range(0)));
  if (!complete(bench.io, agent_runtime::sessions::session_save(bench.server, "org", session, std::nullopt))) {
    state.SkipWithError("setup save failed");
    return;
  }
  for (auto _ : state) {
    if (!complete(bench.io, agent_runtime::sessions::session_load(bench.server, "org", "load"))) {
      state.SkipWithError("load failed");
    }
  }
}
QUELMO_BENCHMARK(BM_LoadRequest)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace sessions_bench
