#pragma once

// Where a streamed workflow run reports that one of its workers failed: the hook through which
// conversation rooms that list the worker as a participant react to its crash. The server holds
// at most one hook (`RuntimeServer::with_worker_crash_hook`); without one, failures are reported
// to nobody.

#include <functional>
#include <string>

#include "agent_async/task.hpp"

namespace agent_runtime::workflow {

// Called with the registered name of the worker whose attempt failed (not the node's instance
// id) and the organisation the run acts for; runs as a detached task that nobody awaits, so it
// reports nothing back and must drop its own failures. May be called from any thread, several
// times at once.
using WorkerCrashHook = std::function<agent_async::Task<void>(std::string worker, std::string org_id)>;

}  // namespace agent_runtime::workflow
