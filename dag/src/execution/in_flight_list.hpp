#pragma once

// The dispatches of a run that have started and whose outcome the main loop has not applied yet.
// Each entry belongs to one dispatch task: it carries the abort signal of that task and, once the
// task has finished, its outcome. The main loop collects the finished entries at the start of
// each pass (`drain`); race-loser cancellation takes a running entry out (`take_plain`); the
// run's end aborts every task (`abort_all`). Lives on the run's strand; no lock.
//
// Order: entries are collected from the end of the list towards its start, and the entries still
// running are put back in the order they were taken out, so the list is reversed at every
// collection. The list keeps that order without moving entries: positions count up or down, and
// a flag says which way the list runs.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/cancellation_signal.hpp>

#include "agent_dag/execution/run_topology.hpp"
#include "agent_dag/execution/worker_invoker.hpp"
#include "agent_log/span.hpp"

namespace agent_dag::execution {

// One instance of a fan-out node: its label "{node}#{index}" and the element index.
struct FanOutInstance {
  std::string label;
  std::uint64_t index = 0;
};

// What a finished dispatch yields: the node, the fan-out instance, the final output or error,
// and the number of worker calls made.
struct CompletionOutcome {
  NodeId node = 0;
  std::optional<FanOutInstance> instance;
  WorkerResult result;
  std::uint32_t attempts = 1;
};

class InFlightList {
 public:
  struct Entry {
    NodeId node = 0;
    std::optional<FanOutInstance> instance;
    // Emitted (terminal) to abort the dispatch task.
    boost::asio::cancellation_signal abort;
    // Set once the task has finished, until the main loop collects it (held apart, so that an
    // entry whose task still runs is small).
    std::unique_ptr<CompletionOutcome> outcome;
    // The span of the first worker call, when the dispatch makes it without an attempt loop
    // around it, until that call ends.
    agent_log::Span first_call;
    // False once the entry has left the list; a task finishing then is not applied.
    bool listed = true;
    std::int64_t position = 0;
  };

  // Appends an entry for a dispatch of `node` at the end of the list.
  std::shared_ptr<Entry> push(NodeId node, std::optional<FanOutInstance> instance);

  // Records the outcome of a finished task whose entry is still listed; nothing otherwise.
  // Returns true when it was recorded.
  bool finish(Entry& entry, CompletionOutcome outcome);

  // Records as finished the outcome a task has staged in `entry.outcome` before it ended, when
  // the entry is still listed; false (and nothing changes) when it is not or nothing is staged.
  bool settle(Entry& entry);

  // Takes out every entry whose task has finished, from the end of the list towards its start,
  // and returns their outcomes in that order; the rest of the list is reversed.
  [[nodiscard]] std::vector<CompletionOutcome> drain();

  // Takes the first entry (in list order) of a dispatch of `node` that is no fan-out instance
  // out of the list, or gives null when there is none.
  std::shared_ptr<Entry> take_plain(NodeId node);

  // Emits the abort signal of every listed entry; the entries stay listed. From then on the list
  // reports itself aborted.
  void abort_all();
  // True once `abort_all` was called: the run is stopping, and no dispatch starts another attempt.
  [[nodiscard]] bool is_aborted() const noexcept { return aborted_; }

  [[nodiscard]] std::size_t size() const noexcept { return entries_.size(); }
  // True when a finished task waits to be collected.
  [[nodiscard]] bool has_finished() const noexcept { return !finished_.empty(); }

 private:
  std::map<std::int64_t, std::shared_ptr<Entry>> entries_;
  std::set<std::int64_t> finished_;
  // When false the list runs in ascending positions, when true in descending ones.
  bool descending_ = false;
  bool aborted_ = false;
  std::int64_t lowest_ = 0;
  std::int64_t highest_ = 0;
};

}  // namespace agent_dag::execution
