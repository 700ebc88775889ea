#pragma once

// The summary of one session in a listing: its id, times, active branch and the sizes of its
// two maps. A store that holds whole sessions builds it with `summary_of`; a store that keeps
// summaries apart keeps the same values. It is never turned back into a session.

#include <cstdint>
#include <optional>
#include <string>

#include "agent_proto/encoding/record.hpp"
#include "agent_sessions/model/session.hpp"

namespace agent_sessions::model {

struct SessionMeta {
  std::string id;
  Timestamp created_at;
  Timestamp updated_at;
  std::optional<std::string> active_branch;
  std::uint64_t node_count = 0;
  std::uint64_t checkpoint_count = 0;

  friend bool operator==(const SessionMeta&, const SessionMeta&) = default;
};

// summary_of()
//
// The summary of `session`: its own `id` (not any name it is stored under), `created_at`,
// `updated_at` and `active_branch`, and the number of entries of `nodes` and `checkpoints`.
// Cannot fail.
[[nodiscard]] SessionMeta summary_of(const Session& session);

}  // namespace agent_sessions::model

// An object only: `active_branch` left out when absent and read as absent when missing or null;
// the two counts required, integers from 0 to the largest unsigned 64-bit value (a negative or
// fractional number is a value of the wrong type).
namespace agent_proto::encoding {

template <>
struct Codec<agent_sessions::model::SessionMeta> : RecordCodec<agent_sessions::model::SessionMeta> {};
extern template struct RecordCodec<agent_sessions::model::SessionMeta>;

}  // namespace agent_proto::encoding
