#pragma once

// What the backends look up on the host: a program in the directories of PATH, whether the
// kernel release is one on which the Landlock backend counts as available, and the expansion of
// a leading "~/" in a path with HOME. Each lookup reads the system or the process environment
// afresh at every call and keeps nothing; none fails (a failed lookup is "not found", "false" or
// the text unchanged).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace agent_sandbox::backend {

// The path of the first regular file named `name` (symbolic links followed; the execute
// permission is not looked at) in the directories of PATH, in order; an empty entry of PATH is
// the server's working directory, so its candidate is the bare name. None when PATH is unset or
// no candidate qualifies. Reads the file system; does not block for long.
[[nodiscard]] std::optional<std::filesystem::path> which(std::string_view name);

// Whether a kernel release text ("5.15.0-91-generic", "6.1") is 5.13 or later: the part before
// the first "-", split at ".", needs at least two pieces; the first is the major number, the
// second (without line feeds at its end) the minor one; each an unsigned 32-bit decimal number
// (digits, one optional leading "+"). Any other text gives false. Pure.
[[nodiscard]] bool landlock_release_supported(std::string_view release);

// `text` with a leading "~/" replaced by HOME: HOME joined as a path with the rest (an absolute
// rest replaces HOME, an empty rest gives HOME followed by "/"), as text with invalid UTF-8
// replaced by U+FFFD. A copy of `text` when it is shorter than two bytes, does not begin with
// "~/" (a lone tilde, "~user/...") or HOME is not set. Reads the environment.
[[nodiscard]] std::string expand_tilde_linux(std::string_view text);

}  // namespace agent_sandbox::backend
