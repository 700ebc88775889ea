/*
 * snapshot forwards to list with std::nullopt as its argument.
 */
#include "agent_runtime/schedule/schedule_store.hpp"

#include <boost/asio/awaitable.hpp>

namespace agent_runtime::schedule {

agent_async::Task<std::vector<ScheduleEntry>> ScheduleStore::snapshot() { return list(std::nullopt); }

}  // namespace agent_runtime::schedule
