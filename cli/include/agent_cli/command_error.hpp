#pragma once

// The error a command of the `quelmo` program ends with: a message and the chain of causes that
// led to it, outermost first. The program entry prints it ("Error: " with the message, then the
// causes under "Caused by:") and ends with status 1. It carries no code: what a command failed
// on is told to the operator, not to another program.

#include <string>
#include <utility>
#include <vector>

namespace agent_cli {

class CommandError {
 public:
  // An error with `message` and no cause.
  explicit CommandError(std::string message) : message_(std::move(message)) {}

  // An error with `message` caused by `cause`: the cause's message becomes the first entry of
  // the chain, followed by the cause's own causes.
  [[nodiscard]] static CommandError caused_by(std::string message, const CommandError& cause);

  // The same error with `cause` appended as the innermost cause.
  [[nodiscard]] CommandError with_cause(std::string cause) &&;

  [[nodiscard]] const std::string& message() const noexcept { return message_; }
  // The causes, outermost first; empty when the error has none.
  [[nodiscard]] const std::vector<std::string>& causes() const noexcept { return causes_; }

  friend bool operator==(const CommandError&, const CommandError&) = default;

 private:
  std::string message_;
  std::vector<std::string> causes_;
};

}  // namespace agent_cli
