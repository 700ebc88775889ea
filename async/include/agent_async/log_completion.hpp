#pragma once

// The one completion handler for spawned tasks. A task started with co_spawn ends either with
// its value or with an exception; this handler logs the exception (at error level, naming the
// task) instead of dropping it, and discards the value. It replaces Asio's `detached`, which
// swallows exceptions silently. It neither rethrows nor stops anything.

#include <exception>
#include <string>
#include <utility>

namespace agent_async {

struct LogCompletion {
  // The task's name as it appears in the log line ("audit pruner", "startup gate insert").
  std::string task;

  // For a task that yields nothing.
  void operator()(std::exception_ptr error) const { report(error); }

  // For a task that yields a value: the value is dropped.
  template <typename T>
  void operator()(std::exception_ptr error, T&& /*value*/) const {
    report(error);
  }

 private:
  // Logs "task ended with an exception" at error level with the fields task and error (the
  // exception's description) when `error` is set; nothing otherwise.
  void report(std::exception_ptr error) const;
};

// The description of an exception that ended a task: its what() text for a standard
// exception, "unknown exception" otherwise, and "no exception" for an empty pointer. Never
// throws.
[[nodiscard]] std::string describe_exception(std::exception_ptr error) noexcept;

}  // namespace agent_async
