#pragma once

// The words that a refusal of mode "enforce" ends with when no confining backend can run the
// program: that mode never falls back to an unconfined run, so the refusal names the fix.

#include <string_view>

namespace agent_sandbox::backend {

inline constexpr std::string_view kEnforceFix =
    "; mode \"enforce\" never runs a program unconfined: install bubblewrap, or set the sandbox mode to "
    "\"audit\" or \"bypass\" explicitly";

}  // namespace agent_sandbox::backend
