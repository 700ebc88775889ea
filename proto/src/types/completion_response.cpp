/*
 * Registers CompletionResponse with the record encoding by naming its four members in order.
 * RecordCodec is explicitly instantiated here, so its code is emitted in this file.
 */
#include "agent_proto/types/completion_response.hpp"

#include "agent_proto/encoding/record_impl.hpp"

namespace agent_proto {

template <>
struct encoding::Fields<CompletionResponse> {
  static constexpr auto value = encoding::record("CompletionResponse",
      encoding::field("content", &CompletionResponse::content),
      encoding::field("stop_reason", &CompletionResponse::stop_reason),
      encoding::field("model", &CompletionResponse::model),
      encoding::field("usage", &CompletionResponse::usage));
};

template struct encoding::RecordCodec<CompletionResponse>;

}  // namespace agent_proto
