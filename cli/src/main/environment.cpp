/*
 * Gives a lookup that reads the process environment with getenv at each call, returning nothing
 * when unset.
 */
#include "agent_cli/environment.hpp"

#include <cstdlib>

namespace quelmo {

EnvironmentLookup process_environment() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

}  // namespace quelmo
