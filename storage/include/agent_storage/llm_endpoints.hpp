#pragma once

// Named language-model endpoints of an organisation, each with its credential sealed under the
// master key. The store keeps the four sealed byte sequences as they are and never opens them;
// it decodes the tags and default parameters, which it keeps as JSON text.

#include <optional>
#include <string>
#include <vector>

#include "agent_crypto/envelope.hpp"
#include "agent_proto/json/json.hpp"
#include "agent_proto/time/timestamp.hpp"

namespace agent_storage::llm_endpoints {

struct LlmEndpointRecord {
  std::string id;  // a version-4 UUID made by the store
  std::string org_id;
  std::string name;  // unique within the organisation, compared exactly
  std::string provider;  // not interpreted
  std::string model;  // not interpreted
  agent_crypto::envelope::Envelope envelope;
  std::vector<std::string> tags;  // in the order given
  agent_proto::Json default_params;  // an object by convention, not checked
  agent_proto::time::Timestamp created_at{};
  agent_proto::time::Timestamp updated_at{};
};

struct CreateLlmEndpointRequest {
  std::string org_id;
  std::string name;
  std::string provider;
  std::string model;
  agent_crypto::envelope::Envelope envelope;  // sealed by the caller
  std::vector<std::string> tags;
  agent_proto::Json default_params;
};

// Which endpoints of one organisation receive a new credential: those carrying `tag` among
// their tags (when given) and whose provider equals `provider` (when given); exact texts.
struct RotateByFilterRequest {
  std::string org_id;
  std::optional<std::string> tag;
  std::optional<std::string> provider;
};

}  // namespace agent_storage::llm_endpoints
