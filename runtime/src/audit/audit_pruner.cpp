#include "agent_runtime/audit/audit_pruner.hpp"

#include <chrono>

#include <boost/asio/awaitable.hpp>

#include "agent_log/dispatch.hpp"

namespace agent_runtime::audit {

using agent_proto::time::Timestamp;

namespace {

// The pruner's line belongs to the server's periodic tasks, which run it.
constexpr std::string_view kAuditPrunerLogTarget = "agent_runtime::server";

}  // namespace

std::optional<Timestamp> retention_cutoff(Timestamp now, std::uint64_t retention_days) {
  if (retention_days == 0) return std::nullopt;
  // The distance from the earliest representable instant to `now` and the retention, both in
  // nanoseconds as unsigned values: the retention fits in 64 bits whenever it is within that
  // distance, and the difference then lands in the representable range.
  constexpr std::uint64_t kNanosPerSecond = 1'000'000'000;
  const std::int64_t now_ns = now.time_since_epoch().count();
  const std::uint64_t room = static_cast<std::uint64_t>(now_ns) - static_cast<std::uint64_t>(Timestamp::min().time_since_epoch().count());
  constexpr std::uint64_t kSecondsPerDay = 86400;
  if (retention_days > room / kNanosPerSecond / kSecondsPerDay) return std::nullopt;
  const std::uint64_t seconds = retention_days * kSecondsPerDay;
  const std::uint64_t cutoff_ns = static_cast<std::uint64_t>(now_ns) - seconds * kNanosPerSecond;
  return Timestamp(std::chrono::nanoseconds(static_cast<std::int64_t>(cutoff_ns)));
}

agent_async::Task<std::uint64_t> prune_expired(std::shared_ptr<AuditStore> store, Timestamp now,
                                               std::uint32_t retention_days) {
  const auto cutoff = retention_cutoff(now, retention_days);
  if (!cutoff) co_return 0;
  const std::uint64_t removed = co_await store->prune_before(*cutoff);
  if (removed > 0) {
    agent_log::info(kAuditPrunerLogTarget, kPrunedMessage,
                    {{"rows_removed", removed}, {"retention_days", retention_days}});
  }
  co_return removed;
}

}  // namespace agent_runtime::audit
