#pragma once

// A chat session as a tree of messages: every node names its parent, so a conversation can fork
// at any message; one node heads the active branch, and named checkpoints remember nodes to
// return to. The records are plain values created by clients and carried whole between the
// client, the runtime and the stores. Three operations change a session in place; nothing here
// adds or removes nodes, and nothing checks the tree's shape (parent links, `root_id`,
// `active_branch` and checkpoints may name nodes that do not exist).

#include <expected>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "agent_proto/encoding/record.hpp"
#include "agent_proto/time/timestamp.hpp"
#include "agent_proto/types/content_block.hpp"
#include "agent_proto/types/context.hpp"
#include "agent_proto/types/usage_stats.hpp"
#include "agent_sessions/model/session_model_error.hpp"

namespace agent_sessions::model {

using agent_proto::time::Timestamp;

// Bookkeeping of one message.
struct NodeMetadata {
  Timestamp timestamp;                       // when the message was made
  std::optional<std::string> model;          // the language model that produced it
  std::optional<agent_proto::UsageStats> usage;  // tokens and cost of producing it
  std::optional<std::string> branch_label;   // label given by `Session::branch_from`

  friend bool operator==(const NodeMetadata&, const NodeMetadata&) = default;
};

// One message of the tree. Its `id` is kept as given and never compared with the key under
// which the session holds it.
struct MessageNode {
  std::string id;
  std::optional<std::string> parent_id;  // absent for a root
  agent_proto::Role role = agent_proto::Role::user;
  std::vector<agent_proto::ContentBlock> content;
  NodeMetadata metadata;

  friend bool operator==(const MessageNode&, const MessageNode&) = default;
};

// A whole session. Ids and checkpoint names are any texts, compared byte for byte; nodes and
// checkpoints are found by hashed lookup on their key, and nothing depends on the order in which
// the maps iterate.
struct Session {
  std::string id;
  Timestamp created_at;                                  // never changed by the runtime
  Timestamp updated_at;                                  // set by every successful operation
  std::unordered_map<std::string, MessageNode> nodes;    // keyed by node id
  std::optional<std::string> root_id;
  std::optional<std::string> active_branch;              // id of the node heading the active branch
  std::unordered_map<std::string, std::string> checkpoints;  // checkpoint name -> node id

  // branch_from()
  //
  // Makes the node keyed `node_id` the head of the active branch. With a label, the label
  // replaces the node's `metadata.branch_label`; without one the old label stays. Sets
  // `updated_at` to the current time. Error: NodeNotFound carrying `node_id` when no node has
  // that key; the session is then unchanged. Not thread-safe: needs exclusive access.
  [[nodiscard]] std::expected<void, SessionModelError> branch_from(const std::string& node_id,
                                                                   std::optional<std::string> label);

  // checkpoint_create()
  //
  // Stores the checkpoint `name` (any text, the empty one included) at `node_id`, or at
  // `active_branch` when no node id is given, replacing a checkpoint of that name. Sets
  // `updated_at` to the current time and returns the node id the checkpoint now stands at;
  // `active_branch` is not changed. Errors, checked in this order, each leaving the session
  // unchanged: NoActiveBranch when no node id is given and `active_branch` is absent;
  // NodeNotFound carrying the target when no node has that key.
  [[nodiscard]] std::expected<std::string, SessionModelError> checkpoint_create(
      const std::string& name, std::optional<std::string> node_id);

  // checkpoint_restore()
  //
  // Makes the node of checkpoint `name` the head of the active branch, sets `updated_at` to the
  // current time and returns that node id. The checkpoint stays and no node is removed. Errors,
  // each leaving the session unchanged: CheckpointNotFound carrying `name`; NodeNotFound
  // carrying the checkpoint's node id when that node is gone.
  [[nodiscard]] std::expected<std::string, SessionModelError> checkpoint_restore(const std::string& name);

  friend bool operator==(const Session&, const Session&) = default;
};

}  // namespace agent_sessions::model

// The JSON form of the three records: objects only (no positional array form), members named
// as the fields. Optional fields are left out when absent and read as absent when missing or
// null; "nodes" and "checkpoints" are always written and read as empty when missing. Timestamps
// are RFC 3339 strings in UTC with "Z" and a fraction only when it is not zero.
namespace agent_proto::encoding {

template <>
struct Codec<agent_sessions::model::NodeMetadata> : RecordCodec<agent_sessions::model::NodeMetadata> {};
extern template struct RecordCodec<agent_sessions::model::NodeMetadata>;

template <>
struct Codec<agent_sessions::model::MessageNode> : RecordCodec<agent_sessions::model::MessageNode> {};
extern template struct RecordCodec<agent_sessions::model::MessageNode>;

template <>
struct Codec<agent_sessions::model::Session> : RecordCodec<agent_sessions::model::Session> {};
extern template struct RecordCodec<agent_sessions::model::Session>;

}  // namespace agent_proto::encoding
