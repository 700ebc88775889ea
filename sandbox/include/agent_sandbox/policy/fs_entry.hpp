#pragma once

// The normal form of a file-system entry of a call's declared capabilities (fs_read, fs_write)
// and of a per-run override. Such paths come from outside (a skill's front matter, a request),
// so they are put in one form before any grant is matched against them or any directory is
// bound: a grant of "/data/*" must never cover "/data/../etc". Wildcard characters are ordinary
// characters here; symbolic links are not resolved.

#include <optional>
#include <string>
#include <string_view>

namespace agent_sandbox::policy {

// `entry` with a leading "~/" expanded (backend::expand_tilde_linux), repeated "/" and "."
// components removed and no trailing "/" (except for "/" itself). None when the expanded path is
// not absolute, has a ".." component or holds a NUL byte. Reads HOME; cannot fail otherwise.
[[nodiscard]] std::optional<std::string> normalise_fs_entry(std::string_view entry);

}  // namespace agent_sandbox::policy
