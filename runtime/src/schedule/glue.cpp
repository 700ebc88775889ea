/*
 * Applies the schedules an extension declares to the store and the driver, and removes them when
 * the extension goes. Registration makes two passes over the declarations. The first only reads
 * the store and returns the first refusal, so a refused list writes nothing. The second pass
 * re-reads each key, because the store may have changed while the first pass awaited. It then
 * displaces a dynamic entry or an ownerless declared entry, creates the declared entry and spawns
 * its task. Unregistering walks a store snapshot and displaces each declared entry that the
 * extension owns.
 */
#include "schedule/glue.hpp"

#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "agent_auth/scope.hpp"
#include "agent_log/dispatch.hpp"
#include "agent_runtime/schedule/schedule_driver.hpp"
#include "agent_runtime/server/runtime_server.hpp"
#include "server/schedule_methods.hpp"
#include "server/tenant_and_name.hpp"

namespace agent_runtime::schedule {

using agent_proto::FrameworkError;
using agent_proto::FrameworkErrorCode;
using agent_proto::Json;

namespace {

bool is_dynamic(const std::optional<ScheduleEntry>& existing) {
  return existing && existing->source == ScheduleSource::dynamic;
}

// A declared entry that a connection owns: no other declaration may take its key.
bool is_owned(const std::optional<ScheduleEntry>& existing) {
  return existing && existing->source == ScheduleSource::declared && existing->owning_extension;
}

// A declared entry left by an earlier process, which forgot its owner.
bool is_unowned(const std::optional<ScheduleEntry>& existing) {
  return existing && existing->source == ScheduleSource::declared && !existing->owning_extension;
}

// Replacing a schedule that an operator created takes the operator's scope: the connection's
// principal must hold "schedule_admin".
std::expected<auth::Principal, FrameworkError> may_replace(const server::RuntimeServer& server,
                                                           const std::string& extension) {
  return server.require_scope(extension, agent_auth::scope::Scope::schedule_admin);
}

bool is_disabled(const config::ScheduleConfig& config, const std::string& name) {
  const auto found = config.declared.find(name);
  // A name with no override, or an override that leaves `disabled` unset, counts as enabled.
  return found != config.declared.end() && found->second.disabled.value_or(false);
}

FrameworkError declared_collision(const std::string& name, const std::string& tenant) {
  return FrameworkError(FrameworkErrorCode::RegistryConflict,
                        "Schedule '" + name + "' is already declared by another extension under tenant '" + tenant + "'")
      .with_details(Json{{"reason", "declared_collision"}, {"schedule", name}, {"tenant_id", tenant}});
}

// The entry of `declaration`, under its tenant.
std::expected<ScheduleEntry, FrameworkError> entry_of(const server::RuntimeServer& server,
                                                      const agent_proto::ScheduleDeclaration& declaration,
                                                      const std::string& extension) {
  const config::RuntimeConfig& config = server.config();
  std::string tenant = resolve_declared_tenant(config.schedule, declaration.name, config.multi_tenant);
  return server::methods::declaration_to_entry(declaration, std::move(tenant), extension,
                                               server.schedule_driver().clock()->wall_now());
}

// Stops the task of the entry under the key of `entry` and deletes it from the store.
agent_async::Task<void> displace(const ScheduleDriverHandle& driver, const ScheduleEntry& entry) {
  // The delete's result is ignored: the driver's task is stopped even when the entry was already
  // gone, for example when an earlier displace removed it.
  const bool removed = co_await driver.store()->remove(entry.tenant_id, entry.name);
  static_cast<void>(removed);
  driver.remove(entry.tenant_id, entry.name);
}

}  // namespace

std::string resolve_declared_tenant(const config::ScheduleConfig& config, std::string_view name,
                                    bool /*multi_tenant*/) {
  const auto found = config.declared.find(std::string(name));
  if (found != config.declared.end() && found->second.tenant_id) return *found->second.tenant_id;
  return std::string(server::kDefaultTenant);
}

agent_async::Task<std::expected<void, FrameworkError>> register_declared_schedules(
    std::shared_ptr<const server::RuntimeServer> server, std::string extension,
    std::vector<agent_proto::ScheduleDeclaration> declarations) {
  // An empty list succeeds without reading the store.
  if (declarations.empty()) co_return std::expected<void, FrameworkError>();
  const config::ScheduleConfig& config = server->config().schedule;
  const ScheduleDriverHandle& driver = server->schedule_driver();

  for (const agent_proto::ScheduleDeclaration& declaration : declarations) {
    // Disabled names are skipped in the check pass too, so they can neither cause a collision
    // refusal nor require the admin scope.
    if (is_disabled(config, declaration.name)) continue;
    auto entry = entry_of(*server, declaration, extension);
    // An invalid declaration stops the whole registration before anything is written.
    if (!entry) co_return std::unexpected(std::move(entry).error());
    const std::optional<ScheduleEntry> existing = co_await driver.store()->get(entry->tenant_id, entry->name);
    // Any owner counts, this connection included, so declaring a name that the connection already
    // holds is refused.
    if (is_owned(existing)) co_return std::unexpected(declared_collision(entry->name, entry->tenant_id));
    // An unowned declared entry passes the checks; the second pass adopts it without asking for
    // any scope.
    if (is_dynamic(existing)) {
      auto allowed = may_replace(*server, extension);
      if (!allowed) co_return std::unexpected(std::move(allowed).error());
    }
  }

  for (const agent_proto::ScheduleDeclaration& declaration : declarations) {
    // The disabled check is repeated rather than remembered, and the log line is written only
    // here, once per disabled declaration.
    if (is_disabled(config, declaration.name)) {
      agent_log::info(kGlueLogTarget, "declared schedule disabled by configuration",
                      {{"schedule", declaration.name}, {"extension", extension}});
      continue;
    }
    auto entry = entry_of(*server, declaration, extension);
    // A failure here returns with the earlier declarations of this pass already created and
    // started.
    if (!entry) co_return std::unexpected(std::move(entry).error());
    const std::optional<ScheduleEntry> existing = co_await driver.store()->get(entry->tenant_id, entry->name);
    // A dynamic schedule that appeared after the checks stays unless the connection may replace
    // it; the create below then finds its key taken.
    if (is_dynamic(existing) && may_replace(*server, extension)) {
      agent_log::warn(kGlueLogTarget, "declared schedule replaces a dynamic schedule",
                      {{"schedule", entry->name}, {"tenant", entry->tenant_id}, {"extension", extension}});
      // `displace` receives the stored entry, so the delete uses the tenant and name as they are
      // stored.
      co_await displace(driver, *existing);
    } else if (is_unowned(existing)) {
      agent_log::info(kGlueLogTarget, "declared schedule adopts an entry no extension owns",
                      {{"schedule", entry->name}, {"tenant", entry->tenant_id}, {"extension", extension}});
      co_await displace(driver, *existing);
    }
    // The owner is this connection, and no API key is recorded for a declared entry.
    std::optional<ScheduleEntry> created =
        co_await driver.store()->create(entry->tenant_id, entry->name, ScheduleSource::declared,
                                        std::move(entry->spec), extension, std::nullopt);
    // The entry that holds the key stays and no task starts; later declarations in the list are
    // still processed.
    if (!created) {
      agent_log::warn(kGlueLogTarget, "declared-schedule create raced; existing entry preserved",
                      {{"schedule", entry->name}, {"tenant", entry->tenant_id}});
      continue;
    }
    // The task is built from the entry that the store returned, not from the declaration.
    co_await driver.spawn_schedule_task(std::move(*created));
  }
  co_return std::expected<void, FrameworkError>();
}

agent_async::Task<void> unregister_declared_schedules(std::shared_ptr<const server::RuntimeServer> server,
                                                      std::string extension) {
  const ScheduleDriverHandle& driver = server->schedule_driver();
  // Working from a snapshot lets `displace` delete entries while the loop runs.
  const std::vector<ScheduleEntry> entries = co_await driver.store()->snapshot();
  for (const ScheduleEntry& entry : entries) {
    // An entry without an owner compares unequal to `extension` and is kept.
    if (entry.source != ScheduleSource::declared || entry.owning_extension != extension) continue;
    co_await displace(driver, entry);
  }
}

}  // namespace agent_runtime::schedule
