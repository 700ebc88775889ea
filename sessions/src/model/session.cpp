/*
 * Implements the three in-place edits of a session and the field tables from which its JSON codec
 * is built. Each edit first checks that the node or checkpoint it targets exists and, if not,
 * returns a SessionModelError with the session untouched; only on success does it change the
 * session and stamp `updated_at` with the current time. The Fields tables pair each JSON key with
 * a member for NodeMetadata, MessageNode and Session, and the explicit instantiations at the end
 * compile their record codecs in this file.
 */
#include "agent_sessions/model/session.hpp"

#include <utility>

#include "agent_proto/encoding/record_impl.hpp"
#include "agent_proto/encoding/timestamp_codec.hpp"

namespace agent_sessions::model {

// A missing node fails before anything changes. A given label is written onto that node's
// metadata, while an absent label leaves any existing label as it is.
std::expected<void, SessionModelError> Session::branch_from(const std::string& node_id,
                                                            std::optional<std::string> label) {
  const auto node = nodes.find(node_id);
  if (node == nodes.end()) return std::unexpected(SessionModelError::node_not_found(node_id));
  if (label) node->second.metadata.branch_label = std::move(label);
  active_branch = node_id;
  updated_at = agent_proto::time::now();
  return {};
}

std::expected<std::string, SessionModelError> Session::checkpoint_create(const std::string& name,
                                                                         std::optional<std::string> node_id) {
  // With no node given the active branch is the target, so its absence is the first failure,
  // whatever nodes the session holds.
  if (!node_id && !active_branch) return std::unexpected(SessionModelError::no_active_branch());
  // An explicit node id wins over the active branch. The checkpoint is stored only after its
  // target is known to exist, so a failed call never leaves a checkpoint naming a missing node.
  std::string target = node_id ? std::move(*node_id) : *active_branch;
  if (!nodes.contains(target)) return std::unexpected(SessionModelError::node_not_found(std::move(target)));
  // An existing checkpoint of the same name is overwritten, not refused.
  checkpoints.insert_or_assign(name, target);
  updated_at = agent_proto::time::now();
  return target;
}

std::expected<std::string, SessionModelError> Session::checkpoint_restore(const std::string& name) {
  const auto checkpoint = checkpoints.find(name);
  if (checkpoint == checkpoints.end()) return std::unexpected(SessionModelError::checkpoint_not_found(name));
  const std::string& target = checkpoint->second;
  // The checkpoint map holds plain node ids that need not name a node still present, so the target
  // is checked again; a dangling one fails with NodeNotFound and leaves the active branch as it
  // was.
  if (!nodes.contains(target)) return std::unexpected(SessionModelError::node_not_found(target));
  active_branch = target;
  updated_at = agent_proto::time::now();
  return target;
}

}  // namespace agent_sessions::model

namespace agent_proto::encoding {

using agent_sessions::model::MessageNode;
using agent_sessions::model::NodeMetadata;
using agent_sessions::model::Session;

template <>
struct Fields<NodeMetadata> {
  static constexpr auto value = record("NodeMetadata",
      field("timestamp", &NodeMetadata::timestamp),
      field("model", &NodeMetadata::model),
      field("usage", &NodeMetadata::usage),
      field("branch_label", &NodeMetadata::branch_label)).objects_only();
};

template <>
struct Fields<MessageNode> {
  static constexpr auto value = record("MessageNode",
      field("id", &MessageNode::id),
      field("parent_id", &MessageNode::parent_id),
      field("role", &MessageNode::role),
      field("content", &MessageNode::content),
      field("metadata", &MessageNode::metadata)).objects_only();
};

template <>
struct Fields<Session> {
  static constexpr auto value = record("Session",
      field("id", &Session::id),
      field("created_at", &Session::created_at),
      field("updated_at", &Session::updated_at),
      field("nodes", &Session::nodes).defaulted(),
      field("root_id", &Session::root_id),
      field("active_branch", &Session::active_branch),
      field("checkpoints", &Session::checkpoints).defaulted()).objects_only();
};

// Explicit instantiations compile the record codecs of all three types in this translation unit.
template struct RecordCodec<NodeMetadata>;
template struct RecordCodec<MessageNode>;
template struct RecordCodec<Session>;

}  // namespace agent_proto::encoding
