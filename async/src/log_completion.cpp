#include "agent_async/log_completion.hpp"

#include <stdexcept>

#include <spdlog/spdlog.h>

namespace agent_async {

std::string describe_exception(std::exception_ptr error) noexcept {
  if (!error) {
    return "no exception";
  }
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    // The one place where any exception is described: the end of a spawned task.
    return "unknown exception";
  }
}

void LogCompletion::report(std::exception_ptr error) const {
  if (!error) {
    return;
  }
  spdlog::error("task '{}' ended with an exception: {}", task, describe_exception(error));
}

}  // namespace agent_async
