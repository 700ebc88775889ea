#pragma once

// The approvals routes of the webhook ingress: GET "/hitl/approvals/:approval_id" reads one
// approval of the approvals coordinator, POST decides it ("approve" or "deny") and wakes the
// call that waits for it. They answer JSON only, publish no event (the woken call announces its
// outcome) and keep no state of their own: the ledger's conditional write decides every race
// between decisions, so of several requests for one approval exactly one has its decision
// recorded.
//
// Callers. A request may present an API key as "Authorization: Bearer <key>"; it is
// authenticated as a Register's key is (`server::authenticate_register`) and its scope must
// satisfy that of the matching request method ("approval.get" for GET, "approval.click" for
// POST). With `auth.required` a key is needed; without it a request that presents none acts as
// the local development principal, but a presented key that does not authenticate is still
// refused. A POST that carries an "Origin" field, as a browser's page sends, needs a valid key
// whatever the configuration says: such a request must not release a held call from a page. In
// multi-tenant operation an approval of another organisation than the caller's reads as absent
// unless the caller holds "super_admin". Every caller check comes before anything is read or
// decided.

#include <cstddef>

#include "agent_async/task.hpp"
#include "agent_runtime/http/http_exchange.hpp"
#include "agent_runtime/webhook/webhook_server.hpp"

namespace agent_runtime::webhook {

// The largest decision body read; a longer one counts as no body.
inline constexpr std::size_t kApprovalBodyLimit = 65536;

// hitl_approval_get_handler
//
// The answer to GET "/hitl/approvals/:approval_id", the id taken from the request's path
// parameter as decoded:
// - 503 {"error": "hitl_not_wired"} when `state` holds no coordinator or no authentication;
// - 401 {"error": "unauthorized"} for a missing key when one is required, or a presented key
//   (also a field of another scheme, or "Bearer" without a key) that does not authenticate;
//   403 {"error": "forbidden"} for a key whose scope does not satisfy "read";
// - 500 {"error": "hitl_storage_error", "message"} when the coordinator's `get` fails;
// - 404 {"error": "approval_not_found"} for an id no approval has, or one the caller may not see;
// - 200 `hitl_admin::approval_json` of the approval.
// Runs on the connection's strand; `state` is kept by the call.
[[nodiscard]] agent_async::Task<http::HttpResponse> hitl_approval_get_handler(WebhookServerState state,
                                                                             http::HttpRequest request);

// hitl_approval_handler
//
// The answer to POST "/hitl/approvals/:approval_id", in this order:
// - 503 {"error": "hitl_not_wired", "message": "HITL is not configured on this runtime"} as GET;
// - 403 {"error": "forbidden"} for a request with an "Origin" field and no key that
//   authenticates; otherwise 401 and 403 as GET, the scope needed being "run";
// - the approval read with the coordinator's `get`: 500 "hitl_storage_error" as GET, 404
//   {"approval_id": the path's id, "error": "approval_not_found"} for an absent or invisible one;
// - the decision: the body's "decision" when the body (read here, at most `kApprovalBodyLimit`
//   bytes; an empty, unreadable, longer or non-JSON body counts as none) is an object whose
//   "decision" is a text, else the last "decision" of the query's form pairs, else ""; the reason
//   likewise from "reason", else none. A decision that is not exactly "approve" or "deny" answers
//   400 {"error": "invalid_decision", "message": "decision must be 'approve' or 'deny'"};
// - `HitlCoordinator::record_click`: any error answers 500 {"error": "hitl_record_failed",
//   "message"}; a decision this request recorded (which wakes the waiting calls) answers 200
//   {"approval_id", "decision", "idempotent": false, "reason"} and is logged at info level with
//   the approval id, the decision and the deciding principal's id; the same decision recorded
//   before answers 200 with "idempotent": true and the stored reason; the other decision
//   recorded before answers 409 {"approval_id", "existing_decision", "existing_reason",
//   "rejected_decision"}.
// A refused request changes nothing. Runs on the connection's strand; `state` is kept by the call.
[[nodiscard]] agent_async::Task<http::HttpResponse> hitl_approval_handler(WebhookServerState state,
                                                                         http::HttpRequest request);

}  // namespace agent_runtime::webhook
