#pragma once

// The supervision task of the extension processes: a periodic pass over the process manager's
// table, run by the server for as long as the runtime lives. The first pass runs at once; each
// following one a period after the previous one was due (at once when that time has passed).

#include <cstdint>

#include "agent_async/task.hpp"
#include "agent_runtime/process/process_manager.hpp"

namespace agent_runtime::process {

// Runs `manager.check_and_restart()` every `heartbeat_interval_ms` milliseconds (0 is taken as
// 1; the period saturates as every timer does), starting at once. Ends only when the awaiting
// coroutine is cancelled through its cancellation slot. Spawn it on the server's io_context.
[[nodiscard]] agent_async::Task<void> run_supervision(ProcessManager manager, std::uint64_t heartbeat_interval_ms);

}  // namespace agent_runtime::process
