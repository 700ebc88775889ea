/*
 * Builds chained command errors whose causes are kept as one flat list of texts.
 */
#include "agent_cli/command_error.hpp"

namespace agent_cli {

CommandError CommandError::caused_by(std::string message, const CommandError& cause) {
  CommandError error(std::move(message));
  error.causes_.reserve(cause.causes_.size() + 1);
  // The wrapped error's own message becomes the first cause, followed by its causes. For example,
  // wrapping A (causes [B]) in M gives M with causes [A, B].
  error.causes_.push_back(cause.message_);
  error.causes_.insert(error.causes_.end(), cause.causes_.begin(), cause.causes_.end());
  return error;
}

CommandError CommandError::with_cause(std::string cause) && {
  causes_.push_back(std::move(cause));
  return std::move(*this);
}

}  // namespace agent_cli
