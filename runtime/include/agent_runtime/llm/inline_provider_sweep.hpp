#pragma once

// Forgetting idle inline providers: one sweep of the server's inline-provider cache, and the
// periodic task that `RuntimeServer::start` spawns to run it. The task holds the server only
// weakly, so it never keeps a released server alive: it ends at its first tick after the server
// is gone. An entry therefore lives between 30 and 35 minutes after its last use, unless the
// cache's size limit evicts it earlier.

#include <chrono>
#include <memory>

#include "agent_async/task.hpp"

namespace agent_runtime::server {
class RuntimeServer;
}

namespace agent_runtime::llm {

// The period of the sweep task.
inline constexpr std::chrono::milliseconds kInlineProviderSweepPeriod{300'000};

// Removes from the server's inline-provider cache every entry last used 1800 seconds or more
// before now (the server clock's monotonic reading). Cannot fail; locks one shard at a time;
// never blocks otherwise.
void inline_provider_cache_sweep_once(const server::RuntimeServer& server);

// Sweeps the cache every `period` (at least 1 ms), the first time one period after the task
// starts; ticks missed while the task was held up are skipped, not made up in a burst. At each
// tick it takes the server from `server`; once the server is gone it ends, otherwise it sweeps
// and lets the server go again before the next wait. A cancellation ends it. Runs on the
// caller's executor.
[[nodiscard]] agent_async::Task<void> run_inline_provider_sweep(
    std::weak_ptr<const server::RuntimeServer> server, std::chrono::milliseconds period = kInlineProviderSweepPeriod);

}  // namespace agent_runtime::llm
