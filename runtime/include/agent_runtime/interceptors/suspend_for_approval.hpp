#pragma once

// An interceptor's request to hold a tool or skill call until a person approves it, read from
// its answer to "interceptor.invoke". The tool-call path runs its before-hook chain itself and
// hands a suspension to the approvals coordinator; the generic hook call never suspends.

#include <optional>
#include <string>

#include "agent_proto/json/json.hpp"

namespace agent_runtime::interceptors {

// The seconds a suspension waits for a decision when the answer names none.
inline constexpr double kDefaultApprovalTimeoutSecs = 60.0;

struct SuspendForApproval {
  // The id under which the approval is recorded and decided.
  std::string approval_id;
  // The kind and name of the held call, and its arguments' digest, as the interceptor states them.
  std::string target_kind;
  std::string target_name;
  std::string args_hash;
  // Seconds to wait for a decision: the answer's number, whatever its sign or size.
  double timeout_secs = kDefaultApprovalTimeoutSecs;
  // A copy of the hook payload current when the answer came.
  agent_proto::Json payload;

  friend bool operator==(const SuspendForApproval&, const SuspendForApproval&) = default;
};

// The suspension `answer` asks for: when its "outcome" is exactly the text
// "suspend_for_approval" and "approval_id", "target_kind", "target_name" and "args_hash" are all
// texts. "timeout_secs" is taken when it is a JSON number (an integer is converted to a float),
// else it is 60. `payload` is copied into the suspension. None for any other answer (not an
// object, another outcome, a missing or non-text id field): such an answer is not a suspension.
// Pure.
[[nodiscard]] std::optional<SuspendForApproval> parse_suspend_outcome(const agent_proto::Json& answer,
                                                                      const agent_proto::Json& payload);

}  // namespace agent_runtime::interceptors
