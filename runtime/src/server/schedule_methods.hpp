#pragma once

// The request handlers of schedules: "schedule.list", "schedule.create", "schedule.delete" and
// "schedule.trigger", over the server's schedule driver and its store; and the conversion of a
// schedule that an extension declares into a store entry. Parameters are read leniently (a
// value of another JSON type counts as absent); every check runs before the store is written, so
// a refused request stores nothing and starts no task. Errors are not retryable. Times in the
// replies are RFC 3339 texts with "+00:00" and a fraction only when there is one.
//
// Tenants (tenant_and_name.hpp): "tenant_id" trimmed, else "default"; in multi-tenant operation
// it must be given and be the caller's organisation unless the caller holds "super_admin"; a
// listing without one shows the caller's organisation (every tenant for "super_admin").

#include <expected>
#include <memory>
#include <string>

#include "agent_proto/capability/schedule_declaration.hpp"
#include "agent_proto/time/timestamp.hpp"
#include "agent_runtime/schedule/schedule_entry.hpp"
#include "agent_runtime/server/method_table.hpp"

namespace agent_runtime::server::methods {

// declaration_to_entry
//
// The entry of a schedule that the extension of connection `extension` declares under
// `tenant_id`: source declared, owned by `extension`, no creator key, created `now`, never
// fired, its spec from `schedule::declaration_to_spec`. Error: SCHEDULE_CONFIG_INVALID with the
// message M of `declaration_to_spec` or `schedule::validate_spec` and details {"reason": M,
// "schedule": the declaration's name}. Pure.
[[nodiscard]] std::expected<schedule::ScheduleEntry, agent_proto::FrameworkError> declaration_to_entry(
    const agent_proto::ScheduleDeclaration& declaration, std::string tenant_id, std::string extension,
    agent_proto::time::Timestamp now);

// {"schedules": [...]}: the view of every stored schedule (the 16 keys of
// `schedule::entry_to_json`, "next_fire_at" computed from the listed entry at one reading of the
// driver's clock), in the store's order (tenant, then name). "source" ("declared", "dynamic",
// "all"; another type lists all) filters by source, "tenant_id" (used unchanged; "" matches
// nothing) by tenant. Error: the source filter's PROTO_MALFORMED_MESSAGE
// "schedule.list: unknown source '{}' (expected declared | dynamic | all)".
[[nodiscard]] agent_async::Task<MethodResult> schedule_list(std::shared_ptr<const RuntimeServer> server,
                                                            const agent_proto::Json& params,
                                                            const auth::Principal& caller, const std::string& handle);

// Stores a dynamic schedule and starts its task; {"created_at", "name", "next_fire_at" (or null),
// "tenant_id"}. Parameters: "name" (trimmed, without "/" or white space), "cron_expr" (trimmed),
// "tz" ("UTC"), "target" ("" counts as absent), "worker_list" (its texts), "input" (any value,
// {}), "max_inflight" (a non-negative integer's low 32 bits, else 1), "missed_fire_policy"
// ("skip"), "description", "tenant_id". Errors in this order: the object, the name (both
// tenant_and_name.hpp), SCHEDULE_CONFIG_INVALID "schedule.create requires a non-empty
// 'cron_expr' string" {"name", "reason": "empty_cron_expr"}, SCHEDULE_CONFIG_INVALID
// "schedule.create: missed_fire_policy '{}' is not one of skip / run_one / run_all" {"name"},
// the tenant, SCHEDULE_CONFIG_INVALID with the message M of `validate_spec` {"name", "reason":
// M}, REGISTRY_CONFLICT "Schedule '{}' is already registered as a declared schedule" {"name",
// "source": "declared", "tenant_id"}, REGISTRY_CONFLICT "Schedule '{}' is already registered
// for tenant '{}'" {"name", "source": "dynamic", "tenant_id"} (also when the store fails).
[[nodiscard]] agent_async::Task<MethodResult> schedule_create(std::shared_ptr<const RuntimeServer> server,
                                                              const agent_proto::Json& params,
                                                              const auth::Principal& caller, const std::string& handle);

// Removes the dynamic schedule "name" (unchanged) of the tenant and stops its task;
// {"deleted": whether one was removed, "name", "tenant_id"}. Errors: the object, the name, the
// tenant, REGISTRY_CONFLICT "Schedule '{}' is declared by an extension; declared schedules
// disappear on extension disconnect, not via schedule.delete" {"name", "source": "declared",
// "tenant_id"}.
[[nodiscard]] agent_async::Task<MethodResult> schedule_delete(std::shared_ptr<const RuntimeServer> server,
                                                              const agent_proto::Json& params,
                                                              const auth::Principal& caller, const std::string& handle);

// Fires the schedule "name" (unchanged) of the tenant once now, whatever its in-flight count;
// {"dag_id": the fire id, "name", "tenant_id"} once the run is handed over. Errors: the object,
// the name, the tenant, REGISTRY_NOT_FOUND "Schedule '{}' is not registered: {message of the
// driver}" {"schedule", "tenant_id"}.
[[nodiscard]] agent_async::Task<MethodResult> schedule_trigger(std::shared_ptr<const RuntimeServer> server,
                                                               const agent_proto::Json& params,
                                                               const auth::Principal& caller, const std::string& handle);

}  // namespace agent_runtime::server::methods
