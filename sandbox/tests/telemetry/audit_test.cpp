/*
 * Checks record_audit against a captured sandbox log. Each test records one audit, then compares
 * the exact log text and, where a sink is passed, the events the sink received.
 */
#include "agent_sandbox/telemetry/audit.hpp"

#include <vector>

#include <gtest/gtest.h>

#include "support/sandbox_testing.hpp"

namespace agent_sandbox::telemetry {
namespace {

using test_support::SandboxLog;

// A default SandboxLog lets info lines through. The scope "skill"/"pdf" shows up joined by a dot
// as skill.pdf, both in the log line and in the event.
TEST(AuditTest, WritesTheEventAndHandsItToTheSink) {
  const SandboxLog log;
  std::vector<AuditEvent> events;
  record_audit("exec", policy::ResolvedScope("skill", "pdf"), "/usr/bin/sh",
               [&](const AuditEvent& event) { events.push_back(event); });
  EXPECT_EQ(log.text(), "[info] sandbox_audit capability=exec scope=skill.pdf attempted_target=/usr/bin/sh\n");
  EXPECT_EQ(events, (std::vector<AuditEvent>{{"exec", "skill.pdf", "/usr/bin/sh"}}));
}

TEST(AuditTest, WritesNothingWhenInfoIsFilteredOut) {
  // With the log level at warn, the info-level audit line is dropped entirely, while the sink
  // still receives the event.
  const SandboxLog log(agent_log::Level::warn);
  std::vector<AuditEvent> events;
  record_audit("unknown", policy::ResolvedScope("tool", "fetch"), "curl",
               [&](const AuditEvent& event) { events.push_back(event); });
  EXPECT_EQ(log.text(), "");
  // The count of audits does not depend on what the log lets through.
  EXPECT_EQ(events.size(), 1U);
}

TEST(AuditTest, WorksWithoutSink) {
  const SandboxLog log;
  // The sink argument can be left out. An empty target still writes its key, with nothing after
  // the equals sign.
  record_audit("net", policy::ResolvedScope("team", "t"), "");
  EXPECT_EQ(log.text(), "[info] sandbox_audit capability=net scope=team.t attempted_target=\n");
}

}  // namespace
}  // namespace agent_sandbox::telemetry
