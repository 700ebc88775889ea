#pragma once

// What travels between the two sides of a held call: the decision a recorded click hands to the
// parked call (`ApprovalDecision`), and the outcome of a wait that ends in approval
// (`ApprovalResolution`). A denial, a time-out and every failure are `FrameworkError` values
// instead. Plain values; the decision words are not checked here.

#include <optional>
#include <string>
#include <string_view>

#include "agent_proto/json/json.hpp"

namespace agent_runtime::hitl {

// The decision words a ledger record can move to, and the one it starts with.
inline constexpr std::string_view kApprove = "approve";
inline constexpr std::string_view kDeny = "deny";
inline constexpr std::string_view kPending = "pending";

// The reason of a denial written when an approval's time ran out.
inline constexpr std::string_view kTimedOutReason = "approval_timed_out";

struct ApprovalDecision {
  std::string decision;  // "approve" or "deny" as clicked
  std::optional<std::string> reason;

  friend bool operator==(const ApprovalDecision&, const ApprovalDecision&) = default;
};

struct ApprovalResolution {
  // The payload of the suspension as it was when the call was suspended; the call goes on
  // with it.
  agent_proto::Json payload;

  friend bool operator==(const ApprovalResolution&, const ApprovalResolution&) = default;
};

}  // namespace agent_runtime::hitl
