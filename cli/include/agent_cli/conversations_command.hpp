#pragma once

// The parsed `conversations` command line: a client command on the runtime's conversation rooms.
// Every value is text as given; the format is judged when the command runs.

#include <optional>
#include <string>
#include <variant>

namespace quelmo {

namespace conversations_command {

struct List {
  std::string socket;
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

struct Terminate {
  std::string socket;
  std::string name;
  std::optional<std::string> tenant_id;
  std::string format;
  friend bool operator==(const Terminate&, const Terminate&) = default;
};

}  // namespace conversations_command

struct ConversationsCommand
    : std::variant<conversations_command::List, conversations_command::Describe, conversations_command::Terminate> {
  using List = conversations_command::List;
  using Describe = conversations_command::Describe;
  using Terminate = conversations_command::Terminate;
  using variant::variant;
};

}  // namespace quelmo
