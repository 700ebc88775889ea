#include "agent_sandbox/telemetry/audit.hpp"

#include <memory>

#include <spdlog/spdlog.h>

namespace agent_sandbox::telemetry {

void record_audit(std::string_view capability, const policy::ResolvedScope& scope, std::string_view attempted_target,
                  const AuditSink& sink) {
  std::shared_ptr<spdlog::logger> logger = spdlog::get("sandbox");
  if (!logger) logger = spdlog::default_logger();
  if (logger->should_log(spdlog::level::info)) {
    logger->info("sandbox_audit capability={} scope={} attempted_target={}", capability, scope.label(),
                 attempted_target);
  }
  if (sink) sink(AuditEvent{std::string(capability), scope.label(), std::string(attempted_target)});
}

}  // namespace agent_sandbox::telemetry
