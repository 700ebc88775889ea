/*
 * Records a batch of node journal events one at a time, in list order, and finishes each one
 * before starting the next.
 */
#include "agent_dag/journal/run_journal.hpp"

#include <utility>

#include <boost/asio/awaitable.hpp>

namespace agent_dag::journal {

agent_async::Task<void> RunJournal::record_node_events(std::vector<NodeJournalEvent> events) {
  for (NodeJournalEvent& event : events) co_await record_node_event(std::move(event));
}

}  // namespace agent_dag::journal
