/*
 * Registers RetryPolicy's fields with the record codec, leaving only retry_on defaulted, and
 * decides per error whether the policy allows another attempt.
 */
#include "agent_proto/types/retry_policy.hpp"

#include <algorithm>

#include "agent_proto/encoding/record_impl.hpp"
#include "agent_proto/encoding/unit_enum.hpp"

namespace agent_proto {

template <>
struct encoding::Fields<RetryPolicy> {
  static constexpr auto value = encoding::record("RetryPolicy",
      encoding::field("max_attempts", &RetryPolicy::max_attempts),
      encoding::field("backoff_ms", &RetryPolicy::backoff_ms),
      encoding::field("backoff_multiplier", &RetryPolicy::backoff_multiplier),
      encoding::field("retry_on", &RetryPolicy::retry_on).defaulted());
};

template struct encoding::RecordCodec<RetryPolicy>;

// With retry_on absent, the error's own retryable flag decides. Otherwise only codes on the list
// are retried, so an empty list retries nothing, not even retryable errors.
bool RetryPolicy::should_retry(const FrameworkError& error) const {
  if (!retry_on) return error.retryable;
  return std::find(retry_on->begin(), retry_on->end(), error.code) != retry_on->end();
}

}  // namespace agent_proto
