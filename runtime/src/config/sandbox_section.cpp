// The TOML reader of the [sandbox] section. The section's records and their field declarations
// belong to the sandbox library; the configuration file reader instantiates their reader here,
// over its own TOML source.

#include "agent_proto/encoding/record_impl.hpp"
#include "agent_sandbox/policy/sandbox_config_fields.hpp"
#include "config/toml_readers.hpp"

QUELMO_CONFIG_TOML_READER(agent_sandbox::policy::SandboxLevelOverride);
QUELMO_CONFIG_TOML_READER(agent_sandbox::policy::SandboxConfig);
