#include "agent_runtime/process/process_config.hpp"

#include <utility>

namespace agent_runtime::process {

// `create` sets the name and command and leaves the other fields at their defaults; `with_args`
// can be called only on an rvalue, stores the arguments, and moves the whole config out so the
// calls can be chained.
ProcessConfig ProcessConfig::create(std::string name, std::string command) {
  ProcessConfig config;
  config.name = std::move(name);
  config.command = std::move(command);
  return config;
}

ProcessConfig ProcessConfig::with_args(std::vector<std::string> args) && {
  this->args = std::move(args);
  return std::move(*this);
}

}  // namespace agent_runtime::process
