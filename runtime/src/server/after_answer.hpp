#pragma once

// Work that a request's handler leaves to start only once the request's Response has been
// queued, so that the caller reads the answer before anything the work sends. The handler parks
// the work under the request's parameters, the one object that it shares with the request task
// that runs it (the task owns the request until its end, so the address names one request while
// it runs); the request task takes it after it has queued the Response and starts it.

#include <optional>

#include "agent_async/task.hpp"
#include "agent_proto/json/json.hpp"

namespace agent_runtime::server {

// Parks `work` for the request whose parameters are `params`; work parked before for the same
// request is replaced (and never runs). Thread-safe; never waits.
void park_after_answer(const agent_proto::Json& params, agent_async::Task<void> work);

// The work parked for the request whose parameters are `params`, removed from the slot; none
// when nothing is parked. Thread-safe; never waits.
[[nodiscard]] std::optional<agent_async::Task<void>> take_after_answer(const agent_proto::Json& params);

}  // namespace agent_runtime::server
