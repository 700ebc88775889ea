#pragma once

// The parsed `schedules` command line: a client command on the runtime's cron schedules. Every
// value is text as given; the source and the format are judged when the command runs.

#include <optional>
#include <string>
#include <variant>

namespace quelmo {

namespace schedules_command {

struct List {
  std::string socket;
  std::string source;
  std::optional<std::string> tenant_id;
  std::string format;
  friend bool operator==(const List&, const List&) = default;
};

struct Describe {
  std::string socket;
  std::string name;
  std::optional<std::string> tenant_id;
  std::string format;
  friend bool operator==(const Describe&, const Describe&) = default;
};

struct Trigger {
  std::string socket;
  std::string name;
  std::optional<std::string> tenant_id;
  std::string format;
  friend bool operator==(const Trigger&, const Trigger&) = default;
};

}  // namespace schedules_command

struct SchedulesCommand
    : std::variant<schedules_command::List, schedules_command::Describe, schedules_command::Trigger> {
  using List = schedules_command::List;
  using Describe = schedules_command::Describe;
  using Trigger = schedules_command::Trigger;
  using variant::variant;
};

}  // namespace quelmo
