#include "agent_runtime/process/process_event.hpp"

namespace agent_runtime::process {

namespace {

// Prints a present value as "Some(42)" and an empty one as "None".
template <class T>
void write_event_optional(std::ostream& out, const std::optional<T>& value) {
  if (value) {
    out << "Some(" << *value << ")";
  } else {
    out << "None";
  }
}

}  // namespace

const std::string& ProcessEvent::name() const {
  // Every alternative has a `name` member; the reference points into `value`, so it lives as long
  // as the event.
  return std::visit([](const auto& event) -> const std::string& { return event.name; }, value);
}

std::ostream& operator<<(std::ostream& out, const ProcessEvent& event) {
  if (const auto* started = std::get_if<ProcessEvent::Started>(&event.value)) {
    out << "Started { name: " << started->name << ", attempt: " << started->attempt << ", pid: ";
    write_event_optional(out, started->pid);
  } else if (const auto* exited = std::get_if<ProcessEvent::Exited>(&event.value)) {
    out << "Exited { name: " << exited->name << ", attempt: " << exited->attempt << ", exit_code: ";
    write_event_optional(out, exited->exit_code);
  } else if (const auto* restarting = std::get_if<ProcessEvent::Restarting>(&event.value)) {
    out << "Restarting { name: " << restarting->name << ", attempt: " << restarting->attempt
        << ", backoff_ms: " << restarting->backoff_ms;
  } else if (const auto* gave_up = std::get_if<ProcessEvent::GaveUp>(&event.value)) {
    out << "GaveUp { name: " << gave_up->name << ", attempts: " << gave_up->attempts;
  } else {
    // Any alternative not tested above is printed as Stopped with its name.
    out << "Stopped { name: " << event.name();
  }
  // The brace closes every branch, for example "Exited { name: a, attempt: 1, exit_code: None }".
  return out << " }";
}

}  // namespace agent_runtime::process
