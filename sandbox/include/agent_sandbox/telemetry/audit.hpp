#pragma once

// The audit event of mode "audit": a confined run ended with an error and the call is about to
// be run again without confinement. It is written as the log event "sandbox_audit" (level INFO,
// target "sandbox") with the fields capability, scope and attempted_target, and handed to an
// optional sink through which the runtime counts it (its audit metric); this library links no
// metrics. Denials need no sink: every refusal reaches the caller as the run's error value.

#include <functional>
#include <string>
#include <string_view>

#include "agent_sandbox/policy/policy_resolver.hpp"

namespace agent_sandbox::telemetry {

struct AuditEvent {
  // "fs_read", "fs_write", "net", "exec", "env", or "unknown" for an error that names none.
  std::string capability;
  // The label of the run's scope ("skill.pdf").
  std::string scope;
  // What the run tried to use: the program.
  std::string attempted_target;

  friend bool operator==(const AuditEvent&, const AuditEvent&) = default;
};

// Receives each audit event, on the task of the run that made it. It must not block and must
// not throw. An empty function receives nothing.
using AuditSink = std::function<void(const AuditEvent&)>;

// Logs "sandbox_audit" at INFO from the target "sandbox" with the fields capability, scope (the
// scope's label) and attempted_target, when the log lets that through; then hands the event to
// `sink` when it is set, whatever the log lets through. Returns nothing and never fails;
// thread-safe.
void record_audit(std::string_view capability, const policy::ResolvedScope& scope, std::string_view attempted_target,
                  const AuditSink& sink = {});

}  // namespace agent_sandbox::telemetry
