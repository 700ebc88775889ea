#pragma once

// One tick of the audit-log pruner, the server's background task that removes entries older than
// the configured retention. The server calls `prune_expired` every 60 s, the first time when it
// starts; the timer and the task belong to the server, this is what each tick does.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "agent_async/task.hpp"
#include "agent_proto/time/timestamp.hpp"
#include "agent_runtime/audit/audit_store.hpp"

namespace agent_runtime::audit {

// The message of the tick's log line.
inline constexpr std::string_view kPrunedMessage = "audit-log pruner removed expired rows";

// The cut-off of a tick at `now` with a retention of `retention_days`: `now` minus
// `retention_days` × 86400 seconds. Nothing when `retention_days` is 0 (entries are kept for
// ever) or when the cut-off lies before the earliest representable instant (1677), so that
// nothing is pruned. Pure.
[[nodiscard]] std::optional<agent_proto::time::Timestamp> retention_cutoff(agent_proto::time::Timestamp now,
                                                                           std::uint64_t retention_days);

// One tick: when `retention_cutoff` gives a cut-off, calls the store's `prune_before` with it and,
// when entries were removed, writes the info-level line "audit-log pruner removed expired rows"
// with the fields rows_removed and retention_days. Answers how many were removed (0 without a
// cut-off). Never fails; the store logs its own failures. `store` is non-null; the task keeps
// it alive.
[[nodiscard]] agent_async::Task<std::uint64_t> prune_expired(std::shared_ptr<AuditStore> store,
                                                            agent_proto::time::Timestamp now,
                                                            std::uint32_t retention_days);

}  // namespace agent_runtime::audit
