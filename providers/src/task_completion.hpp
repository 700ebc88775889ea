#pragma once

// The completion handler of every task this library spawns. A task that ends normally needs
// nothing; one that ends by an exception is logged (a cancelled task at debug level, anything
// else as an error) and its failure action runs, so that whoever waits on the task's output is
// released. This is the only place that catches every exception.

#include <exception>
#include <functional>
#include <string>

namespace agent_providers {

struct TaskCompletion {
  // Names the task in the log line.
  std::string task;
  // Runs after a failure was logged; may be empty.
  std::function<void()> on_failure;

  void operator()(std::exception_ptr failure) const;
};

}  // namespace agent_providers
