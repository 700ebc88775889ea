/*
 * Builds the sorted table of request methods and sends each incoming request through it. The
 * constructor checks every row against `method_scope` and refuses, with a logged error and an
 * abort, any row that names no request method, has no handler or repeats a name. It then sorts the
 * entries by `precedes`, and `find` binary-searches them with that same order. `dispatch_request`
 * looks up the caller's principal by connection handle and passes the request to `serve_request`,
 * which answers unknown methods and scope refusals itself, before any handler runs.
 */
#include "agent_runtime/server/method_table.hpp"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "agent_log/dispatch.hpp"
#include "agent_runtime/server/method_scopes.hpp"
#include "server/log_target.hpp"

namespace agent_runtime::server {

namespace {

// The table's order: by length, then by bytes, so that a lookup narrows on the length first.
bool precedes(std::string_view a, std::string_view b) noexcept {
  // Length decides first: "ab" (2 bytes) precedes "a.bc" (4 bytes) even though '.' sorts before
  // 'b'; only names of equal length are compared by bytes.
  if (a.size() != b.size()) return a.size() < b.size();
  return a < b;
}

[[noreturn]] void refuse_row(std::string_view name, std::string_view fault) {
  agent_log::error(kServerLogTarget, "method table row refused", {{"method", name}, {"fault", fault}});
  // The flush is bounded by kLogFlushBeforeAbort so the refusal line can reach the output before
  // abort ends the process; the flush's result is ignored.
  static_cast<void>(agent_log::flush(kLogFlushBeforeAbort));
  std::abort();
}

}  // namespace

agent_proto::FrameworkError unknown_method(std::string_view method) {
  return agent_proto::FrameworkError(agent_proto::FrameworkErrorCode::ProtoUnknownType,
                                     "Unknown RPC method: " + std::string(method));
}

MethodTable::MethodTable(std::span<const MethodRow> rows) {
  entries_.reserve(rows.size());
  for (const MethodRow& row : rows) {
    const auto scope = method_scope(row.name);
    // Must come before `*scope` is dereferenced below; refuse_row never returns.
    if (!scope) refuse_row(row.name, "names no request method");
    if (row.handler == nullptr) refuse_row(row.name, "has no handler");
    entries_.push_back(Entry{row.name, *scope, row.handler});
  }
  // This order must match the comparator `find` gives lower_bound, or lookups would miss rows.
  std::sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) { return precedes(a.name, b.name); });
  // After sorting, equal names sit next to each other, so one pass over neighbours finds any
  // duplicate.
  const auto twice = std::adjacent_find(entries_.begin(), entries_.end(),
                                        [](const Entry& a, const Entry& b) { return a.name == b.name; });
  if (twice != entries_.end()) refuse_row(twice->name, "is given twice");
}

const MethodTable::Entry* MethodTable::find(std::string_view method) const noexcept {
  const auto it = std::lower_bound(entries_.begin(), entries_.end(), method,
                                   [](const Entry& entry, std::string_view name) { return precedes(entry.name, name); });
  // lower_bound yields the first entry not preceding `method`, which may be a different name of
  // the same or greater length, so equality is still checked.
  if (it == entries_.end() || it->name != method) return nullptr;
  return &*it;
}

namespace {

// An answer made before any handler runs.
agent_async::Task<MethodResult> answered(MethodResult result) { co_return result; }

}  // namespace

agent_async::Task<MethodResult> serve_request(const MethodTable& table, const std::shared_ptr<const RuntimeServer>& server,
                                             const std::string& handle, const agent_proto::RequestMsg& request,
                                             const std::optional<auth::Principal>& caller) {
  const MethodTable::Entry* entry = table.find(request.method);
  if (entry == nullptr) return answered(std::unexpected(unknown_method(request.method)));
  // The scope check runs only for a known method, and it refuses a missing principal, so the
  // dereference of `caller` below is reached only when a principal is present.
  if (auto refusal = scope_refusal(caller, handle, entry->scope)) return answered(std::unexpected(std::move(*refusal)));
  return entry->handler(server, request.params, *caller, handle);
}

agent_async::Task<MethodResult> dispatch_request(const MethodTable& table, const PrincipalTable& principals,
                                                std::shared_ptr<const RuntimeServer> server, const std::string& handle,
                                                const agent_proto::RequestMsg& request) {
  const std::optional<auth::Principal> caller = principals.find(handle);
  // The principal lives in this coroutine's frame; awaiting the handler's task here keeps it in
  // scope for the reference the handler receives.
  co_return co_await serve_request(table, server, handle, request, caller);
}

}  // namespace agent_runtime::server
