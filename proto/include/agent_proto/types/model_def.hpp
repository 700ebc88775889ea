#pragma once

// One model known to the providers' model registry: identity, provider, the API it speaks,
// limits, prices and capabilities. The runtime writes it in the answers of "provider.list_models"
// and "provider.get_model"; nothing reads it back as a record. `ApiType` is also read on its own,
// from the runtime configuration's model entries (file and environment alike).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent_proto/encoding/record.hpp"
#include "agent_proto/encoding/unit_enum.hpp"

namespace agent_proto {

// The provider API a model speaks.
enum class ApiType : std::uint8_t { anthropic_messages, openai_completions, openai_responses, google_generative_ai };

template <>
struct encoding::EnumTexts<ApiType> {
  static constexpr std::array<std::string_view, 4> texts{"anthropic-messages", "openai-completions", "openai-responses",
                                                         "google-generative-ai"};
};

struct ModelDef {
  std::string id;
  std::string name;
  std::string provider;
  ApiType api = ApiType::anthropic_messages;
  std::uint64_t context_window = 0;
  std::uint64_t max_tokens = 0;
  double cost_per_1m_input = 0.0;   // US dollars per million input tokens
  double cost_per_1m_output = 0.0;  // US dollars per million output tokens
  bool supports_images = false;
  bool supports_thinking = false;
  bool supports_tools = false;
  std::optional<std::string> base_url;

  friend bool operator==(const ModelDef&, const ModelDef&) = default;
};

// Written only: the first eleven fields always, `base_url` only when present; a price that is not
// finite is written as null.
template <>
struct encoding::Codec<ModelDef> : encoding::RecordCodec<ModelDef, encoding::Access::write_only> {};
extern template struct encoding::RecordCodec<ModelDef, encoding::Access::write_only>;

}  // namespace agent_proto
