/*
 * Maps each idempotency key to the turn id recorded for it. `record` replaces any earlier id for
 * the key. The view returned by `get` points into the stored string, so it stays valid only until
 * that entry is replaced or the index changes.
 */
#include "agent_runtime/conversation/idempotency_index.hpp"

#include <utility>

namespace agent_runtime::conversation {

std::optional<std::string_view> IdempotencyIndex::get(std::string_view key) const {
  if (turns_.empty()) return std::nullopt;
  const auto found = turns_.find(key);
  if (found == turns_.end()) return std::nullopt;
  return std::string_view(found->second);
}

void IdempotencyIndex::record(std::string key, std::string turn_id) {
  turns_.insert_or_assign(std::move(key), std::move(turn_id));
}

}  // namespace agent_runtime::conversation
