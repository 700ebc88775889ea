#pragma once

// Which turn each idempotency key of a room produced, so that a speech act sent again under the
// same key is answered with the turn it first made instead of a new one. One index per room,
// guarded by the room's lock like the rest of the room; it only grows while the room lives and is
// rebuilt from the stored turns when a room is resumed. It does not look into the transcript:
// whether the turn it names is still there is the caller's check.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace agent_runtime::conversation {

class IdempotencyIndex {
 public:
  // The turn id recorded for `key`, or none. The view stays valid until the next `record`. An
  // empty index answers at once, without hashing the key.
  [[nodiscard]] std::optional<std::string_view> get(std::string_view key) const;

  // Records `turn_id` for `key`; a key recorded before gets the new turn id.
  void record(std::string key, std::string turn_id);

  // The number of keys recorded.
  [[nodiscard]] std::size_t size() const { return turns_.size(); }

 private:
  struct KeyHash {
    using is_transparent = void;
    [[nodiscard]] std::size_t operator()(std::string_view key) const noexcept {
      return std::hash<std::string_view>{}(key);
    }
  };

  std::unordered_map<std::string, std::string, KeyHash, std::equal_to<>> turns_;
};

}  // namespace agent_runtime::conversation
