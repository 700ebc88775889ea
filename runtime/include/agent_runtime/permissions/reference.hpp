#pragma once

// A reference found in the arguments of a call: a file-system path, a network host or an
// environment variable that the call names, as a static reading of the arguments shows it.
// Nothing is resolved, opened or looked up; the permission check compares references with what
// the called extension declared.

#include <cstdint>
#include <string>
#include <string_view>

namespace agent_runtime::permissions {

enum class ReferenceKind : std::uint8_t { fs_path, network, env_var };

// "fs_path", "network" or "env_var": the kind's text in refusal messages and details.
[[nodiscard]] std::string_view kind_text(ReferenceKind kind) noexcept;

struct Reference {
  ReferenceKind kind = ReferenceKind::fs_path;
  // fs_path: the string exactly as written; network: the host, in lower case; env_var: the
  // variable's name without "$", "{" or "}".
  std::string value;

  friend bool operator==(const Reference&, const Reference&) = default;
};

}  // namespace agent_runtime::permissions
