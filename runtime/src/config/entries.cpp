/*
 * Builds the codec and TOML reader of the four entry records whose Fields lists live in
 * entry_fields.hpp, and gives each record a stream operator that prints its text encoding. In
 * those declarations every api_key field uses RedactedSecretTextCodec, which writes
 * kRedactedSecret in place of a key.
 */
#include "agent_runtime/config/entries.hpp"

#include "agent_proto/encoding/record_impl.hpp"
#include "config/entry_fields.hpp"
#include "config/toml_readers.hpp"

namespace agent_proto::encoding {

namespace config = agent_runtime::config;

// Instantiated in this file, next to the TOML readers below. The environment layer includes the
// same field header to walk the field lists when merging.
template struct RecordCodec<config::ProviderEntry>;
template struct RecordCodec<config::ModelOverride>;
template struct RecordCodec<config::OrchestratorEntry>;
template struct RecordCodec<config::ExtensionEntry>;

}  // namespace agent_proto::encoding

QUELMO_CONFIG_TOML_READER(agent_runtime::config::ProviderEntry);
QUELMO_CONFIG_TOML_READER(agent_runtime::config::ModelOverride);
QUELMO_CONFIG_TOML_READER(agent_runtime::config::OrchestratorEntry);
QUELMO_CONFIG_TOML_READER(agent_runtime::config::ExtensionEntry);

namespace agent_runtime::config {

std::ostream& operator<<(std::ostream& out, const ProviderEntry& entry) {
  return out << agent_proto::encoding::to_text(entry);
}

std::ostream& operator<<(std::ostream& out, const ModelOverride& entry) {
  return out << agent_proto::encoding::to_text(entry);
}

std::ostream& operator<<(std::ostream& out, const OrchestratorEntry& entry) {
  return out << agent_proto::encoding::to_text(entry);
}

std::ostream& operator<<(std::ostream& out, const ExtensionEntry& entry) {
  return out << agent_proto::encoding::to_text(entry);
}

}  // namespace agent_runtime::config
