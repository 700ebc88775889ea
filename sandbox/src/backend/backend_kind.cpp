/*
 * Maps each backend kind to its lowercase name by indexing a fixed table with the enum's value.
 */
#include "agent_sandbox/backend/backend_kind.hpp"

#include <array>
#include <cstddef>

namespace agent_sandbox::backend {

std::string_view name_of(BackendKind kind) noexcept {
  static constexpr std::array<std::string_view, 6> kNames{"seatbelt",     "landlock", "bubblewrap",
                                                          "appcontainer", "docker",   "unrestricted"};
  // The index is used unchecked, so the table must list all six enumerators in BackendKind's
  // order.
  return kNames[static_cast<std::size_t>(kind)];
}

}  // namespace agent_sandbox::backend
