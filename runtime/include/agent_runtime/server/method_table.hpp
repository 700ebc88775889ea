#pragma once

// The request method table: the one place where a Request from a connected extension or client
// becomes a result. It finds the handler by the exact method name (case-sensitive, nothing
// trimmed, no prefix matching), checks the caller's principal against the method's scope
// before anything else runs, and hands the handler the request's parameters, the caller's
// principal and the connection handle. It returns the handler's JSON value or error unchanged.
// It keeps no state of its own, logs nothing, records no metrics and does no timing: the
// request task around it does. A method that has no handler yet is not served.

#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent_async/task.hpp"
#include "agent_auth/scope.hpp"
#include "agent_proto/error/framework_error.hpp"
#include "agent_proto/json/json.hpp"
#include "agent_proto/message/request_messages.hpp"
#include "agent_runtime/auth/principal.hpp"
#include "agent_runtime/server/principal_table.hpp"

namespace agent_runtime::server {

class RuntimeServer;

// What a request answers: its JSON value or its error.
using MethodResult = std::expected<agent_proto::Json, agent_proto::FrameworkError>;

// The one form of every handler: the server (kept alive by the caller for the whole call), the
// request's `params` (read with `RequestParams`; it lives until the handler completes), the
// principal of the calling connection (already checked against the method's scope) and the
// connection's handle. Handlers that work for an organisation take it from the principal.
using MethodHandler = agent_async::Task<MethodResult> (*)(std::shared_ptr<const RuntimeServer> server,
                                                          const agent_proto::Json& params,
                                                          const auth::Principal& caller, const std::string& handle);

// One served method as the table's builder states it.
struct MethodRow {
  std::string_view name;
  MethodHandler handler;
};

// The error for a method the table does not serve: PROTO_UNKNOWN_TYPE "Unknown RPC method:
// {method}" with the name exactly as received; no details. Cannot fail.
[[nodiscard]] agent_proto::FrameworkError unknown_method(std::string_view method);

class MethodTable {
 public:
  // One served method: its name, the scope of `kMethodScopes` and its handler.
  struct Entry {
    std::string_view name;
    agent_auth::scope::Scope scope;
    MethodHandler handler;
  };

  // A table serving `rows`. Each row's name must be one of `kMethodScopes`, appear once and
  // have a handler; a row that breaks this is a fault of the program and ends it. The names
  // must outlive the table (string literals do).
  explicit MethodTable(std::span<const MethodRow> rows);

  // The entry whose name equals `method` byte for byte, or null. Compares the length first,
  // then the bytes of the names of that length; allocates nothing. Thread-safe.
  [[nodiscard]] const Entry* find(std::string_view method) const noexcept;

  // Every entry, ordered by name length and then by bytes.
  [[nodiscard]] std::span<const Entry> entries() const noexcept { return entries_; }

 private:
  std::vector<Entry> entries_;
};

// The table of every method the runtime serves now. Built once; thread-safe.
[[nodiscard]] const MethodTable& builtin_method_table();

// Serves `request` from the connection `handle` with `table`, checking the caller's principal
// in `principals`:
// - a method the table does not serve: `unknown_method`, with no scope checked and no handler
//   run;
// - the caller's principal missing or not satisfying the method's scope: the error of
//   `require_scope` (AUTHENTICATION_FAILED or AUTHORIZATION_DENIED), no handler run and no
//   parameter read;
// - otherwise the handler's value or error, unchanged; the handler gets `server`.
// `table`, `principals`, `request` and `handle` must stay alive until the call completes (the
// request task owns them and awaits at once). Any number of calls may run at once, for any
// connections. Call from a coroutine on an io_context.
[[nodiscard]] agent_async::Task<MethodResult> dispatch_request(const MethodTable& table, const PrincipalTable& principals,
                                                               std::shared_ptr<const RuntimeServer> server,
                                                               const std::string& handle,
                                                               const agent_proto::RequestMsg& request);

// Serves `request` as `dispatch_request` does, with `caller` the principal that the request task
// found for `handle` when the request arrived (none: the handle has none), checked here against
// the method's scope. No coroutine of its own: the task returned is the handler's (or an answer
// made at once), so a request whose handler waits keeps only the handler's frames. `caller`,
// `request` and `handle` must stay alive until the task completes; the handler gets a copy of
// `server`.
[[nodiscard]] agent_async::Task<MethodResult> serve_request(const MethodTable& table,
                                                            const std::shared_ptr<const RuntimeServer>& server,
                                                            const std::string& handle,
                                                            const agent_proto::RequestMsg& request,
                                                            const std::optional<auth::Principal>& caller);

// `dispatch_request` with the runtime's table (`builtin_method_table`) and `server`'s principal
// table: the one entry through which the request task serves a Request. `server` must not be
// null.
[[nodiscard]] agent_async::Task<MethodResult> handle_request(std::shared_ptr<const RuntimeServer> server,
                                                             const std::string& handle,
                                                             const agent_proto::RequestMsg& request);

}  // namespace agent_runtime::server
