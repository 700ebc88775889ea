#pragma once

// The error of a language-model call that names a stored LLM endpoint while the runtime has no
// endpoint resolver to look the name up. The model-call handlers return it without calling any
// provider. It names the endpoint only; no credential is involved.

#include <string_view>

#include "agent_proto/error/framework_error.hpp"

namespace agent_runtime::llm_endpoints {

// PROVIDER_ERROR "Call requested named LLM endpoint '{endpoint_name}' but no endpoint resolver is
// configured on this runtime. Set QUELMO_DATABASE_URL + QUELMO_MASTER_KEY and register endpoints
// via `quelmo admin llm add`, or pass the LLM config inline." with details {"endpoint_name":
// endpoint_name}; not retryable, no partial output. The name is inserted as it is. Pure.
[[nodiscard]] agent_proto::FrameworkError missing_resolver_error(std::string_view endpoint_name);

}  // namespace agent_runtime::llm_endpoints
