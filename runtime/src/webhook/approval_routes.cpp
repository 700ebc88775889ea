#include "agent_runtime/webhook/approval_routes.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent_auth/scope.hpp"
#include "agent_log/dispatch.hpp"
#include "agent_proto/json/text_reader.hpp"
#include "agent_runtime/hitl/hitl_coordinator.hpp"
#include "agent_runtime/hitl_admin/approval_requests.hpp"
#include "agent_runtime/http/form_query.hpp"
#include "agent_runtime/server/method_scopes.hpp"
#include "agent_runtime/server/register_authentication.hpp"

namespace agent_runtime::webhook {

using agent_auth::scope::Scope;
using agent_proto::Json;
using agent_storage::pending_approvals::ApprovalDecisionOutcome;
using http::HttpRequest;
using http::HttpResponse;

// Named, not anonymous: the handlers' frames, of external linkage, hold these types.
namespace approval_routes_detail {

// The scopes of the two routes are those of the matching request methods.
constexpr Scope kReadScope = *server::method_scope("approval.get");
constexpr Scope kDecideScope = *server::method_scope("approval.click");
constexpr std::string_view kApprovalRoutesLogTarget = "agent_runtime::webhook::server";

HttpResponse not_wired() { return json_answer(503, Json{{"error", "hitl_not_wired"}}); }
HttpResponse unauthorized() { return json_answer(401, Json{{"error", "unauthorized"}}); }
HttpResponse forbidden() { return json_answer(403, Json{{"error", "forbidden"}}); }

HttpResponse storage_failed(const agent_proto::FrameworkError& error) {
  return json_answer(500, Json{{"error", "hitl_storage_error"}, {"message", error.message}});
}

// What the "Authorization" field of a request presents.
struct Credential {
  enum class Kind : std::uint8_t { none, bearer, unusable } kind = Kind::none;
  // The key of a "Bearer" field.
  std::string key;
};

// "Bearer" (in any case), blanks, then the key: a field of another scheme, or without a key,
// presents a credential that cannot authenticate.
Credential credential_of(const HttpRequest& request) {
  const auto field = request.header("Authorization");
  if (!field) return {};
  constexpr std::string_view kScheme = "Bearer";
  std::string_view value = *field;
  if (value.size() <= kScheme.size() || !http::equal_ignoring_ascii_case(value.substr(0, kScheme.size()), kScheme) ||
      value[kScheme.size()] != ' ') {
    return Credential{Credential::Kind::unusable, {}};
  }
  value.remove_prefix(kScheme.size());
  const std::size_t start = value.find_first_not_of(' ');
  if (start == std::string_view::npos) return Credential{Credential::Kind::unusable, {}};
  value.remove_prefix(start);
  value.remove_suffix(value.size() - (value.find_last_not_of(' ') + 1));
  return Credential{Credential::Kind::bearer, std::string(value)};
}

// The caller of `request`, or the answer refusing it: 401 for a credential that does not
// authenticate (or none while one is required), 403 for a scope below `required`. With
// `refuse_pages`, a request from a browser's page ("Origin") without a key that authenticates is
// refused 403.
agent_async::Task<std::expected<auth::Principal, HttpResponse>> authorize(server::RegisterAuthentication authentication,
                                                                         const HttpRequest& request, Scope required,
                                                                         bool refuse_pages) {
  const bool from_page = refuse_pages && request.header("Origin").has_value();
  Credential credential = credential_of(request);
  if (credential.kind == Credential::Kind::unusable) co_return std::unexpected(from_page ? forbidden() : unauthorized());
  if (credential.kind == Credential::Kind::none && from_page) co_return std::unexpected(forbidden());
  std::optional<std::string> key;
  if (credential.kind == Credential::Kind::bearer) key.emplace(std::move(credential.key));
  auto principal = co_await server::authenticate_register(std::move(authentication), std::move(key));
  if (!principal) co_return std::unexpected(from_page ? forbidden() : unauthorized());
  if (!Scope::satisfies(principal->scope, required)) co_return std::unexpected(forbidden());
  co_return std::move(*principal);
}

// The decision and reason a POST asks for.
struct DecisionInput {
  std::string decision;
  std::optional<std::string> reason;
};

// The body's member `key` when the body is an object that holds it as a text, else the query's
// last pair named `key`.
std::optional<std::string> input_text(const Json& body, const std::vector<std::pair<std::string, std::string>>& query,
                                      const char* key) {
  if (body.is_object()) {
    const auto member = body.find(key);
    if (member != body.end() && member->is_string()) return member->get<std::string>();
  }
  std::optional<std::string> last;
  for (const auto& [name, value] : query) {
    if (name == key) last = value;
  }
  return last;
}

// Reads the body (none when it is empty, unreadable, too long or not JSON) and the query.
agent_async::Task<DecisionInput> read_decision(const HttpRequest& request) {
  std::vector<std::pair<std::string, std::string>> query;
  if (const auto text = request.query()) query = http::read_form_pairs(*text);
  Json body;
  http::BodyResult read = co_await request.read_body(kApprovalBodyLimit);
  if (read && !read->empty()) {
    auto parsed = agent_proto::json::parse(*read);
    if (parsed) body = std::move(*parsed);
  }
  DecisionInput input;
  input.decision = input_text(body, query, "decision").value_or("");
  input.reason = input_text(body, query, "reason");
  co_return input;
}

Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

HttpResponse decided(const ApprovalDecisionOutcome& outcome, const std::string& asked) {
  const auto& record = outcome.record;
  if (outcome.kind == ApprovalDecisionOutcome::Kind::AlreadyDecidedDifferent) {
    return json_answer(409, Json{{"approval_id", record.approval_id},
                                 {"existing_decision", record.data.decision},
                                 {"existing_reason", optional_text(record.data.reason)},
                                 {"rejected_decision", asked}});
  }
  return json_answer(200, Json{{"approval_id", record.approval_id},
                               {"decision", record.data.decision},
                               {"idempotent", outcome.kind == ApprovalDecisionOutcome::Kind::AlreadyDecidedSame},
                               {"reason", optional_text(record.data.reason)}});
}

}  // namespace approval_routes_detail

// Named apart from the other files of the target, which share unity batches with this one.
namespace approval_detail = approval_routes_detail;

agent_async::Task<HttpResponse> hitl_approval_get_handler(WebhookServerState state, HttpRequest request) {
  if (!state.hitl || !state.authentication) co_return approval_detail::not_wired();
  auto caller = co_await approval_detail::authorize(*state.authentication, request, approval_detail::kReadScope, false);
  if (!caller) co_return std::move(caller).error();
  std::string approval_id(request.param("approval_id").value_or(""));
  auto stored = co_await state.hitl->get(std::move(approval_id));
  if (!stored) co_return approval_detail::storage_failed(stored.error());
  const std::optional<std::string> tenant = hitl_admin::approval_tenant(state.multi_tenant, *caller);
  if (!*stored || !hitl_admin::visible_to(**stored, tenant)) {
    co_return json_answer(404, Json{{"error", "approval_not_found"}});
  }
  co_return json_answer(200, hitl_admin::approval_json(**stored));
}

agent_async::Task<HttpResponse> hitl_approval_handler(WebhookServerState state, HttpRequest request) {
  if (!state.hitl || !state.authentication) {
    co_return json_answer(503, Json{{"error", "hitl_not_wired"}, {"message", "HITL is not configured on this runtime"}});
  }
  auto caller = co_await approval_detail::authorize(*state.authentication, request, approval_detail::kDecideScope, true);
  if (!caller) co_return std::move(caller).error();
  const std::string approval_id(request.param("approval_id").value_or(""));
  auto stored = co_await state.hitl->get(approval_id);
  if (!stored) co_return approval_detail::storage_failed(stored.error());
  const std::optional<std::string> tenant = hitl_admin::approval_tenant(state.multi_tenant, *caller);
  if (!*stored || !hitl_admin::visible_to(**stored, tenant)) {
    co_return json_answer(404, Json{{"approval_id", approval_id}, {"error", "approval_not_found"}});
  }

  approval_detail::DecisionInput input = co_await approval_detail::read_decision(request);
  if (!hitl::check_click_decision(input.decision)) {
    co_return json_answer(400,
                          Json{{"error", "invalid_decision"}, {"message", "decision must be 'approve' or 'deny'"}});
  }
  auto outcome = co_await state.hitl->record_click(approval_id, input.decision, input.reason);
  if (!outcome) co_return json_answer(500, Json{{"error", "hitl_record_failed"}, {"message", outcome.error().message}});
  if (outcome->kind == ApprovalDecisionOutcome::Kind::Applied) {
    agent_log::info(approval_detail::kApprovalRoutesLogTarget, "approval decided over HTTP",
                    {{"approval_id", approval_id}, {"decision", input.decision}, {"principal_id", caller->id}});
  }
  co_return approval_detail::decided(*outcome, input.decision);
}

}  // namespace agent_runtime::webhook
