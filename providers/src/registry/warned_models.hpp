#pragma once

// The model ids that have caused the missing-pricing warning. Model names come from callers
// (a call with inline credentials may name any model), so the set is bounded: it keeps at most
// `kCapacity` names of at most `kMaxNameBytes` bytes each, and a name met once it is full is
// neither warned about nor kept. The model registry uses one instance for the whole process, so
// a second registry does not warn again for the same id; tests make their own.

#include <cstddef>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace agent_providers::registry {

class WarnedModels {
 public:
  // The most names the set keeps.
  static constexpr std::size_t kCapacity = 1024;
  // The longest name the set keeps and a warning shows: longer names are cut to this many bytes
  // (less when the cut would split a UTF-8 character), and names that agree up to the cut count
  // as one.
  static constexpr std::size_t kMaxNameBytes = 256;

  // An empty set holding at most `capacity` names.
  explicit WarnedModels(std::size_t capacity = kCapacity) : capacity_(capacity) {}

  // Logs the missing-pricing warning naming `model` (cut as above) when its name is not in the
  // set and the set has room, and keeps the name; otherwise does nothing. The warning goes out
  // after the lock is released, so concurrent first calls for one id warn once. Thread-safe.
  void warn_once(std::string_view model);

  // The number of names kept. Thread-safe.
  [[nodiscard]] std::size_t size() const;

  // The instance of the process; never cleared.
  [[nodiscard]] static WarnedModels& process_wide();

 private:
  std::size_t capacity_;
  mutable std::mutex mutex_;
  std::set<std::string, std::less<>> names_;
};

}  // namespace agent_providers::registry
