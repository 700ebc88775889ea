/*
 * Range checks for configuration values that their types alone do not bound. USD amounts must be
 * finite and not negative, queue lengths must lie from 1 to kMaxQueueLength, and Argon2 settings
 * must meet the algorithm's least values. Each section check tests its fields in a fixed order and
 * returns at the first failure. That failure is a custom ReadError, built by bound_error, that
 * names the key, describes the value found and states what was expected.
 */
#include "config/section_checks.hpp"

#include <cmath>
#include <string>

namespace agent_runtime::config {
namespace {

using agent_proto::json::ReadError;
using agent_proto::json::Result;
using agent_proto::json::Unexpected;

// For amount -1 at hard_limit_usd, the text is "invalid value for `hard_limit_usd`: ", then the
// found value's own description, then ", expected a finite amount of 0 or more".
ReadError bound_error(std::string_view key, const Unexpected& found, std::string_view expected) {
  std::string message = "invalid value for `";
  message += key;
  message += "`: ";
  message += found.describe();
  message += ", expected ";
  message += expected;
  return ReadError::custom(std::move(message));
}

Result<void> check_amount(std::string_view key, double amount) {
  if (is_usd_amount(amount)) return {};
  return std::unexpected(bound_error(key, Unexpected::of_float(amount), "a finite amount of 0 or more"));
}

// std::map runs in key order, so the first bad entry by name is reported, under a key such as
// worker_limits_usd.a.
Result<void> check_amounts(std::string_view map_key, const std::map<std::string, double>& amounts) {
  for (const auto& [name, amount] : amounts) {
    if (!is_usd_amount(amount)) return check_amount(std::string(map_key) + "." + name, amount);
  }
  return {};
}

Result<void> check_queue(std::string_view key, std::uint64_t length) {
  if (is_queue_length(length)) return {};
  return std::unexpected(
      bound_error(key, Unexpected::of_unsigned(length), "a length from 1 to " + std::to_string(kMaxQueueLength)));
}

}  // namespace

// NaN and both infinities fail isfinite; -0.0 passes because it compares equal to 0.0.
bool is_usd_amount(double amount) { return std::isfinite(amount) && amount >= 0.0; }

// Zero is refused, and the upper bound is inclusive.
bool is_queue_length(std::uint64_t length) { return length >= 1 && length <= kMaxQueueLength; }

// Only each amount's own bounds are tested; no order between the soft and hard limits is required.
Result<void> check_budget(const BudgetConfig& budget) {
  if (auto ok = check_amount("soft_limit_usd", budget.soft_limit_usd); !ok) return ok;
  if (auto ok = check_amount("hard_limit_usd", budget.hard_limit_usd); !ok) return ok;
  if (auto ok = check_amounts("worker_limits_usd", budget.worker_limits_usd); !ok) return ok;
  return check_amounts("dag_limits_usd", budget.dag_limits_usd);
}

Result<void> check_argon2(const Argon2Config& argon2) {
  // The bounds of argon2id itself: at least one pass and one lane, and 8 KiB of memory per lane.
  if (argon2.iterations < 1) {
    return std::unexpected(bound_error("iterations", Unexpected::of_unsigned(argon2.iterations), "at least 1"));
  }
  if (argon2.parallelism < 1) {
    return std::unexpected(bound_error("parallelism", Unexpected::of_unsigned(argon2.parallelism), "at least 1"));
  }
  // For parallelism 4 the least memory is 32 KiB, so memory_kib 16 is refused with "(32)" in the
  // message.
  const std::uint64_t least_memory = std::uint64_t{8} * argon2.parallelism;
  if (argon2.memory_kib < least_memory) {
    return std::unexpected(bound_error("memory_kib", Unexpected::of_unsigned(argon2.memory_kib),
                                       "at least 8 KiB per lane of `parallelism` (" + std::to_string(least_memory) + ")"));
  }
  return {};
}

Result<void> check_audit(const AuditConfig& audit) { return check_queue("in_memory_capacity", audit.in_memory_capacity); }

Result<void> check_telemetry(const TelemetryConfig& telemetry) {
  if (auto ok = check_queue("ring_buffer_size", telemetry.ring_buffer_size); !ok) return ok;
  return check_queue("broadcast_capacity", telemetry.broadcast_capacity);
}

Result<void> check_anthropic(const AnthropicConfig& anthropic) {
  return check_queue("stream_channel_capacity", anthropic.stream_channel_capacity);
}

Result<void> check_event_bus(const EventBusConfig& event_bus) {
  return check_queue("in_memory_capacity", event_bus.in_memory_capacity);
}

// An absent cost is not checked, and input is tested before output.
Result<void> check_model_override(const ModelOverride& model) {
  if (model.cost_per_1m_input) {
    if (auto ok = check_amount("cost_per_1m_input", *model.cost_per_1m_input); !ok) return ok;
  }
  if (model.cost_per_1m_output) return check_amount("cost_per_1m_output", *model.cost_per_1m_output);
  return {};
}

}  // namespace agent_runtime::config
