#pragma once

// The parsed `webhooks` command line: the one client command that lists the runtime's declared
// and dynamic webhooks. Values are carried as given; the source and the format are judged when
// the command runs.

#include <optional>
#include <string>
#include <variant>

namespace quelmo {

namespace webhooks_command {

struct List {
  std::string socket;
  std::string source;
  std::optional<std::string> tenant_id;
  std::string format;
  friend bool operator==(const List&, const List&) = default;
};

}  // namespace webhooks_command

struct WebhooksCommand : std::variant<webhooks_command::List> {
  using List = webhooks_command::List;
  using variant::variant;
};

}  // namespace quelmo
