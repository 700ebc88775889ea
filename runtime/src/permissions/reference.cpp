#include "agent_runtime/permissions/reference.hpp"

namespace agent_runtime::permissions {

// Gives each reference kind its text for denial messages and their "kind" detail, with "unknown"
// for a value outside the enumerators.
std::string_view kind_text(ReferenceKind kind) noexcept {
  switch (kind) {
    case ReferenceKind::fs_path:
      return "fs_path";
    case ReferenceKind::network:
      return "network";
    case ReferenceKind::env_var:
      return "env_var";
  }
  return "unknown";
}

}  // namespace agent_runtime::permissions
