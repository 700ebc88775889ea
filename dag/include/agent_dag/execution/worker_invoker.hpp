#pragma once

// How the executor reaches workers and learns a run's cost. Every worker call of a run goes
// through its `WorkerInvoker`: the runtime's one routes the call to the extension that owns the
// worker; tests and benchmarks use in-process coroutines. The executor starts each call as a task
// of its own, bounds it by the node's per-node time limit and aborts it when the dispatch that
// made it is aborted. The `CostSource` gives the usage the runtime accounted to a run.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "agent_async/task.hpp"
#include "agent_proto/error/framework_error.hpp"
#include "agent_proto/json/json.hpp"
#include "agent_proto/types/usage_stats.hpp"

namespace boost::asio {
class cancellation_slot;
}  // namespace boost::asio

namespace agent_dag::execution {

// A worker's output, or the error its call ended with.
using WorkerResult = std::expected<agent_proto::Json, agent_proto::FrameworkError>;

// Given a worker name and an input, both owned, returns the call of that worker as a task that
// the executor runs (one call per attempt). The task yields the output or a FrameworkError; an
// exception escaping it, or its cancellation, is an abnormal end that the executor reports as
// WORKER_EXECUTION_ERROR "Worker task panicked: {...}". It must stop at its next wait when
// cancelled through its cancellation slot (per-node time-outs and aborted dispatches cancel it).
// An exception thrown by the invoker itself, before it returns the task, ends the dispatch that
// called it abnormally ("Dispatch task panicked: {...}"). Called on the run's strand, where the
// task runs too; it must not block that strand.
using WorkerInvoker = std::function<agent_async::Task<WorkerResult>(std::string worker, agent_proto::Json input)>;

// How a worker call started by a `WorkerCaller` ends: called once, with the call's result.
using WorkerCallDone = std::move_only_function<void(WorkerResult)>;

// A second way into the same calls as a `WorkerInvoker`'s, with no task for the call: an invoker
// may offer one beside itself (the runtime's does), so that a call that only waits for its reply
// keeps no coroutine while it waits. Given a worker name and an input (both owned), the executor
// the call's end is handed to, the cancellation slot that aborts the call and `done`, it either
// starts the call and gives none, `done` being called once later on that executor (never before
// it returns) with the call's result; or gives the task of the call, as the invoker would, to be
// run as the invoker's task is, and drops `done` uncalled (a call that must wait before it is
// sent, or that failed before it was sent). A cancellation through the slot ends the call as the
// cancellation of its task would. Called on the run's strand; must not block it, or throw.
using WorkerCaller = std::function<std::optional<agent_async::Task<WorkerResult>>(
    std::string worker, agent_proto::Json input, const boost::asio::any_io_executor& executor,
    boost::asio::cancellation_slot slot, WorkerCallDone done)>;

// Given a run id, yields the usage and cost accounted to that run so far. Must not throw.
using CostSource = std::function<agent_async::Task<agent_proto::UsageStats>(std::string run_id)>;

}  // namespace agent_dag::execution
