#pragma once

// What a room does when one of its participants crashes (a worker fails in a streamed workflow
// run), by its `participant_crash_policy`: the worker's turn is passed for it with the reason
// "crashed", nothing happens, or the room closes with participant_crash. Deciding, and the hook
// that connects streamed runs to the manager's `notify_worker_crashed`, which carries it out.

#include <memory>
#include <string>

#include "agent_proto/types/conversation_values.hpp"
#include "agent_runtime/workflow/worker_crash_hook.hpp"

namespace agent_runtime::conversation {

class ConversationManager;

struct CrashOutcome {
  enum class Kind { auto_pass, wait, terminate };
  Kind kind = Kind::wait;
  std::string worker;  // the worker passed for (auto_pass)
  std::string reason;  // the pass's reason: "crashed" (auto_pass)

  friend bool operator==(const CrashOutcome&, const CrashOutcome&) = default;
};

// The outcome of `policy` for the crash of `worker`. Pure; never fails.
[[nodiscard]] CrashOutcome outcome_for(agent_proto::ParticipantCrashPolicy policy, std::string worker);

// The hook through which streamed runs report crashes to the rooms of `manager` (not null; the
// hook keeps it alive): `notify_worker_crashed` for the worker, reaching only the rooms of the
// run's organisation when `multi_tenant`, every room otherwise.
[[nodiscard]] workflow::WorkerCrashHook crash_hook(std::shared_ptr<ConversationManager> manager, bool multi_tenant);

}  // namespace agent_runtime::conversation
