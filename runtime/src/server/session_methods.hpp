#pragma once

// The request handlers of sessions: "session.list", "session.load", "session.save",
// "session.delete", "session.branch", "session.checkpoint_create" and
// "session.checkpoint_restore". Each reads its parameters in a fixed order, refusing bad ones
// before any store is called, hands the work to agent_runtime/sessions/session_requests.hpp for
// the caller's organisation (in multi-tenant operation the caller's own, else the server's
// default organisation, "default" when none is set; never a parameter), and shapes the answer.
// Sessions and summaries are answered in their JSON forms, times as RFC 3339 texts in UTC with
// "Z" and a fraction only when it is not zero. Errors built here are not retryable and carry no
// details; errors of the stores and the version conflicts pass through unchanged.

#include <memory>
#include <string>
#include <string_view>

#include "agent_runtime/server/method_table.hpp"

namespace agent_runtime::server::methods {

// The text parameter `key` of `params`. Error: PROTO_MALFORMED_MESSAGE "{method} missing '{key}'"
// when it is absent or not a JSON string ("" is a value).
[[nodiscard]] std::expected<std::string, agent_proto::FrameworkError> require_str_param(const agent_proto::Json& params,
                                                                                        std::string_view key,
                                                                                        std::string_view method);

// {"sessions": [summary, ...]} in the store's order.
[[nodiscard]] agent_async::Task<MethodResult> handle_session_list(std::shared_ptr<const RuntimeServer> server,
                                                                  const agent_proto::Json& params,
                                                                  const auth::Principal& caller,
                                                                  const std::string& handle);

// The session of the text "id".
[[nodiscard]] agent_async::Task<MethodResult> handle_session_load(std::shared_ptr<const RuntimeServer> server,
                                                                  const agent_proto::Json& params,
                                                                  const auth::Principal& caller,
                                                                  const std::string& handle);

// Stores "session" (a session object) and answers {"id", "updated_at": the new stamp}; with
// "expected_updated_at" (an RFC 3339 text; null counts as absent) only when the stored session
// carries that stamp. Errors, in the order checked: PROTO_MALFORMED_MESSAGE "session.save missing
// 'session'", "Invalid session payload: {reader's text}", "session.save 'expected_updated_at'
// must be an RFC3339 datetime: {reader's text}"; then those of `sessions::session_save`.
[[nodiscard]] agent_async::Task<MethodResult> handle_session_save(std::shared_ptr<const RuntimeServer> server,
                                                                  const agent_proto::Json& params,
                                                                  const auth::Principal& caller,
                                                                  const std::string& handle);

// Removes the session of the text "id" and answers {"id"}.
[[nodiscard]] agent_async::Task<MethodResult> handle_session_delete(std::shared_ptr<const RuntimeServer> server,
                                                                    const agent_proto::Json& params,
                                                                    const auth::Principal& caller,
                                                                    const std::string& handle);

// "id", "from_node_id" and the optional text "label" (any other value counts as none); answers
// the session after the change.
[[nodiscard]] agent_async::Task<MethodResult> handle_session_branch(std::shared_ptr<const RuntimeServer> server,
                                                                    const agent_proto::Json& params,
                                                                    const auth::Principal& caller,
                                                                    const std::string& handle);

// "id", "name" and the optional text "node_id"; answers {"name", "node_id", "session"}.
[[nodiscard]] agent_async::Task<MethodResult> handle_session_checkpoint_create(
    std::shared_ptr<const RuntimeServer> server, const agent_proto::Json& params, const auth::Principal& caller,
    const std::string& handle);

// "id" and "name"; answers the session after the change.
[[nodiscard]] agent_async::Task<MethodResult> handle_session_checkpoint_restore(
    std::shared_ptr<const RuntimeServer> server, const agent_proto::Json& params, const auth::Principal& caller,
    const std::string& handle);

}  // namespace agent_runtime::server::methods
