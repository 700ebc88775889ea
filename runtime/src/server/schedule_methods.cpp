/*
 * Handles the schedule requests and converts extension declarations into store entries. Each
 * handler reads its parameters through RequestParams and runs every check (object, name, spec
 * fields, tenant, spec validation, conflicts with declared schedules) before the store is written.
 * Only then does it change the driver's store and tell the driver: create stores first and then
 * adds the entry to the driver, and delete removes the entry from the driver only after the store
 * reports a removal. Trigger leaves all lookups to the driver. Declared and dynamic schedules
 * share one store keyed by tenant and name, and the request handlers never create, replace or
 * delete a declared schedule.
 */
#include "server/schedule_methods.hpp"

#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent_proto/text/white_space.hpp"
#include "agent_runtime/schedule/schedule_checks.hpp"
#include "agent_runtime/schedule/schedule_driver.hpp"
#include "agent_runtime/schedule/schedule_json.hpp"
#include "agent_runtime/server/caller_tenant.hpp"
#include "agent_runtime/server/request_params.hpp"
#include "agent_runtime/server/runtime_server.hpp"
#include "server/source_filter.hpp"
#include "server/tenant_and_name.hpp"

namespace agent_runtime::server::methods {

using agent_proto::FrameworkError;
using agent_proto::FrameworkErrorCode;
using agent_proto::Json;
using agent_proto::time::Timestamp;
using schedule::ScheduleEntry;
using schedule::ScheduleSource;
using schedule::ScheduleSpec;

namespace {

// Every schedule configuration error uses the code ScheduleConfigInvalid; only the message and the
// details differ between callers.
FrameworkError config_invalid(std::string message, Json details) {
  return FrameworkError(FrameworkErrorCode::ScheduleConfigInvalid, std::move(message)).with_details(std::move(details));
}

// The limit of "max_inflight": the low 32 bits of a non-negative integer; 1 for anything else.
std::uint32_t max_inflight_of(const RequestParams& params) {
  // Only a present unsigned integer is masked, so 0 stays 0, and 4294967301 (2^32 + 5) becomes 5.
  const std::optional<std::uint64_t> given = params.unsigned_integer("max_inflight");
  if (!given) return 1;
  return static_cast<std::uint32_t>(*given & 0xFFFFFFFFU);
}

// The spec that "schedule.create" reads from its parameters, before the tenant is resolved.
std::expected<ScheduleSpec, FrameworkError> created_spec(const RequestParams& params, const std::string& name) {
  ScheduleSpec spec;
  // A missing or non-text "cron_expr" becomes "", so it is refused the same way as a value made
  // only of white space; the stored expression is the trimmed text.
  const std::string_view cron_expr = agent_proto::text::trim_white_space(params.text("cron_expr").value_or(""));
  if (cron_expr.empty()) {
    return std::unexpected(config_invalid("schedule.create requires a non-empty 'cron_expr' string",
                                          Json{{"name", name}, {"reason", "empty_cron_expr"}}));
  }
  spec.cron_expr = std::string(cron_expr);
  // When "tz" is absent or not text, the spec keeps its default zone.
  if (const auto tz = params.text("tz")) spec.tz = std::string(*tz);
  // An empty target is treated like a missing one, so the spec's default is kept.
  if (const auto target = params.text("target"); target && !target->empty()) spec.target = std::string(*target);
  // A "worker_list" that is not an array is ignored. Elements that are not strings are skipped
  // without an error, so ["a", 3, "b"] yields ["a", "b"].
  if (const Json* workers = params.value("worker_list"); workers != nullptr && workers->is_array()) {
    for (const Json& worker : *workers) {
      if (worker.is_string()) spec.worker_list.push_back(worker.get<std::string>());
    }
  }
  spec.max_inflight = max_inflight_of(params);
  // The policy is checked only when given as text; any other type keeps the spec's default without
  // an error.
  if (const auto policy_text = params.text("missed_fire_policy")) {
    const std::optional<schedule::MissedFirePolicy> policy = schedule::parse_missed_fire_policy(*policy_text);
    if (!policy) {
      return std::unexpected(config_invalid(
          "schedule.create: missed_fire_policy '" + std::string(*policy_text) + "' is not one of skip / run_one / run_all",
          Json{{"name", name}}));
    }
    spec.missed_fire_policy = *policy;
  }
  // "input" is copied as whatever JSON value it holds; no type check is made here.
  if (const Json* input = params.value("input")) spec.input = *input;
  if (const auto description = params.text("description")) spec.description = std::string(*description);
  // The spec is not validated yet; schedule_create runs validate_spec after the tenant is
  // resolved, which keeps the order of its errors.
  return spec;
}

Json details_of(const std::string& name, const std::string& tenant, std::string_view source) {
  return Json{{"name", name}, {"source", source}, {"tenant_id", tenant}};
}

// A schedule with no future fire is answered as JSON null rather than being left out.
Json instant_or_null(const std::optional<Timestamp>& instant) {
  if (!instant) return Json(nullptr);
  return Json(schedule::instant_text(*instant));
}

}  // namespace

std::expected<ScheduleEntry, FrameworkError> declaration_to_entry(const agent_proto::ScheduleDeclaration& declaration,
                                                                  std::string tenant_id, std::string extension,
                                                                  Timestamp now) {
  // The details are built from a copy of the message before the message is moved into the error;
  // reversing the order would leave "reason" empty.
  auto refused = [&](std::string message) {
    Json details{{"reason", message}, {"schedule", declaration.name}};
    return config_invalid(std::move(message), std::move(details));
  };
  // Conversion errors and validation errors both pass through refused, so a caller sees one error
  // shape. Fields not set below keep their defaults, and the store is never touched.
  auto spec = schedule::declaration_to_spec(declaration);
  if (!spec) return std::unexpected(refused(std::move(spec).error()));
  if (auto valid = schedule::validate_spec(*spec); !valid) return std::unexpected(refused(std::move(valid).error()));
  ScheduleEntry entry;
  entry.name = declaration.name;
  entry.tenant_id = std::move(tenant_id);
  entry.source = ScheduleSource::declared;
  entry.spec = std::move(*spec);
  entry.owning_extension = std::move(extension);
  entry.created_at = now;
  return entry;
}

agent_async::Task<MethodResult> schedule_list(std::shared_ptr<const RuntimeServer> server, const Json& params,
                                              const auth::Principal& caller, const std::string& /*handle*/) {
  const RequestParams read(params);
  SourceFilter filter = SourceFilter::all;
  // The source filter is parsed before the tenant is resolved, so an unknown source is reported
  // even for a caller whose tenant would be refused.
  if (const auto source = read.text("source")) {
    auto parsed = parse_source_filter("schedule.list", *source);
    if (!parsed) co_return std::unexpected(std::move(parsed).error());
    filter = *parsed;
  }
  // The resolved tenant filter is handed unchanged to the store's list.
  auto tenant = caller_tenant_filter(server->config().multi_tenant, caller, read.text("tenant_id"));
  if (!tenant) co_return std::unexpected(std::move(tenant).error());

  const schedule::ScheduleDriverHandle& driver = server->schedule_driver();
  std::vector<ScheduleEntry> entries = co_await driver.store()->list(std::move(*tenant));
  // One clock reading serves every entry, so all next-fire times in one answer are computed
  // against the same instant.
  const Timestamp now = driver.clock()->wall_now();
  Json listed = Json::array();
  for (const ScheduleEntry& entry : entries) {
    // shows decides from the filter and whether the entry is declared; entries that fail the
    // filter are dropped after the store has listed them.
    if (!shows(filter, entry.source == ScheduleSource::declared)) continue;
    listed.push_back(schedule::entry_to_json(entry, schedule::next_fire_of(entry, now)));
  }
  co_return Json{{"schedules", std::move(listed)}};
}

agent_async::Task<MethodResult> schedule_create(std::shared_ptr<const RuntimeServer> server, const Json& params,
                                                const auth::Principal& caller, const std::string& /*handle*/) {
  constexpr std::string_view kMethod = "schedule.create";
  // The object check comes first so that every later parameter read works on a JSON object.
  if (auto object = require_object(kMethod, params); !object) co_return std::unexpected(std::move(object).error());
  auto name = new_name(kMethod, params);
  if (!name) co_return std::unexpected(std::move(name).error());
  const RequestParams read(params);
  // Cron and policy errors are reported before tenant errors because the spec is read before the
  // tenant is resolved.
  auto spec = created_spec(read, *name);
  if (!spec) co_return std::unexpected(std::move(spec).error());
  auto tenant = tenant_for_caller(server->config(), caller, read.value("tenant_id"));
  if (!tenant) co_return std::unexpected(std::move(tenant).error());
  if (auto valid = schedule::validate_spec(*spec); !valid) {
    std::string message = std::move(valid).error();
    Json details{{"name", *name}, {"reason", message}};
    co_return std::unexpected(config_invalid(std::move(message), std::move(details)));
  }

  const schedule::ScheduleDriverHandle& driver = server->schedule_driver();
  const std::shared_ptr<schedule::ScheduleStore>& store = driver.store();
  // This lookup stops a dynamic create from shadowing a declared schedule of the same tenant and
  // name. An existing dynamic entry passes here and is refused by the store's create below.
  const std::optional<ScheduleEntry> existing = co_await store->get(*tenant, *name);
  if (existing && existing->source == ScheduleSource::declared) {
    co_return std::unexpected(FrameworkError(FrameworkErrorCode::RegistryConflict,
                                             "Schedule '" + *name + "' is already registered as a declared schedule")
                                  .with_details(details_of(*name, *tenant, "declared")));
  }
  // create yields nothing when the key is already taken or the store fails; both cases are
  // reported as the dynamic conflict.
  std::optional<ScheduleEntry> created =
      co_await store->create(*tenant, *name, ScheduleSource::dynamic, std::move(*spec), std::nullopt, std::nullopt);
  if (!created) {
    co_return std::unexpected(
        FrameworkError(FrameworkErrorCode::RegistryConflict,
                       "Schedule '" + *name + "' is already registered for tenant '" + *tenant + "'")
            .with_details(details_of(*name, *tenant, "dynamic")));
  }
  // The driver learns of the entry only after it is stored, so a task never runs for a schedule
  // the store refused.
  co_await driver.add(*created);
  const Timestamp now = driver.clock()->wall_now();
  // The next fire is asked of the driver after add, so it reflects the task just started.
  const std::optional<Timestamp> next = co_await driver.next_fire_at(*tenant, *name, now);
  co_return Json{{"created_at", schedule::instant_text(created->created_at)},
                 {"name", created->name},
                 {"next_fire_at", instant_or_null(next)},
                 {"tenant_id", created->tenant_id}};
}

agent_async::Task<MethodResult> schedule_delete(std::shared_ptr<const RuntimeServer> server, const Json& params,
                                                const auth::Principal& caller, const std::string& /*handle*/) {
  // existing_name_in_tenant checks the object, the name and the tenant in one step and yields the
  // resolved pair.
  auto addressed = existing_name_in_tenant("schedule.delete", server->config(), caller, params);
  if (!addressed) co_return std::unexpected(std::move(addressed).error());
  const std::string& name = addressed->name;
  const std::string& tenant = addressed->tenant_id;

  const schedule::ScheduleDriverHandle& driver = server->schedule_driver();
  // A missing entry is not an error; it falls through to remove, which then answers "deleted":
  // false.
  const std::optional<ScheduleEntry> existing = co_await driver.store()->get(tenant, name);
  if (existing && existing->source == ScheduleSource::declared) {
    co_return std::unexpected(
        FrameworkError(FrameworkErrorCode::RegistryConflict,
                       "Schedule '" + name +
                           "' is declared by an extension; declared schedules disappear on extension disconnect, "
                           "not via schedule.delete")
            .with_details(details_of(name, tenant, "declared")));
  }
  const bool deleted = co_await driver.store()->remove(tenant, name);
  // The driver's task is stopped only when the store actually removed an entry, so the driver and
  // the store stay in step.
  if (deleted) driver.remove(tenant, name);
  co_return Json{{"deleted", deleted}, {"name", name}, {"tenant_id", tenant}};
}

agent_async::Task<MethodResult> schedule_trigger(std::shared_ptr<const RuntimeServer> server, const Json& params,
                                                 const auth::Principal& caller, const std::string& /*handle*/) {
  auto addressed = existing_name_in_tenant("schedule.trigger", server->config(), caller, params);
  if (!addressed) co_return std::unexpected(std::move(addressed).error());
  const std::string& name = addressed->name;
  const std::string& tenant = addressed->tenant_id;

  // No store lookup happens here; every failure of trigger_now, whatever its cause, is reported as
  // RegistryNotFound with the driver's text appended.
  schedule::FireResult fired = co_await server->schedule_driver().trigger_now(tenant, name);
  if (!fired) {
    co_return std::unexpected(
        FrameworkError(FrameworkErrorCode::RegistryNotFound, "Schedule '" + name + "' is not registered: " + fired.error())
            .with_details(Json{{"schedule", name}, {"tenant_id", tenant}}));
  }
  co_return Json{{"dag_id", std::move(*fired)}, {"name", name}, {"tenant_id", tenant}};
}

}  // namespace agent_runtime::server::methods
