#pragma once

// The one error of the operations that change a session in place: the node or checkpoint they
// act on is not in the session, or there is no active branch to default to. Its message is the
// whole text that the session requests report. It carries no code of its own: the request
// handlers decide how to answer it.

#include <cstdint>
#include <string>

namespace agent_sessions::model {

class SessionModelError {
 public:
  enum class Kind : std::uint8_t {
    NodeNotFound,        // carries the node id looked for
    CheckpointNotFound,  // carries the checkpoint name looked for
    NoActiveBranch,      // carries nothing
  };

  static SessionModelError node_not_found(std::string node_id) {
    return SessionModelError(Kind::NodeNotFound, std::move(node_id));
  }
  static SessionModelError checkpoint_not_found(std::string name) {
    return SessionModelError(Kind::CheckpointNotFound, std::move(name));
  }
  static SessionModelError no_active_branch() { return SessionModelError(Kind::NoActiveBranch, {}); }

  Kind kind() const { return kind_; }
  // The node id or checkpoint name the error carries; empty for NoActiveBranch.
  const std::string& subject() const { return subject_; }

  // "node '{}' not found in session", "checkpoint '{}' not found" or "session has no active
  // branch"; the carried text is inserted unchanged.
  std::string message() const;

  friend bool operator==(const SessionModelError&, const SessionModelError&) = default;

 private:
  SessionModelError(Kind kind, std::string subject) : kind_(kind), subject_(std::move(subject)) {}

  Kind kind_;
  std::string subject_;
};

}  // namespace agent_sessions::model
