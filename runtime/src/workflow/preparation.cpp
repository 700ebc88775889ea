/*
 * Turns a run request into a prepared execution by deriving its DAG from registered declarations.
 * prepare_workflow_execution takes a plain list of workers. It reuses a cached run layout keyed by
 * the declarations' digests when the options leave the graph alone; otherwise it copies each
 * declaration with its compiled schemas, derives the graph, attaches validation policies and, for
 * shareable runs, caches the result. prepare_workflow_execution_from_target starts from one worker
 * or team name and computes its closure in the registry. graph_from_closure then names each
 * instance, merges team loops, bindings, overrides and policies, and derives the graph;
 * preparation_is_costly predicts whether that work is large.
 */
#include "agent_runtime/workflow/preparation.hpp"

#include <algorithm>
#include <optional>
#include <tuple>
#include <utility>

#include "agent_dag/closure/apply_scope.hpp"
#include "agent_dag/closure/compute_closure.hpp"
#include "agent_crypto/digest.hpp"
#include "agent_dag/derive/derive_dag.hpp"
#include "agent_proto/encoding/codec.hpp"
#include "agent_proto/json/text_writer.hpp"
#include "agent_proto/schema/declared_schemas.hpp"
#include "agent_runtime/server/runtime_server.hpp"
#include "agent_runtime/workflow/closure_graph.hpp"

namespace agent_runtime::workflow {

using agent_proto::FrameworkError;
using agent_proto::FrameworkErrorCode;
using agent_proto::Json;

namespace {

// Layer name recorded on validation policies that come from a run's node override, beside
// "worker:<name>" for a worker's own policies.
constexpr std::string_view kSubmissionLayer = "submission";

constexpr std::string_view kRunDerivationFailed = "Failed to derive DAG: ";

// The result always has the DagValidationFailed code; the cause's own code survives only inside
// its debug string, after the prefix.
FrameworkError derivation_failed(const FrameworkError& error) {
  return FrameworkError(FrameworkErrorCode::DagValidationFailed, std::string(kRunDerivationFailed) + error.debug_string());
}

// Adds the policies of a run's node override to `policies`, level "submission", replacing those
// of the same field.
void add_submission_policies(agent_proto::ValidationPolicyMap& policies, const agent_proto::NodeConfigOverride* entry) {
  // insert_or_assign lets a submission policy replace a worker-level or closure policy of the same
  // field, while other fields keep theirs.
  if (entry == nullptr || !entry->validation_policies) return;
  for (const auto& [field, policy] : *entry->validation_policies) {
    policies.insert_or_assign(field, agent_proto::ResolvedValidationPolicy{policy, std::string(kSubmissionLayer)});
  }
}

// The entry of `map` for a node: under its instance id, else under its worker's name.
template <class Value>
const Value* entry_for(const std::map<std::string, Value>& map, const std::string& instance_id,
                       const std::string& worker) {
  // The instance id is looked up first, so an entry for one instance wins over an entry under the
  // worker's name, which applies to every instance of that worker.
  if (auto it = map.find(instance_id); it != map.end()) return &it->second;
  if (auto it = map.find(worker); it != map.end()) return &it->second;
  return nullptr;
}

// The team's configuration override merged with a run's: the run's model, concurrency, retry and
// time limit replace the team's; the run's validation policies are added over the team's.
agent_proto::NodeConfigOverride merge_override(agent_proto::NodeConfigOverride base,
                                               const agent_proto::NodeConfigOverride* run) {
  // Example: the team sets model and retry and the run sets only retry, so the result keeps the
  // team's model and takes the run's retry. Policies {a: p1, b: p2} from the team and {b: p3} from
  // the run give {a: p1, b: p3}; with no team policies, merging starts from an empty map.
  if (run == nullptr) return base;
  if (run->model) base.model = run->model;
  if (run->concurrency) base.concurrency = run->concurrency;
  if (run->retry) base.retry = run->retry;
  if (run->timeout_ms) base.timeout_ms = run->timeout_ms;
  if (run->validation_policies) {
    auto merged = base.validation_policies.value_or(std::map<std::string, agent_proto::ValidationPolicy>{});
    for (const auto& [field, policy] : *run->validation_policies) merged.insert_or_assign(field, policy);
    base.validation_policies = std::move(merged);
  }
  return base;
}

// ["a", "b"] as a JSON array.
Json names_json(const std::vector<std::string>& names) {
  Json array = Json::array();
  for (const auto& name : names) array.push_back(name);
  return array;
}

// [["a", "b"], ["c"]]: scope paths as a bracketed list of bracketed lists of quoted names.
std::string scopes_text(const std::vector<std::vector<std::string>>& scopes) {
  // Names are put between quotes as they stand, with no escaping, so this text serves the error
  // message only; the error's details carry the same scopes as JSON.
  std::string text = "[";
  for (std::size_t i = 0; i < scopes.size(); ++i) {
    if (i > 0) text += ", ";
    text += "[";
    for (std::size_t j = 0; j < scopes[i].size(); ++j) {
      if (j > 0) text += ", ";
      text += "\"" + scopes[i][j] + "\"";
    }
    text += "]";
  }
  return text + "]";
}

// An equal or empty prefix counts. Example: ["t"] is a prefix of ["t", "u"], but ["u"] is not.
bool is_prefix(const std::vector<std::string>& prefix, const std::vector<std::string>& of) {
  return prefix.size() <= of.size() && std::equal(prefix.begin(), prefix.end(), of.begin());
}

// The team set of a closure: the target when it is a team, then every team on any instance's
// scope path, each once, in the order first met.
std::vector<std::string> team_set(const agent_dag::closure::Closure& closure) {
  // The linear search keeps each team once. Order matters: graph_from_closure fetches teams and
  // appends their loops in this order.
  std::vector<std::string> teams;
  auto add = [&teams](const std::string& team) {
    if (std::find(teams.begin(), teams.end(), team) == teams.end()) teams.push_back(team);
  };
  if (closure.target_is_team) add(closure.target);
  for (const auto& node : closure.nodes) {
    for (const auto& team : node.scope) add(team);
  }
  return teams;
}

// The scope path of the first instance whose path holds `team`, cut after it; [team] when none.
std::vector<std::string> declaring_scope(const agent_dag::closure::Closure& closure, const std::string& team) {
  // Example: an instance with scope ["outer", "inner", "x"] and team "inner" give ["outer",
  // "inner"]. Only the first instance in closure order that holds the team counts.
  for (const auto& node : closure.nodes) {
    const auto it = std::find(node.scope.begin(), node.scope.end(), team);
    if (it != node.scope.end()) return std::vector<std::string>(node.scope.begin(), it + 1);
  }
  return {team};
}

// Whether runs with `options` may share a layout: not when the options change the graph
// (overrides, loops, skip policies: such a run derives its own).
bool shares_layout(const DagRunOptions& options) {
  // A time limit or a parallelism cap does not change the graph, so runs that set only those still
  // share a layout.
  return options.binding_overrides.empty() && options.node_overrides.empty() && options.loop_configs.empty()
         && options.skip_policies.empty();
}

// The key under which runs of `count` declarations share their layout: the SHA-256 digest of
// each declaration's exact text, in order (`digest_of(i)` gives the i-th), so that the cache
// holds 32 bytes per declaration rather than its text. None when a digest is missing.
template <class DigestOf>
std::optional<std::string> layout_key(std::size_t count, const DigestOf& digest_of) {
  // The key is binary, 32 bytes per declaration, and depends on order: the same workers listed in
  // another order give another key. A missing digest gives none, so such a run skips the cache.
  std::string key;
  key.reserve(count * std::tuple_size_v<agent_crypto::digest::Sha256>);
  for (std::size_t i = 0; i < count; ++i) {
    const std::optional<agent_crypto::digest::Sha256> digest = digest_of(i);
    if (!digest) return std::nullopt;
    key.append(reinterpret_cast<const char*>(digest->data()), digest->size());
  }
  return key;
}

// A worker's declaration with the schemas it was compiled with at registration.
struct DeclaredWorker {
  agent_proto::WorkerDeclaration declaration;
  agent_proto::schema::DeclaredSchemas schemas;
};

// A copy of the worker's declaration and its compiled schemas, taken in one look-up so that the
// two belong to one declaration; none when the worker or its owner's entry is missing.
std::optional<DeclaredWorker> declared_worker(const registry::Registry& registry, std::string_view name) {
  std::optional<DeclaredWorker> found;
  // The result of read_worker is discarded; found is set only by the callback, which copies both
  // parts while the registry hands them over together.
  static_cast<void>(registry.read_worker(
      name, [&found](const agent_proto::WorkerDeclaration* declaration, const agent_proto::Permissions&,
                     const agent_proto::schema::DeclaredSchemas* schemas) {
        if (declaration != nullptr && schemas != nullptr) found.emplace(DeclaredWorker{*declaration, *schemas});
      }));
  return found;
}

FrameworkError team_bindings_unsupported(const agent_proto::TeamDeclaration& team) {
  Json details = Json::object();
  details["team"] = team.name;
  details["entry_bindings_count"] = team.entry_bindings.size();
  details["exit_bindings_count"] = team.exit_bindings.size();
  return FrameworkError(FrameworkErrorCode::DagValidationFailed,
                        "Team '" + team.name +
                            "' declares entry_bindings or exit_bindings which are not yet supported in slice 3 of P25. "
                            "A later slice adds the runtime rewiring; until then use empty entry/exit bindings and let "
                            "workers declare their own input() / output sources.")
      .with_details(std::move(details));
}

}  // namespace

std::expected<PreparedExecution, FrameworkError> prepare_workflow_execution(
    std::shared_ptr<const server::RuntimeServer> server, std::string run_id, const std::vector<std::string>& workers,
    Json input, const DagRunOptions& options) {
  // An unregistered worker has no digest, so it yields no key and falls through to the copy loop
  // below, which reports WorkerNotFound.
  const registry::Registry& registry = server->registry();
  const bool shared = shares_layout(options);
  // Runs of the same declarations share one layout: its graph is derived by the first of them,
  // and later ones find it by the digests the registry keeps, without copying a declaration.
  if (shared) {
    const auto key = layout_key(workers.size(), [&](std::size_t i) { return registry.worker_digest(workers[i]); });
    if (key) {
      // On a hit nothing is derived or copied; the shared layout goes to finalize together with
      // this run's own input and options.
      if (auto layout = server->run_layouts().find(*key)) {
        return finalize_workflow_execution(std::move(server), std::move(run_id), std::move(layout), std::move(input),
                                           options);
      }
    }
  }

  std::vector<agent_proto::WorkerDeclaration> declarations;
  agent_dag::execution::DeclaredSchemaMap schemas;
  declarations.reserve(workers.size());
  // The first missing worker ends the call. Schemas are keyed by worker name, the same name the
  // derived nodes carry.
  for (const auto& name : workers) {
    auto declared = declared_worker(registry, name);
    if (!declared) {
      return std::unexpected(FrameworkError(FrameworkErrorCode::WorkerNotFound, "Worker '" + name + "' is not registered"));
    }
    schemas.emplace(name, std::move(declared->schemas));
    declarations.push_back(std::move(declared->declaration));
  }
  // The key of the layout derived here is made from these copies: a declaration replaced since
  // the look-up above must not file this graph under the digest of the one it replaced.
  auto key = shared ? layout_key(declarations.size(),
                                       [&](std::size_t i) { return registry::Registry::declaration_digest(declarations[i]); })
                          : std::nullopt;

  // A shared run has no overrides, loops or skip policies, so the graph derived here depends only
  // on the declarations and may be reused under their digests.
  auto graph = agent_dag::derive::derive_dag_with(declarations, options.binding_overrides, options.loop_configs,
                                                  options.node_overrides);
  if (!graph) return std::unexpected(derivation_failed(graph.error()));

  // Each worker's own policies form the "worker:<name>" layer, and the run's override for that
  // worker then replaces them field by field. Example: a worker with {x: p1, y: p2} and an
  // override {y: p3} ends with x from "worker:w" and y from "submission".
  for (const auto& declaration : declarations) {
    agent_proto::ValidationPolicyMap policies;
    if (declaration.validation_policies) {
      const std::string layer = "worker:" + declaration.name;
      for (const auto& [field, policy] : *declaration.validation_policies) {
        policies.emplace(field, agent_proto::ResolvedValidationPolicy{policy, layer});
      }
    }
    const auto override_entry = options.node_overrides.find(declaration.name);
    add_submission_policies(policies,
                            override_entry == options.node_overrides.end() ? nullptr : &override_entry->second);
    graph->set_node_validation_policies(declaration.name, std::move(policies));
  }

  // No key means the options change the graph or a digest was missing; such a graph is finalized
  // for this run alone and never cached.
  if (!key) {
    return finalize_workflow_execution(std::move(server), std::move(run_id), std::move(*graph), std::move(schemas),
                                       std::move(input), options);
  }
  // This run is finalized with the layout that insert returns.
  auto layout = server->run_layouts().insert(
      std::move(*key), std::make_shared<const agent_dag::execution::RunLayout>(std::move(*graph), std::move(schemas)));
  return finalize_workflow_execution(std::move(server), std::move(run_id), std::move(layout), std::move(input), options);
}

// False when the registry holds no large worker at all. A source that is not a worker list counts
// as costly once any large worker exists. A cached layout means nothing is derived, so it is not
// costly; otherwise it is costly when any listed worker is large.
bool preparation_is_costly(const server::RuntimeServer& server, const SubmissionSource& source,
                           const DagRunOptions& options) {
  const registry::Registry& registry = server.registry();
  if (!registry.holds_large_workers()) return false;
  const auto* list = std::get_if<WorkerList>(&source);
  if (list == nullptr) return true;
  if (shares_layout(options)) {
    const auto key = layout_key(list->workers.size(), [&](std::size_t i) { return registry.worker_digest(list->workers[i]); });
    if (key && server.run_layouts().find(*key)) return false;
  }
  return std::ranges::any_of(list->workers, [&registry](const std::string& name) { return registry.worker_is_large(name); });
}

std::expected<PreparedExecution, FrameworkError> prepare_workflow_execution_from_target(
    std::shared_ptr<const server::RuntimeServer> server, std::string run_id, const std::string& target, Json input,
    const DagRunOptions& options) {
  const registry::Registry& registry = server->registry();
  const auto target_worker = registry.get_worker(target);
  const auto target_team = registry.get_team(target);
  // A name held by neither a worker nor a team is RegistryNotFound; a name held by both is refused
  // instead of picking one.
  if (!target_worker && !target_team) {
    Json details = Json::object();
    details["target"] = target;
    return std::unexpected(FrameworkError(FrameworkErrorCode::RegistryNotFound,
                                          "Submission target '" + target +
                                              "' is neither a registered worker nor a registered team.")
                               .with_details(std::move(details)));
  }
  if (target_worker && target_team) {
    Json details = Json::object();
    details["target"] = target;
    details["matches"] = names_json({"worker", "team"});
    return std::unexpected(FrameworkError(FrameworkErrorCode::DagValidationFailed,
                                          "Target name '" + target +
                                              "' is ambiguous, a worker AND a team share this name. Rename one "
                                              "before submitting.")
                               .with_details(std::move(details)));
  }

  const auto closure_target = target_team ? agent_dag::closure::ClosureTarget::team(target)
                                          : agent_dag::closure::ClosureTarget::worker(target);
  auto closure = agent_dag::closure::compute_closure(registry, closure_target);
  if (!closure) return std::unexpected(std::move(closure).error());

  // A refusal from run_policies stops the run before any closure graph is built.
  auto allowed = target_team ? registry.run_policies(*target_team) : registry.run_policies(*target_worker);
  if (!allowed) return std::unexpected(std::move(allowed).error());

  // Run graphs refuse team bindings and take the run's overrides; see run_graph_params.
  auto built = graph_from_closure(registry, *closure, run_graph_params(options));
  if (!built) return std::unexpected(std::move(built).error());
  return finalize_workflow_execution(std::move(server), std::move(run_id), std::move(built->graph),
                                     std::move(built->schemas), std::move(input), options);
}

// Fields in order: the run's options, refusal of team entry and exit bindings, the text appended
// after "Worker '<name>'" when a worker vanished, and the prefix of a derivation error.
ClosureGraphParams run_graph_params(const DagRunOptions& options) {
  return ClosureGraphParams{&options, true,
                            "' was resolved by the closure walker but disappeared from the registry before DAG "
                            "derivation",
                            kRunDerivationFailed};
}

ClosureGraphParams rendered_graph_params() {
  // Rendering has no run options and accepts team bindings, so a graph can be drawn where a run
  // would be refused.
  return ClosureGraphParams{nullptr, false, "' resolved by the closure walker but missing from the registry",
                            "Failed to derive DAG for visualization: "};
}

std::expected<ClosureGraph, FrameworkError> graph_from_closure(const registry::Registry& registry,
                                                               const agent_dag::closure::Closure& closure,
                                                               const ClosureGraphParams& params) {
  std::vector<agent_proto::TeamDeclaration> teams;
  for (const auto& name : team_set(closure)) {
    auto team = registry.get_team(name);
    // A team missing from the registry is skipped and brings no loops. A team with entry or exit
    // bindings fails the whole call when the params refuse them.
    if (!team) continue;
    if (params.refuse_team_bindings && (!team->entry_bindings.empty() || !team->exit_bindings.empty())) {
      return std::unexpected(team_bindings_unsupported(*team));
    }
    teams.push_back(std::move(*team));
  }

  InstanceTable instances;
  // Maps each worker name to its (scope, instance id) pairs in closure order, which is the table
  // loop endpoints are resolved against.
  for (const auto& node : closure.nodes) instances[node.worker_name].emplace_back(node.scope, node.instance_id);

  std::vector<agent_proto::LoopConfig> loops;
  // The run's own loops come first and are used as given; each team loop follows with both
  // endpoints resolved to instance ids from that team's declaring scope.
  if (params.run_options != nullptr) loops = params.run_options->loop_configs;
  for (const auto& team : teams) {
    const auto scope = declaring_scope(closure, team.name);
    for (agent_proto::LoopConfig loop : team.loop_configs) {
      auto from = resolve_loop_endpoint(loop.between.first, team.name, scope, instances);
      if (!from) return std::unexpected(std::move(from).error());
      auto to = resolve_loop_endpoint(loop.between.second, team.name, scope, instances);
      if (!to) return std::unexpected(std::move(to).error());
      loop.between = {std::move(*from), std::move(*to)};
      loops.push_back(std::move(loop));
    }
  }

  std::vector<agent_proto::WorkerDeclaration> declarations;
  agent_dag::derive::BindingOverrides bindings;
  agent_dag::derive::NodeOverrides overrides;
  std::vector<agent_proto::ValidationPolicyMap> policies;
  agent_dag::execution::DeclaredSchemaMap schemas;
  declarations.reserve(closure.nodes.size());
  // Each instance becomes its own declaration named by its instance id. The worker's declared
  // bindings are cleared because the closure's node bindings take their place, with the run's
  // binding overrides laid over them field by field.
  for (const auto& node : closure.nodes) {
    auto declared = declared_worker(registry, node.worker_name);
    if (!declared) {
      return std::unexpected(FrameworkError(FrameworkErrorCode::RegistryNotFound,
                                            "Worker '" + node.worker_name + "'" + std::string(params.vanished_worker)));
    }
    agent_proto::WorkerDeclaration& declaration = declared->declaration;
    declaration.name = node.instance_id;
    declaration.bindings.clear();
    schemas.emplace(node.instance_id, std::move(declared->schemas));
    declarations.push_back(std::move(declaration));

    auto node_bindings = node.bindings;
    const DagRunOptions* run = params.run_options;
    if (const auto* extra = run == nullptr ? nullptr : entry_for(run->binding_overrides, node.instance_id, node.worker_name)) {
      for (const auto& [field, binding] : *extra) node_bindings.insert_or_assign(field, binding);
    }
    bindings.emplace(node.instance_id, std::move(node_bindings));

    const auto* run_override = run == nullptr ? nullptr : entry_for(run->node_overrides, node.instance_id, node.worker_name);
    // The closure's node config is the base, and the run's override for the instance, or else for
    // its worker, is merged over it.
    overrides.emplace(node.instance_id, merge_override(node.config, run_override));

    auto node_policies = node.validation_policies;
    add_submission_policies(node_policies, run_override);
    policies.push_back(std::move(node_policies));
  }

  // Bindings, overrides and schemas are keyed by instance id, matching the declaration names
  // passed here.
  auto graph = agent_dag::derive::derive_dag_with(declarations, bindings, loops, overrides);
  if (!graph) {
    return std::unexpected(FrameworkError(FrameworkErrorCode::DagValidationFailed,
                                          std::string(params.derivation_failed) + graph.error().debug_string()));
  }

  for (const auto& node : closure.nodes) {
    // Derived nodes are named by instance id; where that differs from the worker, the worker's
    // name is recorded on the node.
    if (node.instance_id != node.worker_name) graph->set_node_worker_name(node.instance_id, node.worker_name);
  }
  agent_dag::closure::apply_scope_to_graph(*graph, closure);
  // policies was filled in the same loop over closure.nodes, so index i matches the i-th instance.
  for (std::size_t i = 0; i < closure.nodes.size(); ++i) {
    graph->set_node_validation_policies(closure.nodes[i].instance_id, std::move(policies[i]));
  }
  return ClosureGraph{std::move(*graph), std::move(schemas)};
}

std::expected<std::string, FrameworkError> resolve_loop_endpoint(std::string_view worker, std::string_view team,
                                                                  const std::vector<std::string>& declaring_scope,
                                                                  const InstanceTable& instances) {
  const auto found = instances.find(worker);
  // A worker with no instance in the closure is returned as named, for derivation to judge; a
  // single instance is taken whatever its scope.
  if (found == instances.end()) return std::string(worker);
  const auto& candidates = found->second;
  if (candidates.size() == 1) return candidates.front().second;

  const std::pair<std::vector<std::string>, std::string>* best = nullptr;
  // The longest candidate scope that is a prefix of the declaring scope wins, and the first one
  // wins a tie. Example: candidates ["t"] and ["t", "u"] with declaring scope ["t", "u"] pick the
  // second; with ["t", "v"] they pick the first.
  for (const auto& candidate : candidates) {
    if (!is_prefix(candidate.first, declaring_scope)) continue;
    if (best == nullptr || candidate.first.size() > best->first.size()) best = &candidate;
  }
  if (best != nullptr) return best->second;

  // With no candidate in scope, every candidate's scope is listed, as text in the message and as
  // JSON arrays in the details.
  std::vector<std::vector<std::string>> scopes;
  Json candidate_scopes = Json::array();
  for (const auto& candidate : candidates) {
    scopes.push_back(candidate.first);
    candidate_scopes.push_back(names_json(candidate.first));
  }
  Json details = Json::object();
  details["team"] = std::string(team);
  details["declaring_scope"] = names_json(declaring_scope);
  details["producer"] = std::string(worker);
  details["candidate_scopes"] = std::move(candidate_scopes);
  return std::unexpected(FrameworkError(FrameworkErrorCode::DagValidationFailed,
                                        "Team '" + std::string(team) + "' declares a loop_config referencing worker '" +
                                            std::string(worker) +
                                            "' which has multiple instances but no in-scope match for the team's path. "
                                            "Candidate scopes: " +
                                            scopes_text(scopes))
                             .with_details(std::move(details)));
}

}  // namespace agent_runtime::workflow
