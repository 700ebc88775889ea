#pragma once

// The one-request client commands `webhooks`, `events`, `schedules` and `conversations`, turned
// from their parsed records into the tasks that run them. Every input the client judges is read
// here, before a task exists and so before any connection: the `--payload` of `events fire`
// first, then the `--format` word. Everything else is passed on exactly as given (an empty
// `--tenant-id` included); which tenant a caller may see or change is the runtime's check.

#include <expected>

#include "agent_async/task.hpp"
#include "agent_cli/command_error.hpp"
#include "agent_cli/conversations_command.hpp"
#include "agent_cli/events_command.hpp"
#include "agent_cli/inspection_commands.hpp"
#include "agent_cli/schedules_command.hpp"
#include "agent_cli/webhooks_command.hpp"

namespace quelmo {

// The task of a command whose inputs were read, or the error of the first input that was not.
using ClientCommandTask = std::expected<agent_async::Task<agent_cli::CommandText>, agent_cli::CommandError>;

// Each returns the task of the subcommand `command` holds, or: "--payload is not valid JSON:
// {reason}" (the JSON reader's message, which names its line and column) for an `events fire`
// payload that does not parse, whatever the format; the error of OutputFormat::parse for any
// other word than "text" or "json". The task copies what it needs of `command`. Pure.
[[nodiscard]] ClientCommandTask client_command_task(const WebhooksCommand& command);
[[nodiscard]] ClientCommandTask client_command_task(const EventsCommand& command);
[[nodiscard]] ClientCommandTask client_command_task(const SchedulesCommand& command);
[[nodiscard]] ClientCommandTask client_command_task(const ConversationsCommand& command);

}  // namespace quelmo
