#pragma once

// Checks of configuration values beyond their types: the bounds without which a component cannot
// work. Shared by the readers (the file and the JSON environment variables, through the records'
// checks) and by the environment overrides, which skip a value that fails them.
//
// Each check returns the first value that fails, in declaration order, as the error
// "invalid value for `{key}`: {found}, expected {what}".

#include <cstdint>
#include <string_view>

#include "agent_proto/json/read_error.hpp"
#include "agent_runtime/config/core_sections.hpp"
#include "agent_runtime/config/entries.hpp"
#include "agent_runtime/config/governance_sections.hpp"
#include "agent_runtime/config/subsystem_sections.hpp"

namespace agent_runtime::config {

// An amount of US dollars (a limit or a price): finite and 0 or more.
[[nodiscard]] bool is_usd_amount(double amount);
// A ring or queue length: 1 to kMaxQueueLength.
[[nodiscard]] bool is_queue_length(std::uint64_t length);

[[nodiscard]] agent_proto::json::Result<void> check_budget(const BudgetConfig& budget);
[[nodiscard]] agent_proto::json::Result<void> check_argon2(const Argon2Config& argon2);
[[nodiscard]] agent_proto::json::Result<void> check_audit(const AuditConfig& audit);
[[nodiscard]] agent_proto::json::Result<void> check_telemetry(const TelemetryConfig& telemetry);
[[nodiscard]] agent_proto::json::Result<void> check_anthropic(const AnthropicConfig& anthropic);
[[nodiscard]] agent_proto::json::Result<void> check_event_bus(const EventBusConfig& event_bus);
[[nodiscard]] agent_proto::json::Result<void> check_model_override(const ModelOverride& model);

}  // namespace agent_runtime::config
