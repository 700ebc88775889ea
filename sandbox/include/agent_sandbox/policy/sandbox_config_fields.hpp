#pragma once

// The field declarations of the [sandbox] records, for the sources that instantiate a reader of
// them: the JSON codec of this library and the TOML reader of the configuration file. Include
// it only next to the codec's implementation header (record_impl.hpp); everyone else uses
// sandbox_config.hpp.

#include "agent_proto/encoding/record.hpp"
#include "agent_sandbox/policy/sandbox_config.hpp"

namespace agent_proto::encoding {

template <>
struct Fields<agent_sandbox::policy::SandboxLevelOverride> {
  using Override = agent_sandbox::policy::SandboxLevelOverride;
  static constexpr auto value = record("SandboxLevelOverride",
      field("mode", &Override::mode).defaulted(),
      field("allow_fs_read", &Override::allow_fs_read).defaulted(),
      field("allow_fs_write", &Override::allow_fs_write).defaulted(),
      field("allow_net", &Override::allow_net).defaulted(),
      field("allow_exec", &Override::allow_exec).defaulted(),
      field("allow_env", &Override::allow_env).defaulted());
};

template <>
struct Fields<agent_sandbox::policy::SandboxConfig> {
  using Config = agent_sandbox::policy::SandboxConfig;
  static constexpr auto value = record("SandboxConfig",
      field("mode", &Config::mode).defaulted(),
      field("backend", &Config::backend).defaulted(),
      field("default_allow_fs_read", &Config::default_allow_fs_read).defaulted(),
      field("default_allow_fs_write", &Config::default_allow_fs_write).defaulted(),
      field("default_allow_net", &Config::default_allow_net).defaulted(),
      field("default_allow_exec", &Config::default_allow_exec).defaulted(),
      field("default_allow_env", &Config::default_allow_env).defaulted(),
      field("extensions", &Config::extensions).defaulted(),
      field("teams", &Config::teams).defaulted(),
      field("workers", &Config::workers).defaulted(),
      field("tools", &Config::tools).defaulted(),
      field("skills", &Config::skills).defaulted(),
      field("principal_scopes", &Config::principal_scopes).defaulted());
};

}  // namespace agent_proto::encoding
