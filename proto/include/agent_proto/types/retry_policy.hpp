#pragma once

// How a failed workflow node is retried: how many attempts it gets, the wait before the first
// retry and the factor by which each later wait grows, and optionally which error codes may be
// retried at all. The record carries the policy and answers whether one failure may be retried;
// counting attempts and waiting belong to the workflow executor.

#include <cstdint>
#include <optional>
#include <vector>

#include "agent_proto/encoding/record.hpp"
#include "agent_proto/error/framework_error.hpp"
#include "agent_proto/error/framework_error_code.hpp"

namespace agent_proto {

struct RetryPolicy {
  // The most attempts a node gets, the first included; 0 and 1 both mean a single attempt.
  std::uint32_t max_attempts = 0;
  // The wait before the first retry, in milliseconds.
  std::uint64_t backoff_ms = 0;
  // The factor from one wait to the next.
  double backoff_multiplier = 0.0;
  // When present, the only codes that may be retried; an empty list retries nothing.
  std::optional<std::vector<FrameworkErrorCode>> retry_on;

  // Whether a failure with `error` may be retried: without `retry_on`, the error's own
  // `retryable` flag; with it, whether the error's code is listed, whatever the flag says.
  // Cannot fail; pure.
  [[nodiscard]] bool should_retry(const FrameworkError& error) const;

  friend bool operator==(const RetryPolicy&, const RetryPolicy&) = default;
};

// `max_attempts`, `backoff_ms` and `backoff_multiplier` are required (the multiplier accepts any
// number and is written as a float, null when not finite); `retry_on` (error-code texts) is
// absent when missing or null and left out when absent. Array form: three or four elements.
template <>
struct encoding::Codec<RetryPolicy> : encoding::RecordCodec<RetryPolicy> {};
extern template struct encoding::RecordCodec<RetryPolicy>;

}  // namespace agent_proto
