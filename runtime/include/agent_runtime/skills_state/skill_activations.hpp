#pragma once

// The server's record of active skills: the names in activation order, least recently activated
// first, each with the token estimate of its body at its last activation. Recording an activation
// keeps the record within a token budget by evicting the least recently activated skills; the
// caller then deactivates them in the skill registry and drops their script tools. One record
// serves the whole server (no partition by session, caller or organisation) and nothing of it is
// stored: it is empty after every start. It neither reads skills nor touches the registry.

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace agent_runtime::skills_state {

// estimate_body_tokens()
//
// The token estimate of a skill body: its length in bytes divided by 4, the remainder dropped,
// and 1 when that is 0 (bodies of 0 to 7 bytes count 1, 8 bytes count 2). Never 0. Pure.
[[nodiscard]] std::uint64_t estimate_body_tokens(std::string_view body) noexcept;

class SkillActivations {
 public:
  SkillActivations() = default;
  SkillActivations(const SkillActivations&) = delete;
  SkillActivations& operator=(const SkillActivations&) = delete;

  // record()
  //
  // Makes `name` the most recently activated skill with `estimate` (replacing an earlier entry of
  // the name, compared byte for byte), then, when `budget` is not 0 and the estimates of the
  // record add up to more than it, removes the least recently activated other skills one by one
  // until the total is within the budget or only `name` is left. Returns the removed names in the
  // order of removal, possibly none. When `name`'s own estimate exceeds the budget every other
  // skill is removed and the total stays above it. Cannot fail. Thread-safe: the record's lock
  // is held for this in-memory step only; never waits on anything else.
  std::vector<std::string> record(std::string name, std::uint64_t estimate, std::uint64_t budget);

  // list()
  //
  // A copy of the activation order, least recently activated first. Thread-safe; holds the
  // record's lock only to copy.
  [[nodiscard]] std::vector<std::string> list() const;

 private:
  mutable std::mutex mutex_;
  // Activation order; each name at most once, exactly the keys of `estimates_`.
  std::vector<std::string> order_;
  std::unordered_map<std::string, std::uint64_t> estimates_;
};

}  // namespace agent_runtime::skills_state
