#pragma once

// The options of one language-model call and the description of a tool the model may call.
// The model-call handlers fill `CompletionOptions` from the options of a request and hand it
// unchanged to a provider's `complete` or `stream`; each adapter reads only the fields it
// honours. The records check nothing: every value is passed on as given.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent_proto/json/json.hpp"

namespace agent_providers {

// One tool offered to the model: its name, what it does, and the JSON schema of its input.
struct ToolSpec {
  std::string name;
  std::string description;
  agent_proto::Json parameters;
};

struct CompletionOptions {
  // Upper bound of generated tokens; when absent each adapter applies its own rule.
  std::optional<std::uint64_t> max_tokens;
  // Sampling temperature; a value that is not finite is sent as null.
  std::optional<double> temperature;
  // Tools the model may call, in order.
  std::vector<ToolSpec> tools;
  // Texts that end generation; sent by the Anthropic adapter only.
  std::vector<std::string> stop_sequences;
  // The following four choose or build a provider before the call; adapters never read them.
  std::optional<std::string> api_key;
  std::optional<std::string> endpoint_name;
  std::optional<std::string> base_url;
  std::optional<std::string> provider;
  // Asks for the model's reasoning output; honoured by the Anthropic adapter's streamed calls.
  bool thinking_enabled = false;
};

}  // namespace agent_providers
