/*
 * Lists TurnRecord's thirteen fields for the record codec, leaving out text and idempotency_key
 * when empty and final_pass when false. It instantiates the codec write-only.
 */
#include "agent_proto/types/turn_record.hpp"

#include "agent_proto/encoding/record_impl.hpp"

namespace agent_proto {

template <>
struct encoding::Fields<TurnRecord> {
  // No field is defaulted, and the other ten fields carry no omit modifier. Once written, a record
  // with final_pass false looks the same as one without that key.
  static constexpr auto value = encoding::record("TurnRecord",
      encoding::field("turn_id", &TurnRecord::turn_id),
      encoding::field("conversation_id", &TurnRecord::conversation_id),
      encoding::field("sender", &TurnRecord::sender),
      encoding::field("addressees", &TurnRecord::addressees),
      encoding::field("turn_type", &TurnRecord::turn_type),
      encoding::field("in_reply_to", &TurnRecord::in_reply_to),
      encoding::field("text", &TurnRecord::text).omit_if_empty(),
      encoding::field("payload", &TurnRecord::payload),
      encoding::field("tokens_used", &TurnRecord::tokens_used),
      encoding::field("cost_usd", &TurnRecord::cost_usd),
      encoding::field("idempotency_key", &TurnRecord::idempotency_key).omit_if_empty(),
      encoding::field("final_pass", &TurnRecord::final_pass).omit_if_false(),
      encoding::field("emitted_at", &TurnRecord::emitted_at));
};

template struct encoding::RecordCodec<TurnRecord, encoding::Access::write_only>;

}  // namespace agent_proto
