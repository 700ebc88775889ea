#pragma once

// The errors of the conversation rooms, each built in one place with its code, exact wording and
// detail keys. None is retryable or carries partial output; names and tenants are inserted as
// they are, never escaped.

#include <optional>
#include <string>
#include <string_view>

#include "agent_proto/error/framework_error.hpp"
#include "agent_proto/types/conversation_values.hpp"
#include "agent_proto/types/termination_reason.hpp"

namespace agent_runtime::conversation {

// CONVERSATION_NOT_FOUND "conversation '{name}' not found for tenant '{tenant_id}'", details
// {"name": name, "tenant_id": tenant_id}.
[[nodiscard]] agent_proto::FrameworkError conversation_not_found(std::string_view name, std::string_view tenant_id);

// CONVERSATION_TERMINATED "conversation '{name}' is terminated (reason {reason})", the reason
// written "Some(TurnCap)" and so on, or "None" when none is set; no details.
[[nodiscard]] agent_proto::FrameworkError conversation_terminated(std::string_view name,
                                                                  std::optional<agent_proto::TerminationReason> reason);

// CONVERSATION_PARTICIPANT_NOT_IN_ROOM, no details, for a turn's sender (or a floor's target):
//   observer_cannot_speak  "worker '{worker}' is an observer of '{name}' and cannot speak";
//   worker_has_left        "worker '{worker}' has left '{name}'";
//   not_a_participant      "worker '{worker}' is not a participant in '{name}'".
[[nodiscard]] agent_proto::FrameworkError observer_cannot_speak(std::string_view worker, std::string_view name);
[[nodiscard]] agent_proto::FrameworkError worker_has_left(std::string_view worker, std::string_view name);
[[nodiscard]] agent_proto::FrameworkError not_a_participant(std::string_view worker, std::string_view name);

// CONVERSATION_SHAPE_VIOLATION "verb {Verb} is not allowed in conversation '{name}' (shape
// {Shape})" with the CamelCase names, details {"name": name, "verb": Verb}.
[[nodiscard]] agent_proto::FrameworkError verb_not_allowed(agent_proto::TurnType turn_type, std::string_view name,
                                                           agent_proto::ConversationShape shape);

// CONVERSATION_CONFIG_INVALID "idempotency_required=true; every speech-act must carry an
// idempotency_key", no details.
[[nodiscard]] agent_proto::FrameworkError idempotency_key_required();

// The refusals of a room's creation, CONVERSATION_CONFIG_INVALID:
//   blank_conversation_name   "conversation name must be non-empty", no details;
//   no_participants           "conversation requires at least one participant", {"name"};
//   verb_outside_shape        "verb {Verb} is not in shape {Shape}'s vocabulary",
//                             {"name", "shape": Shape, "verb": Verb};
//   convergence_outside_decision  "convergence_count is only available in shape=\"decision\"",
//                             {"name", "shape": Shape};
//   conversation_exists       "conversation '{name}' already exists for tenant '{tenant_id}'",
//                             {"name", "tenant_id"}.
[[nodiscard]] agent_proto::FrameworkError blank_conversation_name();
[[nodiscard]] agent_proto::FrameworkError no_participants(std::string_view name);
[[nodiscard]] agent_proto::FrameworkError verb_outside_shape(std::string_view name, agent_proto::ConversationShape shape,
                                                             agent_proto::TurnType turn_type);
[[nodiscard]] agent_proto::FrameworkError convergence_outside_decision(std::string_view name,
                                                                       agent_proto::ConversationShape shape);
[[nodiscard]] agent_proto::FrameworkError conversation_exists(std::string_view name, std::string_view tenant_id);

// CONVERSATION_DISPATCH_FAILED "persist conversation: {storage error text}", no details.
[[nodiscard]] agent_proto::FrameworkError conversation_not_persisted(std::string_view storage_error);

// CONVERSATION_PARTICIPANT_NOT_IN_ROOM "room is sealed and worker was not in the original
// participant list", {"name", "worker"}.
[[nodiscard]] agent_proto::FrameworkError room_sealed(std::string_view name, std::string_view worker);

// CONVERSATION_PARTICIPANT_NOT_IN_ROOM "worker '{caller}' may not give_floor in '{name}' (not the
// moderator and not a participant)", {"name", "caller", "moderator": name or null}.
[[nodiscard]] agent_proto::FrameworkError may_not_give_floor(std::string_view name, std::string_view caller,
                                                             const std::optional<std::string>& moderator);

// INTERNAL_ERROR "waiting for conversation '{name}' was cancelled": the task was cancelled while
// it waited for the room's lock, and nothing was changed.
[[nodiscard]] agent_proto::FrameworkError room_wait_cancelled(std::string_view name);

}  // namespace agent_runtime::conversation
