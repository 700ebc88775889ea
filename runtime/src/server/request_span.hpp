#pragma once

// The span of each request being served, found by its handler through the request's parameters:
// the one object that the request task shares with the handler (the task owns the request until
// its end, so the address names one request while it runs). A handler that starts work of its own
// (a run, a model call, a tool call) opens that work's span under the request's. Only requests
// whose span was made are entered, so with no span made the lookup is one atomic load.

#include "agent_log/span.hpp"
#include "agent_proto/json/json.hpp"

namespace agent_runtime::server {

// Enters `span` as the span of the request whose parameters are `params` for the mark's life;
// nothing when `span` is empty. The request task makes one for each request it serves, before
// the handler runs, and keeps it until the request has ended. Thread-safe; never waits.
class RequestSpanMark {
 public:
  RequestSpanMark(const agent_proto::Json& params, const agent_log::SpanContext& span);
  ~RequestSpanMark();
  RequestSpanMark(const RequestSpanMark&) = delete;
  RequestSpanMark& operator=(const RequestSpanMark&) = delete;

 private:
  const agent_proto::Json* params_ = nullptr;
};

// The span of the request whose parameters are `params`, or the empty context when it has none
// (its span was not made, or `params` belong to no request being served). Thread-safe; never
// waits.
[[nodiscard]] agent_log::SpanContext request_span(const agent_proto::Json& params);

}  // namespace agent_runtime::server
