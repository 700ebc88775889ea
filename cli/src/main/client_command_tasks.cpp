/*
 * Turns each parsed client subcommand record into the task that runs it, or into the error of the
 * first input that does not read. The four client_command_task overloads view their command as its
 * variant and visit it with TaskOf, which has one overload per subcommand record. Each overload
 * passes the record's format word to after_format, whose callback builds the task from the
 * record's fields only once the word has parsed. `events fire` parses its JSON payload before the
 * format, so a bad payload is the error reported even when the format is also bad.
 */
#include "client_command_tasks.hpp"

#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "agent_cli/conversation_commands.hpp"
#include "agent_cli/output_format.hpp"
#include "agent_cli/schedule_commands.hpp"
#include "agent_cli/webhook_event_commands.hpp"
#include "agent_proto/json/text_reader.hpp"

namespace quelmo {

namespace {

using agent_cli::OutputFormat;

// The task `make` builds for the format `word` names, once that is read.
template <class Make>
ClientCommandTask after_format(const std::string& word, Make make) {
  // On a bad word, the parse error is moved into the result and `make` is never called, so no task
  // is built for that command.
  auto format = OutputFormat::parse(word);
  if (!format) return std::unexpected(std::move(format).error());
  return make(*format);
}

// One overload per subcommand record.
struct TaskOf {
  ClientCommandTask operator()(const WebhooksCommand::List& list) const {
    // The lambda captures the record by reference, but after_format calls it before returning, so
    // the record only has to live for this call.
    return after_format(list.format, [&](OutputFormat format) {
      return agent_cli::cmd_webhooks_list(list.socket, list.source, list.tenant_id, format);
    });
  }

  ClientCommandTask operator()(const EventsCommand::List& list) const {
    return after_format(list.format, [&](OutputFormat format) {
      return agent_cli::cmd_events_list(list.socket, list.tenant_id, list.name, list.limit, format);
    });
  }
  ClientCommandTask operator()(const EventsCommand::Subscribers& subscribers) const {
    return after_format(subscribers.format, [&](OutputFormat format) {
      return agent_cli::cmd_events_subscribers_active(subscribers.socket, subscribers.name, format);
    });
  }
  ClientCommandTask operator()(const EventsCommand::Fire& fire) const {
    // The payload is judged before the format: with both wrong, the payload is what is reported.
    auto payload = agent_proto::json::parse(fire.payload);
    // The reader's own error text is put after the option name, so the message says which flag
    // held the bad JSON.
    if (!payload) {
      return std::unexpected(agent_cli::CommandError(fmt::format("--payload is not valid JSON: {}", payload.error().text())));
    }
    return after_format(fire.format, [&](OutputFormat format) {
      // The parsed payload can be moved, not copied, because after_format calls the lambda at most
      // once.
      return agent_cli::cmd_events_fire(fire.socket, fire.name, std::move(*payload), fire.idempotency_key,
                                        fire.tenant_id, format);
    });
  }

  ClientCommandTask operator()(const SchedulesCommand::List& list) const {
    return after_format(list.format, [&](OutputFormat format) {
      return agent_cli::cmd_schedules_list(list.socket, list.source, list.tenant_id, format);
    });
  }
  ClientCommandTask operator()(const SchedulesCommand::Describe& describe) const {
    return after_format(describe.format, [&](OutputFormat format) {
      return agent_cli::cmd_schedules_describe(describe.socket, describe.name, describe.tenant_id, format);
    });
  }
  ClientCommandTask operator()(const SchedulesCommand::Trigger& trigger) const {
    return after_format(trigger.format, [&](OutputFormat format) {
      return agent_cli::cmd_schedules_trigger(trigger.socket, trigger.name, trigger.tenant_id, format);
    });
  }

  ClientCommandTask operator()(const ConversationsCommand::List& list) const {
    return after_format(list.format, [&](OutputFormat format) {
      return agent_cli::cmd_conversations_list(list.socket, list.tenant_id, format);
    });
  }
  ClientCommandTask operator()(const ConversationsCommand::Describe& describe) const {
    return after_format(describe.format, [&](OutputFormat format) {
      return agent_cli::cmd_conversations_describe(describe.socket, describe.name, describe.tenant_id, format);
    });
  }
  ClientCommandTask operator()(const ConversationsCommand::Terminate& terminate) const {
    return after_format(terminate.format, [&](OutputFormat format) {
      return agent_cli::cmd_conversations_terminate(terminate.socket, terminate.name, terminate.tenant_id, format);
    });
  }
};

}  // namespace

ClientCommandTask client_command_task(const WebhooksCommand& command) {
  // The cast gives std::visit the variant the command record holds; an alternative with no
  // matching TaskOf overload would not compile.
  return std::visit(TaskOf{}, static_cast<const WebhooksCommand::variant&>(command));
}

ClientCommandTask client_command_task(const EventsCommand& command) {
  return std::visit(TaskOf{}, static_cast<const EventsCommand::variant&>(command));
}

ClientCommandTask client_command_task(const SchedulesCommand& command) {
  return std::visit(TaskOf{}, static_cast<const SchedulesCommand::variant&>(command));
}

ClientCommandTask client_command_task(const ConversationsCommand& command) {
  return std::visit(TaskOf{}, static_cast<const ConversationsCommand::variant&>(command));
}

}  // namespace quelmo
