#include "agent_dag/closure/compute_closure.hpp"

#include <algorithm>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "agent_dag/closure/instance_ids.hpp"
#include "agent_dag/closure/override_ladder.hpp"
#include "agent_proto/text/join.hpp"

namespace agent_dag::closure {

using agent_proto::BindingExpr;
using agent_proto::FrameworkError;
using agent_proto::FrameworkErrorCode;
using agent_proto::Json;

namespace {

std::string arrow_chain(const std::vector<std::string>& names) { return agent_proto::text::join(names, " -> "); }

FrameworkError not_found(std::string message, Json details) {
  return FrameworkError(FrameworkErrorCode::RegistryNotFound, std::move(message)).with_details(std::move(details));
}

FrameworkError target_missing(const std::string& name, std::string_view kind) {
  return not_found("Submission target " + std::string(kind) + " '" + name + "' is not registered",
                   Json{{"target", name}, {"target_kind", kind}});
}

FrameworkError team_cycle(std::vector<std::string> chain) {
  std::string message = "Team membership cycle detected: " + arrow_chain(chain);
  return FrameworkError(FrameworkErrorCode::DagCycleDetected, std::move(message))
      .with_details(Json{{"team_cycle", std::move(chain)}});
}

FrameworkError dependency_cycle(std::vector<std::string> chain) {
  std::string message = "Dependency cycle detected: " + arrow_chain(chain) +
                        " (plain-bindings cycle; use loop() bindings for declared iterative refinement)";
  return FrameworkError(FrameworkErrorCode::DagCycleDetected, std::move(message))
      .with_details(Json{{"cycle", std::move(chain)}});
}

FrameworkError no_in_scope_member(const std::string& consumer, const Scope& scope, const std::string& producer,
                                  const std::vector<Scope>& candidates) {
  std::string message = "Consumer '" + consumer + "' at scope " + names_text(scope) + " references worker '" +
                        producer + "' which has multiple instances (" + scopes_text(candidates) +
                        ") and none are in-scope. Move '" + consumer + "' into one of the teams that owns '" +
                        producer + "', declare '" + producer +
                        "' at a higher scope both can see, or use distinct worker names.";
  Json details = {{"consumer", consumer},
                  {"consumer_scope", scope},
                  {"producer", producer},
                  {"candidate_scopes", scopes_json(candidates)}};
  return FrameworkError(FrameworkErrorCode::DagValidationFailed, std::move(message)).with_details(std::move(details));
}

FrameworkError too_many_members(const std::string& target) {
  return FrameworkError(FrameworkErrorCode::DagValidationFailed,
                        "Team '" + target + "' lists more than " + std::to_string(kMaxTeamMembers) +
                            " members, counting those of its nested teams")
      .with_details(Json{{"limit", kMaxTeamMembers}, {"target", target}});
}

bool is_loop_binding(const BindingExpr& expr) {
  return std::holds_alternative<BindingExpr::Loop>(expr) || std::holds_alternative<BindingExpr::LoopIndex>(expr) ||
         std::holds_alternative<BindingExpr::LoopPrevious>(expr);
}

// One team being expanded, and the next member to look at.
struct TeamFrame {
  std::string name;
  agent_proto::TeamDeclaration team;
  std::size_t next = 0;
};

// One worker whose visit is under way: its instance's settings, the producers its bindings
// name, and the next of them to visit.
struct WorkerFrame {
  std::string worker;
  Scope scope;
  LadderResult ladder;
  std::vector<std::string> dependencies;
  std::size_t next = 0;
};

// The working state of one closure computation. Every walk keeps its own explicit stack, so the
// depth of team nesting and of producer chains is limited by memory only.
class ClosureWalk {
 public:
  explicit ClosureWalk(const RegistryView& registry) : registry_(registry) {}

  std::vector<ClosureNode> take_nodes() { return std::move(nodes_); }

  // Records, for every worker that a team in the tree below `target` lists, the scopes at which
  // it is listed.
  std::expected<void, FrameworkError> collect_member_paths(const std::string& target) {
    std::unordered_set<std::string> teams_in_progress;
    const auto enter = [&](const std::string& team,
                           const Scope& path) -> std::expected<agent_proto::TeamDeclaration, FrameworkError> {
      if (teams_in_progress.contains(team)) {
        std::vector<std::string> chain = path;
        chain.push_back(team);
        return std::unexpected(team_cycle(std::move(chain)));
      }
      auto declaration = registry_.get_team(team);
      if (!declaration) {
        if (path.empty()) return std::unexpected(target_missing(team, "team"));
        return std::unexpected(not_found("Team '" + team + "' is referenced by team '" + path.back() +
                                             "' but is not registered",
                                         Json{{"missing_team", team}, {"referenced_by", path.back()}}));
      }
      teams_in_progress.insert(team);
      return std::move(*declaration);
    };
    const auto on_worker = [&](const std::string& team, const std::string& worker,
                               const Scope& path) -> std::expected<void, FrameworkError> {
      if (!registry_.get_worker(worker)) {
        return std::unexpected(not_found("Team '" + team + "' lists member worker '" + worker +
                                             "' which is not registered",
                                         Json{{"missing_worker", worker}, {"referenced_by_team", team}}));
      }
      auto& scopes = member_scopes_[worker];
      if (std::find(scopes.begin(), scopes.end(), path) == scopes.end()) scopes.push_back(path);
      return {};
    };
    const auto leave = [&](const std::string& team) { teams_in_progress.erase(team); };
    return walk_team_tree(target, enter, on_worker, leave);
  }

  // Visits every member worker of the tree below `target` at its scope.
  std::expected<void, FrameworkError> visit_team_for_closure(const std::string& target) {
    const auto enter = [&](const std::string& team,
                           const Scope&) -> std::expected<agent_proto::TeamDeclaration, FrameworkError> {
      auto declaration = registry_.get_team(team);
      if (!declaration) {
        return std::unexpected(not_found("Team '" + team +
                                             "' disappeared from registry between phase 1 and phase 2 of closure "
                                             "computation",
                                         Json{{"missing_team", team}, {"phase", "closure_walk"}}));
      }
      return std::move(*declaration);
    };
    const auto on_worker = [&](const std::string&, const std::string& worker, const Scope& path) {
      return visit_worker(worker, path);
    };
    return walk_team_tree(target, enter, on_worker, [](const std::string&) {});
  }

  // Visits `worker` at `scope`: its producers first, then the worker's own node.
  std::expected<void, FrameworkError> visit_worker(const std::string& worker, const Scope& scope) {
    auto entered = enter_worker(worker, scope);
    if (!entered) return entered;
    while (!frames_.empty()) {
      WorkerFrame& frame = frames_.back();
      if (frame.next == frame.dependencies.size()) {
        finish_worker();
        continue;
      }
      const std::string producer = frame.dependencies[frame.next++];
      auto producer_scope = choose_producer_scope(frame.worker, frame.scope, producer);
      if (!producer_scope) return std::unexpected(std::move(producer_scope).error());
      entered = enter_worker(producer, *producer_scope);  // may invalidate `frame`
      if (!entered) return entered;
    }
    return {};
  }

 private:
  // Walks the team tree below `target` depth first, members in list order. `enter(team, path)`
  // gives the team's declaration (path: the teams above it) or the error that ends the walk;
  // `on_worker(team, worker, path)` handles a worker member (path ends with its team);
  // `leave(team)` follows the team's last member.
  template <class Enter, class OnWorker, class Leave>
  std::expected<void, FrameworkError> walk_team_tree(const std::string& target, const Enter& enter,
                                                     const OnWorker& on_worker, const Leave& leave) {
    Scope path;
    std::vector<TeamFrame> frames;
    // Every member met, repeated listings included, so that the walk ends in bounded time.
    std::size_t members = 0;
    const auto push = [&](const std::string& team) -> std::expected<void, FrameworkError> {
      auto declaration = enter(team, path);
      if (!declaration) return std::unexpected(std::move(declaration).error());
      path.push_back(team);
      frames.push_back(TeamFrame{team, std::move(*declaration)});
      return {};
    };
    auto step = push(target);
    if (!step) return step;
    while (!frames.empty()) {
      TeamFrame& frame = frames.back();
      if (frame.next == frame.team.nodes.size()) {
        leave(frame.name);
        path.pop_back();
        frames.pop_back();
        continue;
      }
      if (++members > kMaxTeamMembers) return std::unexpected(too_many_members(target));
      const agent_proto::NodeRef& member = frame.team.nodes[frame.next++];
      if (const auto* nested = member.team()) {
        const std::string nested_name = nested->team;
        step = push(nested_name);  // invalidates `frame`
      } else {
        step = on_worker(frame.name, *member.worker(), path);
      }
      if (!step) return step;
    }
    return {};
  }

  // Starts the visit of `worker` at `scope`: pushes its frame, or does nothing when that instance
  // already exists.
  std::expected<void, FrameworkError> enter_worker(const std::string& worker, const Scope& scope) {
    // A worker on the current chain is a cycle whatever the scopes.
    if (workers_in_progress_.contains(worker)) {
      std::vector<std::string> chain;
      bool started = false;
      for (const WorkerFrame& frame : frames_) {
        started = started || frame.worker == worker;
        if (started) chain.push_back(frame.worker);
      }
      chain.push_back(worker);
      return std::unexpected(dependency_cycle(std::move(chain)));
    }
    if (visited_.contains(std::make_pair(worker, scope))) return {};
    const auto declaration = registry_.get_worker(worker);
    if (!declaration) {
      const std::string& referenced_by = frames_.empty() ? worker : frames_.back().worker;
      return std::unexpected(not_found("Worker '" + worker + "' is referenced by '" + referenced_by +
                                           "' but is not registered",
                                       Json{{"missing_worker", worker}, {"referenced_by", referenced_by}}));
    }
    auto ladder = apply_override_ladder(registry_, *declaration, scope);
    if (!ladder) return std::unexpected(std::move(ladder).error());
    workers_in_progress_.insert(worker);
    frames_.push_back(WorkerFrame{worker, scope, std::move(*ladder), {}});

    // The producers in the order the bindings (ascending field name) first name them. loop()
    // and its companions read the previous iteration, not a producer that must run first.
    WorkerFrame& frame = frames_.back();
    for (const auto& [field, binding] : frame.ladder.bindings) {
      auto resolved = binding.resolve();
      if (!resolved) {
        return std::unexpected(FrameworkError(FrameworkErrorCode::BindingParseError,
                                              "Binding for field '" + field + "': " + resolved.error().text())
                                   .with_details(Json{{"field", field}}));
      }
      if (is_loop_binding(*resolved)) continue;
      for (std::string& agent : resolved->source_agents()) {
        auto& deps = frame.dependencies;
        if (std::find(deps.begin(), deps.end(), agent) == deps.end()) deps.push_back(std::move(agent));
      }
    }
    return {};
  }

  void finish_worker() {
    WorkerFrame frame = std::move(frames_.back());
    frames_.pop_back();
    workers_in_progress_.erase(frame.worker);
    visited_.emplace(frame.worker, frame.scope);
    ClosureNode node;
    node.config = std::move(frame.ladder.config);
    node.worker_name = frame.worker;
    node.instance_id = frame.worker;
    node.scope = std::move(frame.scope);
    node.bindings = std::move(frame.ladder.bindings);
    node.validation_policies = std::move(frame.ladder.validation_policies);
    nodes_.push_back(std::move(node));
  }

  // The scope of the instance of `producer` that serves `consumer` at `scope`.
  std::expected<Scope, FrameworkError> choose_producer_scope(const std::string& consumer, const Scope& scope,
                                                             const std::string& producer) const {
    const auto found = member_scopes_.find(producer);
    if (found == member_scopes_.end()) return Scope{};
    const std::vector<Scope>& recorded = found->second;
    if (recorded.size() == 1) return recorded.front();
    const Scope* chosen = nullptr;
    for (const Scope& candidate : recorded) {
      if (!is_within_reach(candidate, scope)) continue;
      if (chosen == nullptr || candidate.size() > chosen->size()) chosen = &candidate;
    }
    if (chosen == nullptr) return std::unexpected(no_in_scope_member(consumer, scope, producer, recorded));
    return *chosen;
  }

  const RegistryView& registry_;
  std::vector<ClosureNode> nodes_;
  // The visits under way, outermost first; their workers form `workers_in_progress_`.
  std::vector<WorkerFrame> frames_;
  std::set<std::pair<std::string, Scope>> visited_;
  std::unordered_set<std::string> workers_in_progress_;
  // Worker name to the distinct scopes at which teams list it, in discovery order.
  std::unordered_map<std::string, std::vector<Scope>> member_scopes_;
};

}  // namespace

std::expected<Closure, FrameworkError> compute_closure(const RegistryView& registry, const ClosureTarget& target) {
  ClosureWalk walk(registry);
  const bool is_team = target.kind == ClosureTarget::Kind::team;
  if (is_team) {
    auto collected = walk.collect_member_paths(target.name);
    if (!collected) return std::unexpected(std::move(collected).error());
    auto walked = walk.visit_team_for_closure(target.name);
    if (!walked) return std::unexpected(std::move(walked).error());
  } else {
    if (!registry.get_worker(target.name)) return std::unexpected(target_missing(target.name, "worker"));
    auto walked = walk.visit_worker(target.name, Scope{});
    if (!walked) return std::unexpected(std::move(walked).error());
  }
  Closure closure{target.name, walk.take_nodes(), is_team};
  auto assigned = assign_instance_ids_and_rewrite_bindings(closure.nodes);
  if (!assigned) return std::unexpected(std::move(assigned).error());
  return closure;
}

}  // namespace agent_dag::closure
