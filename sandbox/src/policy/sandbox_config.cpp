/*
 * Gives the configured backend its default value, turns a level override's allow lists into a
 * Sandbox, and instantiates the record codec for both config types.
 */
#include "agent_sandbox/policy/sandbox_config.hpp"

#include "agent_proto/encoding/record_impl.hpp"
#include "agent_sandbox/policy/sandbox_config_fields.hpp"

namespace agent_sandbox::policy {

std::string default_backend() { return "auto"; }

agent_proto::Sandbox SandboxLevelOverride::as_sandbox() const {
  return agent_proto::Sandbox{allow_fs_read, allow_fs_write, allow_net, allow_exec, allow_env};
}

}  // namespace agent_sandbox::policy

namespace agent_proto::encoding {

// Explicit instantiations, so both codecs are compiled in this file.
template struct RecordCodec<agent_sandbox::policy::SandboxLevelOverride>;
template struct RecordCodec<agent_sandbox::policy::SandboxConfig>;

}  // namespace agent_proto::encoding
