#pragma once

// One executing workflow run in the server's active-run count (`RuntimeServer::active_dags`):
// the count is raised when the guard is made and lowered exactly once, when it goes away, on
// whatever path the run ends (its result, its error, an abandoned stream, the destruction of the
// task that holds the guard).

#include <atomic>
#include <cstddef>

namespace agent_runtime::workflow {

class ActiveRun {
 public:
  // Raises `count`, which must outlive the guard. Never waits; thread-safe.
  explicit ActiveRun(std::atomic<std::size_t>& count) : count_(count) { count_.fetch_add(1); }
  ~ActiveRun() { count_.fetch_sub(1); }
  ActiveRun(const ActiveRun&) = delete;
  ActiveRun& operator=(const ActiveRun&) = delete;

 private:
  std::atomic<std::size_t>& count_;
};

}  // namespace agent_runtime::workflow
