/*
 * Declares the [sandbox] records of the runtime configuration. SandboxConfig holds the global
 * mode, backend and default allow flags, plus the extensions, teams, workers, tools, skills and
 * principal_scopes fields; SandboxLevelOverride holds the fields of one override.
 * SandboxLevelOverride::as_sandbox turns an override's five allow flags into an
 * agent_proto::Sandbox, and its mode is not carried over. Neither record has a check, and the
 * codecs and TOML readers of both are instantiated here.
 */
#include "agent_runtime/config/sandbox_config.hpp"

#include "agent_proto/encoding/record_impl.hpp"
#include "config/toml_readers.hpp"

namespace agent_runtime::config {

std::string default_backend() { return "auto"; }

agent_proto::Sandbox SandboxLevelOverride::as_sandbox() const {
  // Aggregate initialization is positional, so these five flags must stay in the order of
  // agent_proto::Sandbox's members; reordering either side silently swaps permissions.
  return agent_proto::Sandbox{allow_fs_read, allow_fs_write, allow_net, allow_exec, allow_env};
}

}  // namespace agent_runtime::config

namespace agent_proto::encoding {

namespace config = agent_runtime::config;

template <>
struct Fields<config::SandboxLevelOverride> {
  static constexpr auto value = record("SandboxLevelOverride",
      field("mode", &config::SandboxLevelOverride::mode).defaulted(),
      field("allow_fs_read", &config::SandboxLevelOverride::allow_fs_read).defaulted(),
      field("allow_fs_write", &config::SandboxLevelOverride::allow_fs_write).defaulted(),
      field("allow_net", &config::SandboxLevelOverride::allow_net).defaulted(),
      field("allow_exec", &config::SandboxLevelOverride::allow_exec).defaulted(),
      field("allow_env", &config::SandboxLevelOverride::allow_env).defaulted());
};

template <>
struct Fields<config::SandboxConfig> {
  static constexpr auto value = record("SandboxConfig",
      field("mode", &config::SandboxConfig::mode).defaulted(),
      field("backend", &config::SandboxConfig::backend).defaulted(),
      field("default_allow_fs_read", &config::SandboxConfig::default_allow_fs_read).defaulted(),
      field("default_allow_fs_write", &config::SandboxConfig::default_allow_fs_write).defaulted(),
      field("default_allow_net", &config::SandboxConfig::default_allow_net).defaulted(),
      field("default_allow_exec", &config::SandboxConfig::default_allow_exec).defaulted(),
      field("default_allow_env", &config::SandboxConfig::default_allow_env).defaulted(),
      field("extensions", &config::SandboxConfig::extensions).defaulted(),
      field("teams", &config::SandboxConfig::teams).defaulted(),
      field("workers", &config::SandboxConfig::workers).defaulted(),
      field("tools", &config::SandboxConfig::tools).defaulted(),
      field("skills", &config::SandboxConfig::skills).defaulted(),
      field("principal_scopes", &config::SandboxConfig::principal_scopes).defaulted());
};

// Explicit instantiation compiles both codecs in this file, where their Fields specializations are
// visible.
template struct RecordCodec<config::SandboxLevelOverride>;
template struct RecordCodec<config::SandboxConfig>;

}  // namespace agent_proto::encoding

// Sets up the TOML reader for each of the two records.
QUELMO_CONFIG_TOML_READER(agent_runtime::config::SandboxLevelOverride);
QUELMO_CONFIG_TOML_READER(agent_runtime::config::SandboxConfig);
