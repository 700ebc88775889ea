#pragma once

// One turn of a conversation room, a speech act or a pass, as the conversation service records it
// and hands it out: in the answers of the speech-act requests, in transcripts, and as the payload
// of the room's turn events. Written only; a resumed room's turns are rebuilt by the service from
// its stored rows.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent_proto/encoding/record.hpp"
#include "agent_proto/json/json.hpp"
#include "agent_proto/types/conversation_values.hpp"

namespace agent_proto {

struct TurnRecord {
  std::string turn_id;
  std::string conversation_id;
  std::string sender;
  std::vector<std::string> addressees;
  TurnType turn_type = TurnType::speak;
  std::optional<std::string> in_reply_to;
  std::string text;                   // empty means none
  std::optional<Json> payload;        // a present payload may hold JSON null
  std::optional<std::uint64_t> tokens_used;
  std::optional<double> cost_usd;     // US dollars
  std::string idempotency_key;        // empty means none
  bool final_pass = false;
  std::string emitted_at;             // RFC 3339

  friend bool operator==(const TurnRecord&, const TurnRecord&) = default;
};

// Written only. Left out: an absent `in_reply_to`, `payload`, `tokens_used` or `cost_usd`, an
// empty `text` or `idempotency_key`, and `final_pass` when false. `addressees` is always an array;
// a cost that is not finite is written as null.
template <>
struct encoding::Codec<TurnRecord> : encoding::RecordCodec<TurnRecord, encoding::Access::write_only> {};
extern template struct encoding::RecordCodec<TurnRecord, encoding::Access::write_only>;

}  // namespace agent_proto
