#pragma once

// The parsed command line's choice of subcommand: one alternative per subcommand of `quelmo`, in
// the order of the help listing, each with the values of its arguments. The groups (`admin`,
// `webhooks`, `events`, `schedules`, `conversations`, `config`) hold records of their own. The
// records carry values as the grammar checked them (texts are UTF-8, paths are not empty,
// numbers are in range); value sets such as "text" or "json" are judged by the commands.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "agent_cli/admin_command.hpp"
#include "agent_cli/config_command.hpp"
#include "agent_cli/conversations_command.hpp"
#include "agent_cli/events_command.hpp"
#include "agent_cli/schedules_command.hpp"
#include "agent_cli/webhooks_command.hpp"

namespace quelmo {

namespace commands {

struct Start {
  std::optional<std::string> socket;
  std::optional<std::uint16_t> ws_port;
  friend bool operator==(const Start&, const Start&) = default;
};

struct Status {
  std::string socket;
  std::string format;
  friend bool operator==(const Status&, const Status&) = default;
};

struct List {
  std::string socket;
  std::string what;
  std::string format;
  friend bool operator==(const List&, const List&) = default;
};

struct InstallSkill {
  std::string source;
  std::optional<std::string> target;
  bool dry_run = false;
  bool allow_undeclared = false;
  friend bool operator==(const InstallSkill&, const InstallSkill&) = default;
};

struct UninstallSkill {
  std::string name;
  friend bool operator==(const UninstallSkill&, const UninstallSkill&) = default;
};

struct ValidateSkill {
  // Taken as given: any bytes, never empty.
  std::filesystem::path path;
  friend bool operator==(const ValidateSkill&, const ValidateSkill&) = default;
};

struct Budget {
  std::string socket;
  std::string format;
  friend bool operator==(const Budget&, const Budget&) = default;
};

struct Run {
  std::string socket;
  std::string workers;
  std::string input;
  bool no_events = false;
  friend bool operator==(const Run&, const Run&) = default;
};

struct DagViz {
  std::string socket;
  std::string team;
  std::string format;
  friend bool operator==(const DagViz&, const DagViz&) = default;
};

}  // namespace commands

struct Commands
    : std::variant<commands::Start, commands::Status, commands::List, commands::InstallSkill, commands::UninstallSkill,
                   commands::ValidateSkill, commands::Budget, commands::Run, commands::DagViz, AdminCommand,
                   WebhooksCommand, EventsCommand, SchedulesCommand, ConversationsCommand, ConfigCommand> {
  using Start = commands::Start;
  using Status = commands::Status;
  using List = commands::List;
  using InstallSkill = commands::InstallSkill;
  using UninstallSkill = commands::UninstallSkill;
  using ValidateSkill = commands::ValidateSkill;
  using Budget = commands::Budget;
  using Run = commands::Run;
  using DagViz = commands::DagViz;
  using Admin = AdminCommand;
  using Webhooks = WebhooksCommand;
  using Events = EventsCommand;
  using Schedules = SchedulesCommand;
  using Conversations = ConversationsCommand;
  using Config = ConfigCommand;
  using variant::variant;
};

}  // namespace quelmo
