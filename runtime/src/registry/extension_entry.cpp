/*
 * Maps each extension health value to its display name; a value outside the three named ones reads
 * as Healthy.
 */
#include "agent_runtime/registry/extension_entry.hpp"

namespace agent_runtime::registry {

std::string_view to_text(ExtensionHealth health) noexcept {
  switch (health) {
    case ExtensionHealth::Healthy:
      return "Healthy";
    case ExtensionHealth::Degraded:
      return "Degraded";
    case ExtensionHealth::Disconnected:
      return "Disconnected";
  }
  return "Healthy";
}

}  // namespace agent_runtime::registry
