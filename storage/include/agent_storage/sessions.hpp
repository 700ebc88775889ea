#pragma once

// Chat sessions as the store keeps them: the whole session tree as opaque JSON bytes, plus the
// summary columns that a listing reads without touching the tree. A session belongs to one
// organisation and is addressed by (organisation, id): no organisation reads, replaces or
// deletes another's session. The store neither parses the blob nor checks the columns
// against it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent_proto/time/timestamp.hpp"

namespace agent_storage::sessions {

struct SessionMetaRow {
  std::string id;  // unique across all organisations
  std::string org_id;
  std::optional<std::string> active_branch;
  std::int64_t node_count = 0;
  std::int64_t checkpoint_count = 0;
  agent_proto::time::Timestamp created_at{};
  agent_proto::time::Timestamp updated_at{};

  friend bool operator==(const SessionMetaRow&, const SessionMetaRow&) = default;
};

struct SessionBlobRecord {
  std::string id;
  std::string org_id;
  std::optional<std::string> active_branch;
  std::int64_t node_count = 0;
  std::int64_t checkpoint_count = 0;
  std::vector<std::uint8_t> blob;  // the session tree as JSON text, returned unchanged
  agent_proto::time::Timestamp created_at{};
  agent_proto::time::Timestamp updated_at{};

  friend bool operator==(const SessionBlobRecord&, const SessionBlobRecord&) = default;
};

// The same fields as `SessionBlobRecord`; both times are the caller's.
using UpsertSessionRequest = SessionBlobRecord;

}  // namespace agent_storage::sessions
