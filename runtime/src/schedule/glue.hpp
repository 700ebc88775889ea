#pragma once

// The schedules that an extension declares in its Register message: entered into the server's
// schedule store and started when the extension has registered, removed and stopped when its
// connection ends. A declared schedule is owned by the connection's handle, runs under the
// tenant the operator's [schedule.declared] override names (else "default"), cannot be deleted
// by "schedule.delete", and replaces a dynamic schedule of the same tenant and name.

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent_async/task.hpp"
#include "agent_proto/capability/schedule_declaration.hpp"
#include "agent_proto/error/framework_error.hpp"
#include "agent_runtime/config/subsystem_sections.hpp"

namespace agent_runtime::server {
class RuntimeServer;
}  // namespace agent_runtime::server

namespace agent_runtime::schedule {

// The target of the log lines written here.
inline constexpr std::string_view kGlueLogTarget = "agent_runtime::schedule::glue";

// resolve_declared_tenant
//
// The tenant of the declared schedule `name`: the `tenant_id` of its override in
// `config.declared` (looked up exactly, used as written, also when empty), else "default".
// `multi_tenant` does not change the answer. Pure.
[[nodiscard]] std::string resolve_declared_tenant(const config::ScheduleConfig& config, std::string_view name,
                                                  bool multi_tenant);

// register_declared_schedules
//
// Enters the `declarations` of the connection `extension` (its handle) into the server's
// schedule store and starts their tasks. Every declaration is checked before any is applied; the
// first refusal is returned and nothing is registered:
// - SCHEDULE_CONFIG_INVALID of `declaration_to_entry` (details {"reason", "schedule"});
// - REGISTRY_CONFLICT "Schedule '{name}' is already declared by another extension under tenant
//   '{tenant}'" with details {"reason": "declared_collision", "schedule", "tenant_id"} when a
//   declared entry of that tenant and name is owned by a connection (this one included);
// - the AUTHORIZATION_DENIED of `RuntimeServer::require_scope` when the declaration would
//   replace a dynamic schedule and the connection's principal lacks "schedule_admin".
// A declaration whose override sets `disabled` is left out (INFO "declared schedule disabled by
// configuration"). Then, in order: a dynamic entry of the key is deleted and its task stopped
// (WARN "declared schedule replaces a dynamic schedule"), as is a declared entry that no
// connection owns, left by an earlier process (INFO "declared schedule adopts an entry no
// extension owns"); the declared entry is created and its task started. A create that finds the
// key taken (a declaration of the same name earlier in the list, a concurrent registration) or
// that the database refuses keeps the existing entry and logs WARN "declared-schedule create
// raced; existing entry preserved" (fields schedule, tenant). Run on the connection's task.
[[nodiscard]] agent_async::Task<std::expected<void, agent_proto::FrameworkError>> register_declared_schedules(
    std::shared_ptr<const server::RuntimeServer> server, std::string extension,
    std::vector<agent_proto::ScheduleDeclaration> declarations);

// unregister_declared_schedules
//
// Deletes every declared entry owned by the connection `extension` from the store and stops its
// task, in the store's order; dynamic entries, entries of other connections and entries without
// an owner stay. Reports nothing. Run on the connection's task.
[[nodiscard]] agent_async::Task<void> unregister_declared_schedules(std::shared_ptr<const server::RuntimeServer> server,
                                                                   std::string extension);

}  // namespace agent_runtime::schedule
