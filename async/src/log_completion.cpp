#include "agent_async/log_completion.hpp"

#include <stdexcept>
#include <string_view>

#include "agent_log/dispatch.hpp"

namespace agent_async {

namespace {

constexpr std::string_view kLogCompletionLogTarget = "agent_async::log_completion";

}  // namespace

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
  agent_log::error(kLogCompletionLogTarget, "task ended with an exception",
                   {{"task", task}, {"error", describe_exception(error)}});
}

}  // namespace agent_async
