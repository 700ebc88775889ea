#pragma once

// The executor's path to durability: a run journal receives every node transition of a run and
// the run's start and end. The runtime's durability service implements it over the storage
// interface and attaches one to the executor of every durable run; a run without a journal
// behaves the same, minus the rows. The journal reports nothing back: it deals with its own
// failures (logs them and carries on), so nothing it does can change a run.

#include <vector>

#include "agent_async/task.hpp"
#include "agent_dag/execution/dag_event.hpp"
#include "agent_dag/journal/node_journal_event.hpp"

namespace agent_dag::journal {

class RunJournal {
 public:
  virtual ~RunJournal() = default;

  // Records one node row. The executor awaits the returned task before it goes on, holding no
  // state of the run meanwhile. Must not throw. Implementations are shared between runs, so the
  // call may come from the tasks of several runs at once.
  virtual agent_async::Task<void> record_node_event(NodeJournalEvent event) = 0;

  // Records the node rows `events` in their order, as that many `record_node_event` calls would,
  // for a run that hands over rows it held back (see DagExecutor) together with the one that
  // follows them; a journal that can write them at once does. This default makes one
  // `record_node_event` call per event, in order, each awaited. Must not throw.
  virtual agent_async::Task<void> record_node_events(std::vector<NodeJournalEvent> events);

  // Records the run's status: running for "dag_started"; completed, failed or cancelled for
  // "dag_completed", "dag_failed" and "dag_cancelled" (the only events passed here). `event` is
  // the run's own instance, borrowed until the returned task completes. Must not throw.
  virtual agent_async::Task<void> record_run_event(const execution::DagEvent& event) = 0;
};

}  // namespace agent_dag::journal
