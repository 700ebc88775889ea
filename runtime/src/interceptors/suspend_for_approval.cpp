/*
 * Reads an interceptor's answer as a request to suspend the call for approval. The answer must be
 * an object whose "outcome" text is "suspend_for_approval" and which carries four text members.
 * From that it builds a SuspendForApproval that keeps the given payload and takes "timeout_secs"
 * when it is numeric.
 */
#include "agent_runtime/interceptors/suspend_for_approval.hpp"

#include <string_view>

namespace agent_runtime::interceptors {

using agent_proto::Json;

namespace {

// The text member `name` of `answer`, or none.
std::optional<std::string> text_member(const Json& answer, std::string_view name) {
  const auto found = answer.find(name);
  if (found == answer.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

}  // namespace

std::optional<SuspendForApproval> parse_suspend_outcome(const Json& answer, const Json& payload) {
  if (!answer.is_object()) return std::nullopt;
  // An absent or non-text "outcome" gives an empty optional, which compares unequal here, so it is
  // rejected like any other outcome.
  if (text_member(answer, "outcome") != "suspend_for_approval") return std::nullopt;
  auto approval_id = text_member(answer, "approval_id");
  auto target_kind = text_member(answer, "target_kind");
  auto target_name = text_member(answer, "target_name");
  auto args_hash = text_member(answer, "args_hash");
  // A single missing or non-text member, such as a numeric args_hash, rejects the whole answer
  // rather than giving a partial suspension.
  if (!approval_id || !target_kind || !target_name || !args_hash) return std::nullopt;
  SuspendForApproval suspension{std::move(*approval_id), std::move(*target_kind), std::move(*target_name),
                                std::move(*args_hash),   kDefaultApprovalTimeoutSecs, payload};
  const auto timeout = answer.find("timeout_secs");
  // A non-numeric timeout, such as the string "30", is ignored and kDefaultApprovalTimeoutSecs
  // stays.
  if (timeout != answer.end() && timeout->is_number()) suspension.timeout_secs = timeout->get<double>();
  return suspension;
}

}  // namespace agent_runtime::interceptors
