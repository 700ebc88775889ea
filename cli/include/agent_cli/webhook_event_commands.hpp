#pragma once

// The client commands `webhooks list` and `events list|subscribers|fire`. Each opens one client
// connection to the runtime at `socket` (a socket path, or a "ws://" URL) without an API key,
// sends one request with exactly the parameters given, and drops the connection whether the
// request succeeded or not. Their inputs (the `--format` word, the `--payload` JSON) are read by
// the caller before any of these is called. The result is the text to print: with
// OutputFormat::Json the reply pretty-printed (no line end), with Text the layout of
// webhook_event_renderers.hpp. A failure is the connection's, the registration's or the
// request's error, or the runtime's error reply, in its "[Code] message" form; what the runtime
// allows a caller to see or change is its own check. Runs on the program's runtime; the caller
// awaits at once.

#include <cstdint>
#include <optional>
#include <string>

#include "agent_async/task.hpp"
#include "agent_cli/inspection_commands.hpp"
#include "agent_cli/output_format.hpp"
#include "agent_proto/json/json.hpp"

namespace agent_cli {

// `webhooks list`: "webhook.list" with "source" unless `source` is exactly "all" (compared byte
// for byte: "ALL" or an unknown word is sent for the runtime to judge) and with "tenant_id" when
// given, even empty; render_webhooks_text().
[[nodiscard]] agent_async::Task<CommandText> cmd_webhooks_list(std::string socket, std::string source,
                                                               std::optional<std::string> tenant_id,
                                                               OutputFormat format);

// `events list`: "event.subscribe_list" with "tenant_id", "name" and "limit" each when given
// (a limit of 0 too); render_events_list_text().
[[nodiscard]] agent_async::Task<CommandText> cmd_events_list(std::string socket, std::optional<std::string> tenant_id,
                                                             std::optional<std::string> name,
                                                             std::optional<std::uint64_t> limit, OutputFormat format);

// `events subscribers`: "event.subscribers_active" with "name" alone;
// render_events_subscribers_text() for `name`.
[[nodiscard]] agent_async::Task<CommandText> cmd_events_subscribers_active(std::string socket, std::string name,
                                                                           OutputFormat format);

// `events fire`: "event.publish" with "name", "payload" (any JSON value, sent as it is) and
// "idempotency_key" and "tenant_id" when given; render_events_fire_text() for `name`.
[[nodiscard]] agent_async::Task<CommandText> cmd_events_fire(std::string socket, std::string name,
                                                             agent_proto::Json payload,
                                                             std::optional<std::string> idempotency_key,
                                                             std::optional<std::string> tenant_id,
                                                             OutputFormat format);

}  // namespace agent_cli
