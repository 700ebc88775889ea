#pragma once

// The client commands `schedules list|describe|trigger`. Each opens one client connection to the
// runtime at `socket` (a socket path, or a "ws://" URL) without an API key, sends one request
// with exactly the parameters given, and drops the connection whether the command succeeded or
// not. The `--format` word is read by the caller before any of these is called. The result is
// the text to print: with OutputFormat::Json pretty-printed JSON (no line end), with Text the
// layout of schedule_renderers.hpp. A failure is the connection's, the registration's or the
// request's error, or the runtime's error reply, in its "[Code] message" form; what the runtime
// allows a caller to see or fire is its own check. Runs on the program's runtime; the caller
// awaits at once.

#include <optional>
#include <string>

#include "agent_async/task.hpp"
#include "agent_cli/inspection_commands.hpp"
#include "agent_cli/output_format.hpp"

namespace agent_cli {

// `schedules list`: "schedule.list" with "source" unless `source` is exactly "all" (compared
// byte for byte: "ALL" or an unknown word is sent for the runtime to judge) and with "tenant_id"
// when given, even empty; the whole reply, or render_schedules_text().
[[nodiscard]] agent_async::Task<CommandText> cmd_schedules_list(std::string socket, std::string source,
                                                                std::optional<std::string> tenant_id,
                                                                OutputFormat format);

// `schedules describe NAME`: "schedule.list" with "tenant_id" when given and never "source", so
// that declared and dynamic schedules are searched together; the entry find_schedule() picks,
// alone (as JSON too), or render_schedule_describe_text() of it. Besides the errors above, no
// matching entry fails with "schedule '{name}' not found (try `quelmo schedules list` to see
// what is registered)".
[[nodiscard]] agent_async::Task<CommandText> cmd_schedules_describe(std::string socket, std::string name,
                                                                    std::optional<std::string> tenant_id,
                                                                    OutputFormat format);

// `schedules trigger NAME`: "schedule.trigger" with "name" and "tenant_id" when given; the
// whole reply, or render_schedule_trigger_text() for `name`.
[[nodiscard]] agent_async::Task<CommandText> cmd_schedules_trigger(std::string socket, std::string name,
                                                                   std::optional<std::string> tenant_id,
                                                                   OutputFormat format);

}  // namespace agent_cli
