/*
 * Keeps parked work in one process-wide map keyed by the address of a request's parameters, with a
 * mutex guarding it. Parking replaces any entry for that address, and taking removes the entry.
 */
#include "server/after_answer.hpp"

#include <mutex>
#include <unordered_map>
#include <utility>

namespace agent_runtime::server {
namespace {

struct ParkedWork {
  std::mutex mutex;
  std::unordered_map<const agent_proto::Json*, agent_async::Task<void>> by_request;
};

ParkedWork& parked() {
  // A function-local static is built once, on first use, and its initialisation is safe under
  // concurrent first calls.
  static ParkedWork work;
  return work;
}

}  // namespace

void park_after_answer(const agent_proto::Json& params, agent_async::Task<void> work) {
  ParkedWork& slots = parked();
  const std::lock_guard lock(slots.mutex);
  // insert_or_assign destroys any task parked earlier for the same address without starting it.
  slots.by_request.insert_or_assign(&params, std::move(work));
}

std::optional<agent_async::Task<void>> take_after_answer(const agent_proto::Json& params) {
  ParkedWork& slots = parked();
  const std::lock_guard lock(slots.mutex);
  const auto found = slots.by_request.find(&params);
  if (found == slots.by_request.end()) return std::nullopt;
  // The task is moved out before erase, so destroying the map node does not destroy the work.
  agent_async::Task<void> work = std::move(found->second);
  slots.by_request.erase(found);
  return work;
}

}  // namespace agent_runtime::server
