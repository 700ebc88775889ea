#pragma once

// A registry view for closure tests whose declarations can vanish part-way through a computation:
// a worker or team is answered for its first lookups and then reported missing, as when an
// extension leaves while a closure is being computed.

#include <map>
#include <string>

#include "agent_dag/closure/in_memory_registry_view.hpp"

namespace agent_dag::test_support {

class ForgetfulRegistryView final : public closure::RegistryView {
 public:
  explicit ForgetfulRegistryView(const closure::InMemoryRegistryView& inner) : inner_(inner) {}

  // The team `name` is answered for its first `lookups` lookups only.
  void forget_team_after(std::string name, int lookups) { team_limits_[std::move(name)] = lookups; }
  // The worker `name` is answered for its first `lookups` lookups only.
  void forget_worker_after(std::string name, int lookups) { worker_limits_[std::move(name)] = lookups; }

  std::optional<agent_proto::WorkerDeclaration> get_worker(std::string_view name) const override {
    if (exhausted(worker_limits_, worker_counts_, name)) return std::nullopt;
    return inner_.get_worker(name);
  }
  std::optional<agent_proto::TeamDeclaration> get_team(std::string_view name) const override {
    if (exhausted(team_limits_, team_counts_, name)) return std::nullopt;
    return inner_.get_team(name);
  }

 private:
  static bool exhausted(const std::map<std::string, int, std::less<>>& limits,
                        std::map<std::string, int, std::less<>>& counts, std::string_view name) {
    const auto limit = limits.find(name);
    if (limit == limits.end()) return false;
    int& count = counts[std::string(name)];
    ++count;
    return count > limit->second;
  }

  const closure::InMemoryRegistryView& inner_;
  std::map<std::string, int, std::less<>> team_limits_;
  std::map<std::string, int, std::less<>> worker_limits_;
  mutable std::map<std::string, int, std::less<>> team_counts_;
  mutable std::map<std::string, int, std::less<>> worker_counts_;
};

}  // namespace agent_dag::test_support
