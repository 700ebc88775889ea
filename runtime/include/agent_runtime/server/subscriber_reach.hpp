#pragma once

// Which subscribed extensions an event of an organisation reaches, decided from the principal each
// subscriber connected with. The router's event broadcasts and the outbound bus's deliveries ask
// the same question and take the same answer from here. It selects connections; it neither sends
// nor lists anything.

#include <memory>
#include <string_view>

#include "agent_runtime/router/router.hpp"

namespace agent_runtime::server {

class RuntimeServer;

// The filter of the connection handles an event owned by `tenant` reaches through `runtime`.
// - `runtime` null, or in single-tenant operation: empty (every subscriber).
// - in multi-tenant operation: keeps a handle whose connection has a principal that may see a
//   record of the owner (`visible_to_caller`): the owner's organisation or a "super_admin". An
//   empty `tenant` means the default organisation; without one, only "super_admin" connections
//   are kept. A handle without a principal (not connected, never authenticated) is dropped.
// The filter holds `runtime` alive while it lives and reads the principal of each handle at
// each call. Never waits; thread-safe.
[[nodiscard]] router::HandleFilter subscriber_reach(const std::shared_ptr<const RuntimeServer>& runtime,
                                                    std::string_view tenant);

}  // namespace agent_runtime::server
