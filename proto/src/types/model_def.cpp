/*
 * Lists ModelDef's twelve fields, covering identity, provider and api, token limits, per-million
 * costs, capability flags and base URL, for the record codec. It then instantiates that codec with
 * the write_only access argument rather than the default one.
 */
#include "agent_proto/types/model_def.hpp"

#include "agent_proto/encoding/record_impl.hpp"

namespace agent_proto {

template <>
struct encoding::Fields<ModelDef> {
  // None of these fields carries a defaulted or omit modifier, unlike the Sandbox and TurnRecord
  // lists.
  static constexpr auto value = encoding::record("ModelDef",
      encoding::field("id", &ModelDef::id),
      encoding::field("name", &ModelDef::name),
      encoding::field("provider", &ModelDef::provider),
      encoding::field("api", &ModelDef::api),
      encoding::field("context_window", &ModelDef::context_window),
      encoding::field("max_tokens", &ModelDef::max_tokens),
      encoding::field("cost_per_1m_input", &ModelDef::cost_per_1m_input),
      encoding::field("cost_per_1m_output", &ModelDef::cost_per_1m_output),
      encoding::field("supports_images", &ModelDef::supports_images),
      encoding::field("supports_thinking", &ModelDef::supports_thinking),
      encoding::field("supports_tools", &ModelDef::supports_tools),
      encoding::field("base_url", &ModelDef::base_url));
};

template struct encoding::RecordCodec<ModelDef, encoding::Access::write_only>;

}  // namespace agent_proto
