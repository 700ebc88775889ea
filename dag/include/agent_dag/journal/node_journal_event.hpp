#pragma once

// One node transition of a durable run, as the executor hands it to the run journal: a node was
// dispatched (with its input and the attempt the dispatch begins with), completed (output,
// attempt), failed (error, attempt), skipped (reason) or cancelled. Attempts count every
// execution of the run: in a resumed run they go on after the count the node was seeded with,
// so a node seeded with 2 is dispatched as attempt 3. How the journal stores it belongs to the
// runtime's durability service; this is only the value passed.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "agent_proto/error/framework_error.hpp"
#include "agent_proto/json/json.hpp"

namespace agent_dag::journal {

namespace node_journal_event {

struct Dispatched {
  std::string node;
  std::uint32_t attempt = 1;
  std::optional<agent_proto::Json> input;
  friend bool operator==(const Dispatched&, const Dispatched&) = default;
};

struct Completed {
  std::string node;
  std::uint32_t attempt = 1;
  agent_proto::Json output;
  friend bool operator==(const Completed&, const Completed&) = default;
};

struct Failed {
  std::string node;
  std::uint32_t attempt = 1;
  agent_proto::FrameworkError error;
  friend bool operator==(const Failed&, const Failed&) = default;
};

struct Skipped {
  std::string node;
  std::optional<std::string> reason;
  friend bool operator==(const Skipped&, const Skipped&) = default;
};

struct Cancelled {
  std::string node;
  friend bool operator==(const Cancelled&, const Cancelled&) = default;
};

}  // namespace node_journal_event

struct NodeJournalEvent : std::variant<node_journal_event::Dispatched, node_journal_event::Completed,
                                       node_journal_event::Failed, node_journal_event::Skipped,
                                       node_journal_event::Cancelled> {
  using Dispatched = node_journal_event::Dispatched;
  using Completed = node_journal_event::Completed;
  using Failed = node_journal_event::Failed;
  using Skipped = node_journal_event::Skipped;
  using Cancelled = node_journal_event::Cancelled;

  using variant::variant;

  friend bool operator==(const NodeJournalEvent&, const NodeJournalEvent&) = default;
};

}  // namespace agent_dag::journal
