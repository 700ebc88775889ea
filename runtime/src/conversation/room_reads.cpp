/*
 * Declares the JSON field lists for four reply records and instantiates write-only codecs for
 * them, so they can be encoded but not decoded. The first argument of each `field` is the JSON key
 * the member is written under.
 */
#include "agent_runtime/conversation/room_reads.hpp"

#include "agent_proto/encoding/record_impl.hpp"

namespace agent_proto::encoding {

using agent_runtime::conversation::PollResponse;
using agent_runtime::conversation::ResumeOutcome;
using agent_runtime::conversation::RoomDescription;
using agent_runtime::conversation::Transcript;

template <>
struct Fields<PollResponse> {
  // `null_if_absent` writes the key with null when there is no termination reason, instead of
  // leaving it out.
  static constexpr auto value =
      record("PollResponse", field("turns", &PollResponse::turns), field("cursor", &PollResponse::cursor),
             field("terminated", &PollResponse::terminated),
             field("termination_reason", &PollResponse::termination_reason).null_if_absent());
};

template <>
struct Fields<Transcript> {
  static constexpr auto value = record("Transcript", field("turns", &Transcript::turns));
};

template <>
struct Fields<RoomDescription> {
  static constexpr auto value =
      record("RoomDescription", field("config", &RoomDescription::config),
             field("turns_recorded", &RoomDescription::turns_recorded),
             field("cost_used_usd", &RoomDescription::cost_used_usd),
             field("tokens_used", &RoomDescription::tokens_used), field("terminated", &RoomDescription::terminated),
             field("termination_reason", &RoomDescription::termination_reason).null_if_absent());
};

template <>
struct Fields<ResumeOutcome> {
  static constexpr auto value = record("ResumeOutcome", field("config", &ResumeOutcome::config),
                                       field("transcript", &ResumeOutcome::transcript));
};

// Explicit instantiations, so the codecs are compiled once here for every user of these records.
template struct RecordCodec<PollResponse, Access::write_only>;
template struct RecordCodec<ResumeOutcome, Access::write_only>;
template struct RecordCodec<Transcript, Access::write_only>;
template struct RecordCodec<RoomDescription, Access::write_only>;

}  // namespace agent_proto::encoding
