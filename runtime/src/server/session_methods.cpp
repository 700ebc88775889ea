/*
 * Handles the session requests: each one reads and checks its parameters in a fixed order,
 * resolves the caller's organisation through session_org, hands the work to the matching
 * sessions:: request function, and turns the result into JSON. Parameter errors are built by the
 * local helpers and are always reported before the organisation is resolved or any store is
 * called, while errors from the sessions layer are passed on as they come. The organisation is
 * never taken from the parameters, because session_org gives caller_tenant no requested tenant.
 */
#include "server/session_methods.hpp"

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <utility>

#include "agent_proto/encoding/timestamp_codec.hpp"
#include "agent_runtime/server/caller_tenant.hpp"
#include "agent_runtime/server/request_params.hpp"
#include "agent_runtime/server/runtime_server.hpp"
#include "agent_runtime/sessions/session_requests.hpp"
#include "agent_sessions/model/session_json.hpp"

namespace agent_runtime::server::methods {

using agent_proto::FrameworkError;
using agent_proto::FrameworkErrorCode;
using agent_proto::Json;
using agent_proto::time::Timestamp;

namespace {

// The organisation used when the server has no default organisation configured.
constexpr std::string_view kDefaultTenant = "default";

// Errors built here carry only a code and a message, never details.
FrameworkError malformed(std::string message) {
  return FrameworkError(FrameworkErrorCode::ProtoMalformedMessage, std::move(message));
}

// The organisation whose sessions a request of `caller` reaches.
std::expected<std::string, FrameworkError> session_org(const RuntimeServer& server, const auth::Principal& caller) {
  // The fallback is used when multi-tenant operation is off. Passing std::nullopt as the requested
  // tenant means a request can never choose another organisation.
  const std::string fallback = server.default_org_id().value_or(std::string(kDefaultTenant));
  return caller_tenant(server.config().multi_tenant, caller, std::nullopt, fallback);
}

// An optional text parameter: none when absent, null or not a text.
std::optional<std::string> optional_text(const Json& params, std::string_view key) {
  // Any non-text value, for example 5 or an object, counts as absent rather than as an error.
  const auto text = RequestParams(params).text(key);
  if (!text) return std::nullopt;
  return std::string(*text);
}

// "expected_updated_at": none when absent or null, else its instant.
std::expected<std::optional<Timestamp>, FrameworkError> expected_stamp(const Json& params) {
  const Json* value = RequestParams(params).value("expected_updated_at");
  // Null is treated like a missing key, so a client may send "expected_updated_at": null for an
  // unconditional save.
  if (value == nullptr || value->is_null()) return std::optional<Timestamp>();
  // The decoder's own error text is appended to the message so that the client sees why the value
  // was rejected.
  auto stamp = agent_proto::encoding::from_json<Timestamp>(*value);
  if (!stamp) {
    return std::unexpected(
        malformed("session.save 'expected_updated_at' must be an RFC3339 datetime: " + stamp.error().text()));
  }
  return std::optional<Timestamp>(*stamp);
}

// Timestamps are written in UTC with "Z", and a fraction appears only when it is non-zero.
Json stamp_json(Timestamp t) {
  return Json(
      agent_proto::time::format_rfc3339(t, agent_proto::time::Fraction::when_nonzero, agent_proto::time::UtcMark::z));
}

}  // namespace

std::expected<std::string, FrameworkError> require_str_param(const Json& params, std::string_view key,
                                                             std::string_view method) {
  // An empty string is accepted; only a missing key or a non-string value is refused.
  const auto text = RequestParams(params).text(key);
  if (!text) return std::unexpected(malformed(std::string(method) + " missing '" + std::string(key) + "'"));
  return std::string(*text);
}

// The parameters are ignored; the listing depends only on the caller's organisation.
agent_async::Task<MethodResult> handle_session_list(std::shared_ptr<const RuntimeServer> server, const Json& /*params*/,
                                                    const auth::Principal& caller, const std::string& /*handle*/) {
  auto org = session_org(*server, caller);
  if (!org) co_return std::unexpected(std::move(org).error());
  auto list = co_await sessions::session_list(server, std::move(*org));
  if (!list) co_return std::unexpected(std::move(list).error());
  co_return Json{{"sessions", agent_sessions::model::meta_list_to_json(*list)}};
}

agent_async::Task<MethodResult> handle_session_load(std::shared_ptr<const RuntimeServer> server, const Json& params,
                                                    const auth::Principal& caller, const std::string& /*handle*/) {
  // The id is checked before the organisation, so a missing id is reported even when resolving the
  // organisation would also fail.
  auto id = require_str_param(params, "id", "session.load");
  if (!id) co_return std::unexpected(std::move(id).error());
  auto org = session_org(*server, caller);
  if (!org) co_return std::unexpected(std::move(org).error());
  auto session = co_await sessions::session_load(server, std::move(*org), std::move(*id));
  if (!session) co_return std::unexpected(std::move(session).error());
  co_return agent_sessions::model::session_to_json(*session);
}

agent_async::Task<MethodResult> handle_session_save(std::shared_ptr<const RuntimeServer> server, const Json& params,
                                                    const auth::Principal& caller, const std::string& /*handle*/) {
  // Checks run in this order: the payload is present, the payload decodes, the expected stamp
  // parses, and then the organisation resolves.
  const Json* payload = RequestParams(params).value("session");
  if (payload == nullptr) co_return std::unexpected(malformed("session.save missing 'session'"));
  auto session = agent_sessions::model::read_session_value(*payload);
  if (!session) co_return std::unexpected(malformed("Invalid session payload: " + session.error().text()));
  auto expected = expected_stamp(params);
  if (!expected) co_return std::unexpected(std::move(expected).error());
  auto org = session_org(*server, caller);
  if (!org) co_return std::unexpected(std::move(org).error());
  // The id is copied before the session is moved into session_save, so that it can still be echoed
  // in the reply.
  std::string id = session->id;
  auto stamp = co_await sessions::session_save(server, std::move(*org), std::move(*session), *expected);
  if (!stamp) co_return std::unexpected(std::move(stamp).error());
  // "updated_at" is the stamp returned by the save, not a value taken from the payload.
  co_return Json{{"id", std::move(id)}, {"updated_at", stamp_json(*stamp)}};
}

agent_async::Task<MethodResult> handle_session_delete(std::shared_ptr<const RuntimeServer> server, const Json& params,
                                                      const auth::Principal& caller, const std::string& /*handle*/) {
  auto id = require_str_param(params, "id", "session.delete");
  if (!id) co_return std::unexpected(std::move(id).error());
  auto org = session_org(*server, caller);
  if (!org) co_return std::unexpected(std::move(org).error());
  // The id is passed without being moved, so it is still available to echo in the reply below.
  auto removed = co_await sessions::session_delete(server, std::move(*org), *id);
  if (!removed) co_return std::unexpected(std::move(removed).error());
  co_return Json{{"id", std::move(*id)}};
}

agent_async::Task<MethodResult> handle_session_branch(std::shared_ptr<const RuntimeServer> server, const Json& params,
                                                      const auth::Principal& caller, const std::string& /*handle*/) {
  constexpr std::string_view kMethod = "session.branch";
  auto id = require_str_param(params, "id", kMethod);
  if (!id) co_return std::unexpected(std::move(id).error());
  auto from_node_id = require_str_param(params, "from_node_id", kMethod);
  if (!from_node_id) co_return std::unexpected(std::move(from_node_id).error());
  // The label is optional, and a value that is not text is silently treated as no label.
  std::optional<std::string> label = optional_text(params, "label");
  auto org = session_org(*server, caller);
  if (!org) co_return std::unexpected(std::move(org).error());
  auto session = co_await sessions::session_branch(server, std::move(*org), std::move(*id), std::move(*from_node_id),
                                                   std::move(label));
  if (!session) co_return std::unexpected(std::move(session).error());
  co_return agent_sessions::model::session_to_json(*session);
}

agent_async::Task<MethodResult> handle_session_checkpoint_create(std::shared_ptr<const RuntimeServer> server,
                                                                 const Json& params, const auth::Principal& caller,
                                                                 const std::string& /*handle*/) {
  constexpr std::string_view kMethod = "session.checkpoint_create";
  auto id = require_str_param(params, "id", kMethod);
  if (!id) co_return std::unexpected(std::move(id).error());
  auto name = require_str_param(params, "name", kMethod);
  if (!name) co_return std::unexpected(std::move(name).error());
  // The node id is optional; the reply reports the node id returned by the sessions layer, not
  // this parameter.
  std::optional<std::string> node_id = optional_text(params, "node_id");
  auto org = session_org(*server, caller);
  if (!org) co_return std::unexpected(std::move(org).error());
  // The name is not moved here because the reply echoes it afterwards.
  auto created =
      co_await sessions::session_checkpoint_create(server, std::move(*org), std::move(*id), *name, std::move(node_id));
  if (!created) co_return std::unexpected(std::move(created).error());
  co_return Json{{"name", std::move(*name)},
                 {"node_id", std::move(created->node_id)},
                 {"session", agent_sessions::model::session_to_json(created->session)}};
}

agent_async::Task<MethodResult> handle_session_checkpoint_restore(std::shared_ptr<const RuntimeServer> server,
                                                                  const Json& params, const auth::Principal& caller,
                                                                  const std::string& /*handle*/) {
  constexpr std::string_view kMethod = "session.checkpoint_restore";
  auto id = require_str_param(params, "id", kMethod);
  if (!id) co_return std::unexpected(std::move(id).error());
  auto name = require_str_param(params, "name", kMethod);
  if (!name) co_return std::unexpected(std::move(name).error());
  auto org = session_org(*server, caller);
  if (!org) co_return std::unexpected(std::move(org).error());
  // Both id and name are moved into the call since neither is echoed; the reply is the session
  // returned after the restore.
  auto session =
      co_await sessions::session_checkpoint_restore(server, std::move(*org), std::move(*id), std::move(*name));
  if (!session) co_return std::unexpected(std::move(session).error());
  co_return agent_sessions::model::session_to_json(*session);
}

}  // namespace agent_runtime::server::methods
