/*
 * Keeps started dispatches in a map keyed by position, plus a set of finished positions. push adds
 * an entry at the current end; finish or settle mark an entry collectable; drain hands the
 * outcomes to the main loop and flips the direction; take_plain pulls out a non-instance entry;
 * abort_all signals every task.
 */
#include "in_flight_list.hpp"

namespace agent_dag::execution {

std::shared_ptr<InFlightList::Entry> InFlightList::push(NodeId node, std::optional<FanOutInstance> instance) {
  auto entry = std::make_shared<Entry>();
  entry->node = node;
  entry->instance = std::move(instance);
  // The end of the list is the highest position when ascending and the lowest when descending, so
  // a new entry goes past the current extreme; e.g. after drain flips to descending with lowest_
  // at 0, the next push gets -1.
  entry->position = descending_ ? --lowest_ : ++highest_;
  entries_.emplace(entry->position, entry);
  return entry;
}

bool InFlightList::finish(Entry& entry, CompletionOutcome outcome) {
  // An entry already taken out by drain or take_plain is no longer listed, so its late outcome is
  // dropped.
  if (!entry.listed) return false;
  entry.outcome = std::make_unique<CompletionOutcome>(std::move(outcome));
  finished_.insert(entry.position);
  return true;
}

bool InFlightList::settle(Entry& entry) {
  if (!entry.listed || !entry.outcome) return false;
  finished_.insert(entry.position);
  return true;
}

std::vector<CompletionOutcome> InFlightList::drain() {
  std::vector<CompletionOutcome> outcomes;
  outcomes.reserve(finished_.size());
  const auto take = [&](std::int64_t position) {
    const auto found = entries_.find(position);
    Entry& entry = *found->second;
    entry.listed = false;
    outcomes.push_back(std::move(*entry.outcome));
    entries_.erase(found);
  };
  // The end of the list is its highest position when it runs ascending.
  if (descending_) {
    for (std::int64_t position : finished_) take(position);
  } else {
    for (auto position = finished_.rbegin(); position != finished_.rend(); ++position) take(*position);
  }
  finished_.clear();
  // Flipping the flag reverses the remaining entries without moving them: positions stay put and
  // only the reading direction changes.
  descending_ = !descending_;
  return outcomes;
}

std::shared_ptr<InFlightList::Entry> InFlightList::take_plain(NodeId node) {
  const auto matches = [node](const std::shared_ptr<Entry>& entry) { return entry->node == node && !entry->instance; };
  auto remove = [&](auto found) {
    std::shared_ptr<Entry> entry = found->second;
    entry->listed = false;
    finished_.erase(entry->position);
    entries_.erase(entry->position);
    return entry;
  };
  if (descending_) {
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
      if (matches(it->second)) return remove(it);
    }
  } else {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (matches(it->second)) return remove(it);
    }
  }
  return nullptr;
}

void InFlightList::abort_all() {
  aborted_ = true;
  // Copied first: an abort may end a task at once, and its completion must not meet a list that
  // is being walked.
  std::vector<std::shared_ptr<Entry>> listed;
  listed.reserve(entries_.size());
  for (const auto& [position, entry] : entries_) listed.push_back(entry);
  for (const auto& entry : listed) entry->abort.emit(boost::asio::cancellation_type::terminal);
}

}  // namespace agent_dag::execution
