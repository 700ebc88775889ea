#include "agent_sandbox/telemetry/audit.hpp"

#include "agent_log/dispatch.hpp"

namespace agent_sandbox::telemetry {

namespace {

// The audit event's target is the sandbox's own name, not its module path.
constexpr std::string_view kAuditLogTarget = "sandbox";

}  // namespace

void record_audit(std::string_view capability, const policy::ResolvedScope& scope, std::string_view attempted_target,
                  const AuditSink& sink) {
  if (agent_log::enabled(agent_log::Level::info, kAuditLogTarget)) {
    agent_log::info(kAuditLogTarget, "sandbox_audit",
                    {{"capability", capability}, {"scope", scope.label()}, {"attempted_target", attempted_target}});
  }
  if (sink) sink(AuditEvent{std::string(capability), scope.label(), std::string(attempted_target)});
}

}  // namespace agent_sandbox::telemetry
