#pragma once

// The kinds of sandbox backend, in the order of their numbers. Each kind has a lower-case name,
// which errors and selection write. On Linux, seatbelt (macOS) and appcontainer (Windows) are
// never available; unrestricted is also the kind that a selection failure names when no other
// kind applies.

#include <cstdint>
#include <string_view>

namespace agent_sandbox::backend {

enum class BackendKind : std::uint8_t { seatbelt, landlock, bubblewrap, appcontainer, docker, unrestricted };

// "seatbelt", "landlock", "bubblewrap", "appcontainer", "docker" or "unrestricted". Pure.
[[nodiscard]] std::string_view name_of(BackendKind kind) noexcept;

}  // namespace agent_sandbox::backend
