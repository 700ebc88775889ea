/*
 * Builds the answers of the status requests from the server's registry, budget tracker, budget
 * store and configuration. runtime_status shapes each extension through extension_status, then
 * awaits the cumulative usage. budget_query awaits the cumulative usage and then the store's
 * per-worker and per-run snapshots in turn. Every dollar amount passes through one encoder, so
 * configured limits and spent costs share how a non-finite value is written.
 */
#include "server/status_methods.hpp"

#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent_proto/encoding/codec.hpp"
#include "agent_proto/time/timestamp.hpp"
#include "agent_proto/types/usage_stats.hpp"
#include "agent_proto/version/protocol_version.hpp"
#include "agent_runtime/build_info.hpp"
#include "agent_runtime/server/runtime_server.hpp"

namespace agent_runtime::server::methods {

namespace {

using agent_proto::Json;

std::string status_time(agent_proto::time::Timestamp t) {
  return agent_proto::time::format_rfc3339(t, agent_proto::time::Fraction::when_nonzero,
                                           agent_proto::time::UtcMark::plus_zero);
}

// A configured amount of dollars; null when it is not a finite number.
Json dollars(double amount) { return agent_proto::encoding::to_json(amount); }

// Keys are taken as the snapshot gives them; an empty snapshot gives an empty object, not null.
Json usage_by_name(const budget_store::UsageByName& usage) {
  Json object = Json::object();
  for (const auto& [name, stats] : usage) object[name] = agent_proto::encoding::to_json(stats);
  return object;
}

}  // namespace

// Only the counts of the declared teams, tools and workers are reported, not their contents.
Json extension_status(const registry::ExtensionEntry& entry) {
  const agent_proto::Capabilities& declared = entry.capabilities;
  return Json{{"handle", entry.handle},
              {"health", registry::to_text(entry.health)},
              {"id", entry.id},
              {"last_heartbeat", status_time(entry.last_heartbeat)},
              {"missed_heartbeats", entry.missed_heartbeats},
              {"registered_at", status_time(entry.registered_at)},
              {"skills_directory", declared.skills_directory ? Json(*declared.skills_directory) : Json(nullptr)},
              {"team_count", declared.teams.size()},
              {"tool_count", declared.tools.size()},
              {"version", entry.version},
              {"worker_count", declared.workers.size()}};
}

agent_async::Task<MethodResult> runtime_status(std::shared_ptr<const RuntimeServer> server, const Json& /*params*/,
                                               const auth::Principal& /*caller*/, const std::string& /*handle*/) {
  Json extensions = Json::array();
  // The registry visit runs before the first suspension, so the extension list can predate the
  // usage read below.
  server->registry().for_each_extension(
      [&extensions](const registry::ExtensionEntry& entry) { extensions.push_back(extension_status(entry)); });
  const agent_proto::UsageStats spent = co_await server->budget().cumulative_usage();
  const config::BudgetConfig& limits = server->config().budget;
  // active_dags and uptime are read after the usage await, at that later moment.
  co_return Json{{"active_dags", server->active_dags()},
                 {"budget", {{"hard_limit_usd", dollars(limits.hard_limit_usd)},
                             {"soft_limit_usd", dollars(limits.soft_limit_usd)}}},
                 {"cumulative_cost_usd", dollars(spent.cost_usd)},
                 {"extensions", std::move(extensions)},
                 {"protocol_version", agent_proto::version::kProtocolVersion},
                 {"runtime_version", kBuildVersion},
                 {"uptime_s", server->uptime_seconds()}};
}

agent_async::Task<MethodResult> budget_query(std::shared_ptr<const RuntimeServer> server, const Json& /*params*/,
                                             const auth::Principal& /*caller*/, const std::string& /*handle*/) {
  const agent_proto::UsageStats cumulative = co_await server->budget().cumulative_usage();
  const std::shared_ptr<budget_store::BudgetStore>& store = server->budget().store();
  // The two snapshots are awaited one after another, so per_worker and per_dag can reflect
  // different moments.
  const budget_store::UsageByName per_worker = co_await store->worker_snapshot();
  const budget_store::UsageByName per_dag = co_await store->dag_snapshot();
  // Limits come from the configuration, read after all three awaits.
  const config::BudgetConfig& limits = server->config().budget;
  co_return Json{{"cumulative", agent_proto::encoding::to_json(cumulative)},
                 {"hard_limit_usd", dollars(limits.hard_limit_usd)},
                 {"per_call_max_tokens", limits.per_call_max_tokens},
                 {"per_dag", usage_by_name(per_dag)},
                 {"per_worker", usage_by_name(per_worker)},
                 {"soft_limit_usd", dollars(limits.soft_limit_usd)}};
}

}  // namespace agent_runtime::server::methods
