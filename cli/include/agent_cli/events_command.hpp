#pragma once

// The parsed `events` command line: a client command on the runtime's outbound event bus. Only
// `limit` is checked while parsing (an unsigned 64-bit decimal); the payload's JSON and the
// format are judged when the command runs.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace quelmo {

namespace events_command {

struct List {
  std::string socket;
  std::optional<std::string> tenant_id;
  std::optional<std::string> name;
  std::optional<std::uint64_t> limit;
  std::string format;
  friend bool operator==(const List&, const List&) = default;
};

struct Subscribers {
  std::string socket;
  std::string name;
  std::string format;
  friend bool operator==(const Subscribers&, const Subscribers&) = default;
};

struct Fire {
  std::string socket;
  std::string name;
  std::string payload;
  std::optional<std::string> idempotency_key;
  std::optional<std::string> tenant_id;
  std::string format;
  friend bool operator==(const Fire&, const Fire&) = default;
};

}  // namespace events_command

struct EventsCommand : std::variant<events_command::List, events_command::Subscribers, events_command::Fire> {
  using List = events_command::List;
  using Subscribers = events_command::Subscribers;
  using Fire = events_command::Fire;
  using variant::variant;
};

}  // namespace quelmo
