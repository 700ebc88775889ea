#pragma once

// Test helpers: instants from RFC 3339 text, and sessions built node by node.

#include <cstddef>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "agent_proto/encoding/codec.hpp"
#include "agent_proto/time/timestamp.hpp"
#include "agent_sessions/model/session.hpp"
#include "agent_sessions/model/session_meta.hpp"
#include "support/timestamps.hpp"

namespace agent_sessions::model {

// Failure output shows records as their compact JSON text.
[[maybe_unused]] inline void PrintTo(const Session& session, std::ostream* os) {
  *os << agent_proto::encoding::to_text(session);
}
[[maybe_unused]] inline void PrintTo(const SessionMeta& meta, std::ostream* os) {
  *os << agent_proto::encoding::to_text(meta);
}

}  // namespace agent_sessions::model

namespace agent_sessions::test_support {

using agent_proto::test_support::at;
using agent_proto::time::Timestamp;

// A message node with one text block, made at `when`.
inline model::MessageNode text_node(std::string id, std::optional<std::string> parent, agent_proto::Role role,
                                    std::string text, Timestamp when) {
  model::MessageNode node;
  node.id = std::move(id);
  node.parent_id = std::move(parent);
  node.role = role;
  node.content.push_back(agent_proto::ContentBlock::Text{std::move(text)});
  node.metadata.timestamp = when;
  return node;
}

// A session `id` holding a chain of `length` nodes "n0" <- "n1" <- ..., each with `text` and its
// index; "n0" is the root and the last node heads the active branch.
inline model::Session chain_session(std::string id, std::size_t length, std::string_view text = "hello") {
  model::Session session;
  session.id = std::move(id);
  session.created_at = at("2025-01-02T03:04:05Z");
  session.updated_at = at("2025-01-02T03:04:05.120Z");
  for (std::size_t i = 0; i < length; ++i) {
    std::string node_id = "n" + std::to_string(i);
    std::optional<std::string> parent;
    if (i > 0) parent = "n" + std::to_string(i - 1);
    const auto role = i % 2 == 0 ? agent_proto::Role::user : agent_proto::Role::assistant;
    auto node = text_node(node_id, parent, role, std::string(text) + " " + std::to_string(i),
                          session.created_at + std::chrono::milliseconds(i));
    if (role == agent_proto::Role::assistant) {
      node.metadata.model = "model-x";
      node.metadata.usage = agent_proto::UsageStats{10, 20, 0, 0, 0.0025};
    }
    session.nodes.emplace(std::move(node_id), std::move(node));
  }
  if (length > 0) {
    session.root_id = "n0";
    session.active_branch = "n" + std::to_string(length - 1);
  }
  return session;
}

}  // namespace agent_sessions::test_support
