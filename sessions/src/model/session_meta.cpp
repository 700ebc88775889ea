/*
 * Builds a session's summary and defines the JSON fields of SessionMeta. The two counts are
 * encoded with CountCodec instead of the field's default codec.
 */
#include "agent_sessions/model/session_meta.hpp"

#include "agent_proto/encoding/record_impl.hpp"
#include "agent_proto/encoding/timestamp_codec.hpp"

namespace agent_sessions::model {

// The sizes are widened to 64 bits, so the summary has the same width on every platform. An empty
// session gives counts of 0, and an absent `active_branch` stays absent.
SessionMeta summary_of(const Session& session) {
  return SessionMeta{session.id,
                     session.created_at,
                     session.updated_at,
                     session.active_branch,
                     static_cast<std::uint64_t>(session.nodes.size()),
                     static_cast<std::uint64_t>(session.checkpoints.size())};
}

}  // namespace agent_sessions::model

namespace agent_proto::encoding {

using agent_sessions::model::SessionMeta;

template <>
struct Fields<SessionMeta> {
  static constexpr auto value = record("SessionMeta",
      field("id", &SessionMeta::id),
      field("created_at", &SessionMeta::created_at),
      field("updated_at", &SessionMeta::updated_at),
      field("active_branch", &SessionMeta::active_branch),
      field("node_count", &SessionMeta::node_count).codec<CountCodec>(),
      field("checkpoint_count", &SessionMeta::checkpoint_count).codec<CountCodec>()).objects_only();
};

// The codec is compiled here once, matching the extern declaration in the header.
template struct RecordCodec<SessionMeta>;

}  // namespace agent_proto::encoding
