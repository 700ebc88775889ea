#pragma once

// The lifecycle events of supervised extension processes: a child started, was found ended, has
// a restart scheduled, will not be restarted any more, or was stopped. The process manager sends
// them, in the order things happened, on its event queue; the server forwards them to telemetry.
// They are plain values; nothing here sends or reads them.

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <variant>

namespace agent_runtime::process {

struct ProcessEvent {
  // After a successful launch or restart.
  struct Started {
    std::string name;
    // 0 for the first launch, else the restart count after the restart.
    std::uint32_t attempt = 0;
    std::optional<std::uint32_t> pid;
    friend bool operator==(const Started&, const Started&) = default;
  };
  // At every supervision pass that finds the process ended.
  struct Exited {
    std::string name;
    // The restart count.
    std::uint32_t attempt = 0;
    // Present when the process exited; absent when a signal ended it.
    std::optional<std::int32_t> exit_code;
    friend bool operator==(const Exited&, const Exited&) = default;
  };
  // When a restart is scheduled.
  struct Restarting {
    std::string name;
    // The restart count plus one.
    std::uint32_t attempt = 0;
    // The delay chosen.
    std::uint64_t backoff_ms = 0;
    friend bool operator==(const Restarting&, const Restarting&) = default;
  };
  // When no restart is allowed any more.
  struct GaveUp {
    std::string name;
    // The restart count.
    std::uint32_t attempts = 0;
    friend bool operator==(const GaveUp&, const GaveUp&) = default;
  };
  // After a stop ended the process.
  struct Stopped {
    std::string name;
    friend bool operator==(const Stopped&, const Stopped&) = default;
  };

  std::variant<Started, Exited, Restarting, GaveUp, Stopped> value;

  // The extension the event is about.
  [[nodiscard]] const std::string& name() const;

  friend bool operator==(const ProcessEvent&, const ProcessEvent&) = default;
};

// The event in a short readable form ("Exited { name: a, attempt: 0, exit_code: None }"), for logs
// and test output.
std::ostream& operator<<(std::ostream& out, const ProcessEvent& event);

}  // namespace agent_runtime::process
