#pragma once

// The auto-resume sweep: once per start, when durability is on and
// `durability.auto_resume_on_start` says "true", every durable run left unfinished ("accepted" or
// "running") by an earlier process is resumed as "workflow.resume" would, for every organisation,
// oldest first, at most max(`dag.max_parallel_nodes`, 1) at a time. A run whose worker or team is
// not registered yet is tried again each time an extension registers, until
// `durability.auto_resume_wait_ms` after the sweep began; then the sweep gives it up and leaves
// its row as it is, for a later start or an explicit "workflow.resume". A run that fails to
// resume for any other reason is logged and not tried again; the others go on. The sweep ends
// once no run waits for registrations any more (it does not wait for the runs it started), or as
// soon as it is cancelled.
//
// The start command starts the sweep after it has launched the configured extensions
// (`start_auto_resume_sweep`), so that the resumed runs find their workers as those extensions
// register; server start does not start it.
//
// Log lines (target "agent_runtime::server", message and then its fields):
//   warning "auto-resume sweep list_dag_runs failed" error
//   info    "auto-resume sweep dispatching durable runs from journal" count
//   info    "auto-resume sweep run waits for its workers to register" run_id, error (once per run)
//   warning "auto-resume sweep gave up waiting for the run's workers" run_id, error (the last try's)
//   warning "auto-resume sweep run failed" run_id, error

#include <cstdint>
#include <memory>

#include "agent_async/task.hpp"
#include "agent_proto/error/framework_error.hpp"
#include "agent_runtime/config/runtime_config.hpp"

namespace agent_runtime::server {

class RuntimeServer;

// The most unfinished runs one sweep lists (the oldest ones).
inline constexpr std::int64_t kAutoResumeListLimit = 1000;

// Whether the sweep runs: `durability.enabled` is on and `durability.auto_resume_on_start` is
// "true" ignoring the case of ASCII letters ("explicit", "false" and anything else: no). Pure.
[[nodiscard]] bool auto_resume_wanted(const config::RuntimeConfig& config);

// Whether a resume that failed with `error` may succeed once more extensions have registered:
// the preparation of a run found a worker or a team it names unregistered (WORKER_NOT_FOUND, or
// REGISTRY_NOT_FOUND, which is what a resume's preparation gives for a missing target, team or
// team member). Pure.
[[nodiscard]] bool waits_for_registration(const agent_proto::FrameworkError& error);

// The sweep over the server's durable-run store (nothing, and no log line, without one). In this
// order:
// 1. subscribes to the server's telemetry, so that no registration from here on is missed;
// 2. lists the unfinished runs of every tenant (at most kAutoResumeListLimit, oldest first);
// 3. tries each run in turn: waits for one of the sweep's own permits, prepares the resume with
//    the parameters {"run_id"} and no caller, and when it is ready starts the run on a task of
//    its own that holds the permit until the run has ended (a failure of the run is logged as
//    "auto-resume sweep run failed"); a row found terminal starts nothing; a preparation error
//    for which `waits_for_registration` holds keeps the run waiting (logged at its first try);
//    any other error is logged as "auto-resume sweep run failed";
// 4. while runs wait: waits for the telemetry event of category "extension" and type
//    "registered" (or for a lag of the subscription, which may have hidden one), then tries the
//    waiting runs again in their order as in 3. Once `durability.auto_resume_wait_ms` has passed
//    since the sweep began (0: right after the first tries), each run still waiting is logged as
//    given up, with its last error, and the sweep ends.
// A run that is not resumed keeps its row as it was. Cancelled through its coroutine's
// cancellation slot (any cancellation type), the sweep ends at its next wait (a permit, a
// registration, the window's end) or when the preparation in progress returns, without
// starting anything more and without logging the runs still waiting; runs already started go
// on. `server` must not be null; the sweep holds it until it ends. Run it on the runtime's
// io_context.
[[nodiscard]] agent_async::Task<void> run_auto_resume_sweep(std::shared_ptr<const RuntimeServer> server);

// Spawns `run_auto_resume_sweep` as a task of the server (`RuntimeServer::tasks`, so the server's
// shutdown cancels it; the runs it starts are tasks of the server too) when `auto_resume_wanted`
// holds for the server's configuration, not awaited (an exception that ends it is logged, naming
// "auto-resume sweep"); nothing otherwise. Completes at once. The start command calls it once,
// after it has launched the configured extensions. `server` must not be null.
[[nodiscard]] agent_async::Task<void> start_auto_resume_sweep(std::shared_ptr<const RuntimeServer> server);

}  // namespace agent_runtime::server
