// Speed of seeding the operator's administrator key at start-up (`bootstrap_admin_api_key`) at
// the default argon2id cost (19456 KiB, two passes, one lane) over an SQLite database file, on
// one io_context thread with a blocking pool of four: a first start that stores a new key (prefix
// lookup, the search for a revoked key, one argon2id hash and the insert), and a later start that
// finds the key already stored (prefix lookup and one argon2id verification). The bare hash and
// verification are in auth_bench.

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include <benchmark/benchmark.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "agent_async/blocking_pool.hpp"
#include "agent_async/log_completion.hpp"
#include "agent_auth/hash.hpp"
#include "agent_auth/key.hpp"
#include "agent_runtime/auth/bootstrap_admin_api_key.hpp"
#include "agent_storage/open.hpp"
#include "support/registration.hpp"

namespace admin_key_bootstrap_bench {
namespace {

using agent_auth::key::ApiKeyPlaintext;
using agent_runtime::auth::BootstrapOutcome;

template <typename T>
std::optional<T> run(boost::asio::io_context& io, agent_async::Task<T> task) {
  std::optional<T> out;
  boost::asio::co_spawn(
      io, [&, task = std::move(task)]() mutable -> agent_async::Task<void> { out.emplace(co_await std::move(task)); },
      agent_async::LogCompletion{"bootstrap benchmark"});
  io.restart();
  io.run();
  return out;
}

struct Fixture {
  std::filesystem::path dir;
  std::shared_ptr<agent_async::BlockingPool> blocking = std::make_shared<agent_async::BlockingPool>(4);
  boost::asio::io_context io;
  std::shared_ptr<agent_storage::Storage> storage;
  std::string org;

  Fixture() {
    agent_auth::hash::set_argon2_cost(0, 0, 0);
    std::string pattern = (std::filesystem::temp_directory_path() / "quelmo-bootstrap-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    dir = pattern;
    auto opened = run(io, agent_storage::open("sqlite:" + (dir / "keys.db").string(), blocking));
    if (!opened || !*opened) std::abort();
    storage = std::move(**opened);
    auto migrated = run(io, storage->migrate());
    if (!migrated || !*migrated) std::abort();
    auto id = run(io, storage->default_org_id());
    if (!id || !*id) std::abort();
    org = **id;
  }
  ~Fixture() {
    storage.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }

  std::optional<BootstrapOutcome> bootstrap(std::string text) {
    auto result = run(io, agent_runtime::auth::bootstrap_admin_api_key(storage, org, std::move(text), blocking));
    if (!result || !*result) return std::nullopt;
    return **result;
  }
};

void BootstrapSeeded(benchmark::State& state) {
  Fixture fixture;
  for (auto _ : state) {
    state.PauseTiming();
    std::string text = ApiKeyPlaintext::generate().expose();
    state.ResumeTiming();
    if (fixture.bootstrap(std::move(text)) != BootstrapOutcome::Seeded) state.SkipWithError("not seeded");
  }
}
QUELMO_BENCHMARK(BootstrapSeeded)->Unit(benchmark::kMillisecond);

void BootstrapAlreadyPresent(benchmark::State& state) {
  Fixture fixture;
  const std::string text = ApiKeyPlaintext::generate().expose();
  if (fixture.bootstrap(text) != BootstrapOutcome::Seeded) state.SkipWithError("not seeded");
  for (auto _ : state) {
    if (fixture.bootstrap(text) != BootstrapOutcome::AlreadyPresent) state.SkipWithError("not present");
  }
}
QUELMO_BENCHMARK(BootstrapAlreadyPresent)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace admin_key_bootstrap_bench
