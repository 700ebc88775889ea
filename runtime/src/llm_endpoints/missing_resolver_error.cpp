/*
 * Builds the ProviderError for a call that names an LLM endpoint on a runtime with no endpoint
 * resolver.
 */
#include "agent_runtime/llm_endpoints/missing_resolver_error.hpp"

#include <string>

namespace agent_runtime::llm_endpoints {

agent_proto::FrameworkError missing_resolver_error(std::string_view endpoint_name) {
  agent_proto::FrameworkError error(
      agent_proto::FrameworkErrorCode::ProviderError,
      "Call requested named LLM endpoint '" + std::string(endpoint_name) +
          "' but no endpoint resolver is configured on this runtime. Set QUELMO_DATABASE_URL + QUELMO_MASTER_KEY "
          "and register endpoints via `quelmo admin llm add`, or pass the LLM config inline.");
  // The endpoint name is repeated in details so that callers can read it without parsing the
  // message.
  error.details = agent_proto::Json{{"endpoint_name", std::string(endpoint_name)}};
  return error;
}

}  // namespace agent_runtime::llm_endpoints
