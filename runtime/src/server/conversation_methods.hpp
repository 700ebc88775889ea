#pragma once

// The request handlers of conversation rooms: "conversation.create", the participant requests
// (join, leave, the five speech acts, pass, give_floor, next_speaker) and the reading and
// administration requests (poll, get_transcript, describe, list_active, terminate), and resume.
// Each reads
// its parameters in a fixed order with the conversation readers (the object, then the required
// texts, then "tenant_id", then the optional keys; a required text is trimmed and must not be
// blank), settles the tenant, and drives the conversation manager; the rooms and their rules are
// in agent_runtime/conversation.
//
// The tenant: "tenant_id" when it is a JSON text (untrimmed, "" allowed), else "default". In
// multi-tenant operation it is settled by `caller_tenant`: absent means the caller's
// organisation, another organisation is refused with AUTHORIZATION_DENIED unless the caller is
// "super_admin". Also in multi-tenant operation, the worker a request acts as ("sender", "worker"
// or "caller") must be one the calling connection registered, unless the caller's scope satisfies
// "conversation_admin"; otherwise the scope error for "conversation_admin". Both checks come
// after the parameters are read and checked, before the room is looked up.

#include <memory>
#include <string>

#include "agent_runtime/server/method_table.hpp"

namespace agent_runtime::server::methods {

// "conversation.create": reads the room's configuration (`read_create_params`, "now" from the
// manager's clock), settles its tenant, opens it with `ConversationManager::create` and answers
// the completed configuration. Errors: the readers' and `create`'s, unchanged; the tenant's.
[[nodiscard]] agent_async::Task<MethodResult> conversation_create(std::shared_ptr<const RuntimeServer> server,
                                                         const agent_proto::Json& params,
                                                         const auth::Principal& caller, const std::string& handle);

// "conversation.join": "name", "worker", the tenant; answers {"name", "worker"}.
[[nodiscard]] agent_async::Task<MethodResult> conversation_join(std::shared_ptr<const RuntimeServer> server,
                                                         const agent_proto::Json& params,
                                                         const auth::Principal& caller, const std::string& handle);

// "conversation.leave": as "conversation.join".
[[nodiscard]] agent_async::Task<MethodResult> conversation_leave(std::shared_ptr<const RuntimeServer> server,
                                                         const agent_proto::Json& params,
                                                         const auth::Principal& caller, const std::string& handle);

// The speech acts: `parse_speech` with the method's name, the method's own check
// (CONVERSATION_CONFIG_INVALID "address requires at least one addressee", "reply requires
// in_reply_to", "pushback requires in_reply_to", "agree requires in_reply_to"), the tenant, the
// sender's identity, then `record_turn` with the method's turn type; answers the turn.
[[nodiscard]] agent_async::Task<MethodResult> conversation_speak(std::shared_ptr<const RuntimeServer> server,
                                                         const agent_proto::Json& params,
                                                         const auth::Principal& caller, const std::string& handle);

[[nodiscard]] agent_async::Task<MethodResult> conversation_address(std::shared_ptr<const RuntimeServer> server,
                                                         const agent_proto::Json& params,
                                                         const auth::Principal& caller, const std::string& handle);

[[nodiscard]] agent_async::Task<MethodResult> conversation_reply(std::shared_ptr<const RuntimeServer> server,
                                                         const agent_proto::Json& params,
                                                         const auth::Principal& caller, const std::string& handle);

[[nodiscard]] agent_async::Task<MethodResult> conversation_pushback(std::shared_ptr<const RuntimeServer> server,
                                                         const agent_proto::Json& params,
                                                         const auth::Principal& caller, const std::string& handle);

[[nodiscard]] agent_async::Task<MethodResult> conversation_agree(std::shared_ptr<const RuntimeServer> server,
                                                         const agent_proto::Json& params,
                                                         const auth::Principal& caller, const std::string& handle);

// "conversation.pass": "name", "sender", the tenant, "reason" (a text, else none), "final" (a
// boolean, else false), the sender's identity, then `pass_turn`; answers the turn.
[[nodiscard]] agent_async::Task<MethodResult> conversation_pass(std::shared_ptr<const RuntimeServer> server,
                                                         const agent_proto::Json& params,
                                                         const auth::Principal& caller, const std::string& handle);

// "conversation.give_floor": "name", "target", "caller", the tenant, the caller's identity;
// answers {"name", "target", "caller"}.
[[nodiscard]] agent_async::Task<MethodResult> conversation_give_floor(std::shared_ptr<const RuntimeServer> server,
                                                         const agent_proto::Json& params,
                                                         const auth::Principal& caller, const std::string& handle);

// "conversation.next_speaker": "name", the tenant; answers {"name", "next_speaker": a name or
// null}.
[[nodiscard]] agent_async::Task<MethodResult> conversation_next_speaker(std::shared_ptr<const RuntimeServer> server,
                                                         const agent_proto::Json& params,
                                                         const auth::Principal& caller, const std::string& handle);

// "conversation.poll": "name", the tenant, "since" (a whole number, else 0); the lazy closing
// check, then `poll`; answers {"turns", "cursor", "terminated", "termination_reason"}.
[[nodiscard]] agent_async::Task<MethodResult> conversation_poll(std::shared_ptr<const RuntimeServer> server,
                                                         const agent_proto::Json& params,
                                                         const auth::Principal& caller, const std::string& handle);

// "conversation.get_transcript": "name", the tenant; answers {"turns"} (no closing check).
[[nodiscard]] agent_async::Task<MethodResult> conversation_get_transcript(std::shared_ptr<const RuntimeServer> server,
                                                         const agent_proto::Json& params,
                                                         const auth::Principal& caller, const std::string& handle);

// "conversation.describe": "name", the tenant; the lazy closing check, then `describe`; answers
// {"config", "turns_recorded", "cost_used_usd", "tokens_used", "terminated", "termination_reason"}.
[[nodiscard]] agent_async::Task<MethodResult> conversation_describe(std::shared_ptr<const RuntimeServer> server,
                                                         const agent_proto::Json& params,
                                                         const auth::Principal& caller, const std::string& handle);

// "conversation.list_active": never refuses its parameters; the tenant filter is "tenant_id"
// when the parameters are an object holding a text there (multi-tenant operation: checked and
// defaulted by `caller_tenant_filter`); answers {"conversations": descriptors}.
[[nodiscard]] agent_async::Task<MethodResult> conversation_list_active(std::shared_ptr<const RuntimeServer> server,
                                                         const agent_proto::Json& params,
                                                         const auth::Principal& caller, const std::string& handle);

// "conversation.terminate": "name", the tenant, "reason" (one of the reasons' texts, compared
// exactly; anything else, or none, "manual"); answers {"name", "reason": the requested reason's
// text}, also for a room closed before (whose first reason stays).
[[nodiscard]] agent_async::Task<MethodResult> conversation_terminate(std::shared_ptr<const RuntimeServer> server,
                                                         const agent_proto::Json& params,
                                                         const auth::Principal& caller, const std::string& handle);

// "conversation.resume": "name", the tenant, "since" (a whole number, else 0); brings the room back
// from the database with `ConversationManager::resume` (a held room stays as it is) and answers
// {"config", "transcript": the stored turns after "since"}.
[[nodiscard]] agent_async::Task<MethodResult> conversation_resume(std::shared_ptr<const RuntimeServer> server,
                                                         const agent_proto::Json& params,
                                                         const auth::Principal& caller, const std::string& handle);

}  // namespace agent_runtime::server::methods
