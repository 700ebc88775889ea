#include "task_completion.hpp"

#include <spdlog/spdlog.h>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace agent_providers {

void TaskCompletion::operator()(std::exception_ptr failure) const {
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const boost::system::system_error& error) {
    if (error.code() == boost::asio::error::operation_aborted) {
      spdlog::debug("task cancelled task={}", task);
    } else {
      spdlog::error("task failed task={} err={}", task, error.what());
    }
  } catch (const std::exception& error) {
    spdlog::error("task failed task={} err={}", task, error.what());
  } catch (...) {
    spdlog::error("task failed task={} err={}", task, "unknown exception");
  }
  if (on_failure) on_failure();
}

}  // namespace agent_providers
