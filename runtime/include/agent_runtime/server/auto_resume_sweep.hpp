#pragma once

// The auto-resume sweep: once per server start, when durability is on and
// `durability.auto_resume_on_start` says "true", every durable run left unfinished ("accepted" or
// "running") by an earlier process is resumed as "workflow.resume" would, for every organisation,
// oldest first, at most max(`dag.max_parallel_nodes`, 1) at a time. A run that fails to resume is
// logged and not tried again; the others go on. The sweep ends once it has started the last
// resume and does not wait for them.
//
// Log lines (spdlog's default logger, "{message} {field}={value}"):
//   warning "auto-resume sweep list_dag_runs failed" error
//   info    "auto-resume sweep dispatching durable runs from journal" count
//   warning "auto-resume sweep run failed" run_id, error

#include <cstdint>
#include <memory>

#include "agent_async/task.hpp"
#include "agent_runtime/config/runtime_config.hpp"

namespace agent_runtime::server {

class RuntimeServer;

// The most unfinished runs one sweep lists (the oldest ones).
inline constexpr std::int64_t kAutoResumeListLimit = 1000;

// Whether start spawns the sweep: `durability.enabled` is on and `durability.auto_resume_on_start`
// is "true" ignoring the case of ASCII letters ("explicit", "false" and anything else: no). Pure.
[[nodiscard]] bool auto_resume_wanted(const config::RuntimeConfig& config);

// The sweep over the server's durable-run store (nothing, and no log line, without one): lists
// the unfinished runs of every tenant (at most kAutoResumeListLimit, oldest first), and for each
// in turn waits for one of the sweep's own permits, then starts a detached task that resumes the
// run with the parameters {"run_id"} and no caller and holds the permit until the resumed run has
// ended. `server` must not be null. Ends after starting the last resume.
[[nodiscard]] agent_async::Task<void> run_auto_resume_sweep(std::shared_ptr<const RuntimeServer> server);

}  // namespace agent_runtime::server
