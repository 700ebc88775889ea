#pragma once

// The [sandbox] section: how strictly tools and scripts are confined. A global mode, the name of
// the execution backend, the capabilities every call is granted (five lists: fs_read, fs_write,
// net, exec, env) and override tables that grant more, or change the mode, for named extensions,
// teams, workers, tools, skills and caller scopes. The runtime server keeps one copy for its
// lifetime: the backend name goes to backend selection, the whole record to policy resolution.
//
// Reading checks the shape only: list entries are kept as written (compared literally or as
// wildcard patterns where policies are resolved) and the backend name is checked when a backend
// is selected. No environment variable overrides this section. The configuration file reader
// reads it through the field declarations of sandbox_config_fields.hpp.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_proto/encoding/record.hpp"
#include "agent_proto/encoding/unit_enum.hpp"
#include "agent_proto/types/sandbox.hpp"

namespace agent_sandbox::policy {

// "auto": `sandbox.backend` when the file leaves it out. Cannot fail.
std::string default_backend();

// How a sandboxed run is confined: "enforce" (confined; a failure is the call's failure),
// "audit" (confined; a failed confined run is logged and made again unconfined) or "bypass"
// (unconfined, without the exec check).
enum class SandboxMode : std::uint8_t { enforce, audit, bypass };

// One entry of an override table. It only adds: its lists are united with the defaults.
struct SandboxLevelOverride {
  // When set, replaces the mode of a policy this override applies to.
  std::optional<SandboxMode> mode;
  std::vector<std::string> allow_fs_read;
  std::vector<std::string> allow_fs_write;
  std::vector<std::string> allow_net;
  std::vector<std::string> allow_exec;
  std::vector<std::string> allow_env;

  // A `Sandbox` whose fs_read, fs_write, net, exec and env lists are copies of `allow_fs_read`,
  // `allow_fs_write`, `allow_net`, `allow_exec` and `allow_env`; the mode is not part of it.
  // Cannot fail.
  agent_proto::Sandbox as_sandbox() const;

  friend bool operator==(const SandboxLevelOverride&, const SandboxLevelOverride&) = default;
};

// Overrides keyed by a name matched exactly (case-sensitive) against the names of a call.
using SandboxOverrideTable = std::map<std::string, SandboxLevelOverride>;

// [sandbox]
struct SandboxConfig {
  SandboxMode mode = SandboxMode::enforce;
  std::string backend = default_backend();
  std::vector<std::string> default_allow_fs_read;
  std::vector<std::string> default_allow_fs_write;
  std::vector<std::string> default_allow_net;
  std::vector<std::string> default_allow_exec;
  std::vector<std::string> default_allow_env;
  SandboxOverrideTable extensions;
  SandboxOverrideTable teams;
  SandboxOverrideTable workers;
  SandboxOverrideTable tools;
  SandboxOverrideTable skills;
  SandboxOverrideTable principal_scopes;

  friend bool operator==(const SandboxConfig&, const SandboxConfig&) = default;
};

}  // namespace agent_sandbox::policy

namespace agent_proto::encoding {

template <>
struct EnumTexts<agent_sandbox::policy::SandboxMode> {
  static constexpr std::array<std::string_view, 3> texts{"enforce", "audit", "bypass"};
};

template <>
struct Codec<agent_sandbox::policy::SandboxLevelOverride> : RecordCodec<agent_sandbox::policy::SandboxLevelOverride> {};
template <>
struct Codec<agent_sandbox::policy::SandboxConfig> : RecordCodec<agent_sandbox::policy::SandboxConfig> {};

extern template struct RecordCodec<agent_sandbox::policy::SandboxLevelOverride>;
extern template struct RecordCodec<agent_sandbox::policy::SandboxConfig>;

}  // namespace agent_proto::encoding
