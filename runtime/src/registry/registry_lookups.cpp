// The read side of the registry: lookups by name, snapshots, the subscribers of a runtime event
// and the choice of an orchestrator. A lookup that goes through the owner's entry copies the
// owner's handle out of the name table and lets that lock go before it reads the entries, so it
// never waits for the entries' lock while holding a name table's lock.

#include <algorithm>
#include <string>
#include <utility>

#include "agent_proto/encoding/codec.hpp"
#include "agent_proto/json/text_writer.hpp"
#include "agent_runtime/registry/registry.hpp"
#include "agent_runtime/registry/registry_errors.hpp"
#include "registry/registry_tables.hpp"

namespace agent_runtime::registry {

using agent_proto::FrameworkError;
using agent_proto::Permissions;

namespace {

// A copy of the first declaration named `name` in `declarations`, found at its position, or none.
template <class Declaration>
std::optional<Declaration> first_named(const std::vector<Declaration>& declarations,
                                       const detail::Positions& positions, std::string_view name) {
  // `positions` maps a name to its index in `declarations`. With its transparent hash and
  // `std::equal_to<>`, the map looks up the `string_view` without building a `std::string`. The
  // declaration is returned as a copy, so the caller keeps nothing that points into the stored
  // entry.
  const auto it = positions.find(name);
  if (it == positions.end()) return std::nullopt;
  return declarations[it->second];
}

template <class Value>
std::vector<std::string> keys_of(const concurrent::ShardedMap<std::string, Value>& table) {
  std::vector<std::string> keys;
  // The keys come back in whatever order the map's `for_each` visits them, and callers that need a
  // stable order sort the result, as `resolve_orchestrator` does.
  table.for_each([&keys](const std::string& key, const Value&) { keys.push_back(key); });
  return keys;
}

// Whether the `events_subscribe` pattern `pattern` selects `event_type`: "*" every type, a text
// ending in ".*" every type that begins with what comes before those two characters, any other
// text only itself.
bool subscription_selects(std::string_view pattern, std::string_view event_type) {
  if (pattern == "*") return true;
  // The dot stays in the prefix, so "task.*" selects "task.done" but selects neither "task" nor
  // "tasks". The bare pattern ".*" has an empty prefix and so selects every type.
  if (pattern.ends_with(".*")) return event_type.starts_with(pattern.substr(0, pattern.size() - 2));
  return pattern == event_type;
}

}  // namespace

// Takes two steps: the owner's handle from `workers`, then the owner's entry. If the extension is
// removed between the two reads, `read` finds nothing and the result is empty. `found` is an
// optional of an optional, so it is empty both when the entry is gone and when the entry no longer
// lists the name.
std::optional<agent_proto::WorkerDeclaration> Registry::get_worker(std::string_view name) const {
  const auto owner = tables_->workers.find(name);
  if (!owner) return std::nullopt;
  auto found = tables_->extensions.read(*owner, [name](const detail::StoredExtension& stored) {
    return first_named(stored.entry.capabilities.workers, stored.worker_positions, name);
  });
  return found ? std::move(*found) : std::nullopt;
}

std::optional<std::string> Registry::read_worker(std::string_view name, const WorkerReader& read) const {
  auto owner = tables_->workers.find(name);
  if (!owner) return std::nullopt;
  // `read` is called once if the owner's entry is found, with null pointers for the declaration
  // and schemas when the entry no longer lists the name. If the entry is gone, `read` is not
  // called at all, yet the owner's handle is still returned. The pointers point into the stored
  // entry, so `read` should use them only before it returns.
  static_cast<void>(tables_->extensions.read(*owner, [name, &read](const detail::StoredExtension& stored) {
    const auto it = stored.worker_positions.find(name);
    const auto schemas = stored.worker_schemas.find(name);
    if (it == stored.worker_positions.end()) {
      read(nullptr, stored.entry.permissions, nullptr);
    } else {
      read(&stored.entry.capabilities.workers[it->second], stored.entry.permissions,
           schemas == stored.worker_schemas.end() ? nullptr : &schemas->second);
    }
    return true;
  }));
  return owner;
}

// The result is empty in three cases: the name has no owner, the owner's entry is gone, or the
// entry holds no digest for the name.
std::optional<agent_crypto::digest::Sha256> Registry::worker_digest(std::string_view name) const {
  const auto owner = tables_->workers.find(name);
  if (!owner) return std::nullopt;
  auto found = tables_->extensions.read(*owner, [name](const detail::StoredExtension& stored) {
    const auto it = stored.worker_digests.find(name);
    return it == stored.worker_digests.end() ? std::nullopt : std::optional(it->second);
  });
  return found ? *found : std::nullopt;
}

// Consults only the `large_workers` table and never reads the owning extension's entry.
bool Registry::worker_is_large(std::string_view name) const { return tables_->large_workers.contains(name); }

bool Registry::holds_large_workers() const { return tables_->large_workers.size() != 0; }

// Hashes the JSON text from `dump_exact`. If that dump fails, there is no digest rather than a
// digest of partial text.
std::optional<agent_crypto::digest::Sha256> Registry::declaration_digest(
    const agent_proto::WorkerDeclaration& declaration) {
  const auto text = agent_proto::json::dump_exact(agent_proto::encoding::to_json(declaration));
  if (!text) return std::nullopt;
  return agent_crypto::digest::sha256(*text);
}

std::optional<agent_proto::ToolDeclaration> Registry::get_tool(std::string_view name) const {
  const auto owner = tables_->tools.find(name);
  if (!owner) return std::nullopt;
  auto found = tables_->extensions.read(*owner, [name](const detail::StoredExtension& stored) {
    return first_named(stored.entry.capabilities.tools, stored.tool_positions, name);
  });
  return found ? std::move(*found) : std::nullopt;
}

// An unknown tool, a removed owner and a name missing from the owner's positions all give false,
// so the caller cannot tell these cases apart from a tool that needs no approval.
bool Registry::tool_requires_approval(std::string_view name) const {
  const auto owner = tables_->tools.find(name);
  if (!owner) return false;
  const auto flag = tables_->extensions.read(*owner, [name](const detail::StoredExtension& stored) {
    const auto it = stored.tool_positions.find(name);
    return it != stored.tool_positions.end() && stored.entry.capabilities.tools[it->second].requires_approval;
  });
  return flag.value_or(false);
}

std::optional<agent_proto::TeamDeclaration> Registry::get_team(std::string_view name) const {
  return tables_->teams.find(name);
}

std::shared_ptr<const webhook::RegisteredWebhook> Registry::get_webhook(std::string_view name) const {
  return tables_->webhooks.find(name).value_or(nullptr);
}

// Returns the owner's connection handle, not its declared extension id. `extension_id` turns a
// handle into that id.
std::optional<std::string> Registry::get_tool_provider(std::string_view name) const { return tables_->tools.find(name); }

std::optional<std::string> Registry::extension_id(std::string_view handle) const {
  return tables_->extensions.read(handle, [](const detail::StoredExtension& stored) { return stored.entry.id; });
}

std::optional<std::string> Registry::get_worker_provider(std::string_view name) const {
  return tables_->workers.find(name);
}

// The permissions belong to the whole owning extension, so every tool of one extension gets the
// same value.
std::optional<Permissions> Registry::permissions_for_tool(std::string_view name) const {
  const auto owner = tables_->tools.find(name);
  if (!owner) return std::nullopt;
  return tables_->extensions.read(*owner, [](const detail::StoredExtension& stored) { return stored.entry.permissions; });
}

std::optional<Permissions> Registry::permissions_for_worker(std::string_view name) const {
  const auto owner = tables_->workers.find(name);
  if (!owner) return std::nullopt;
  return tables_->extensions.read(*owner, [](const detail::StoredExtension& stored) { return stored.entry.permissions; });
}

std::shared_ptr<agent_async::Semaphore> Registry::worker_semaphore(std::string_view name) const {
  return tables_->worker_semaphores.find(name).value_or(nullptr);
}

std::vector<std::string> Registry::list_tools() const { return keys_of(tables_->tools); }

std::vector<std::string> Registry::list_workers() const { return keys_of(tables_->workers); }

std::vector<std::string> Registry::list_teams() const { return keys_of(tables_->teams); }

// Collects the declared ids held in the entries, not the handles that key the table.
std::vector<std::string> Registry::list_extensions() const {
  std::vector<std::string> ids;
  tables_->extensions.for_each(
      [&ids](const std::string&, const detail::StoredExtension& stored) { ids.push_back(stored.entry.id); });
  return ids;
}

std::vector<std::shared_ptr<const webhook::RegisteredWebhook>> Registry::list_webhooks() const {
  std::vector<std::shared_ptr<const webhook::RegisteredWebhook>> webhooks;
  tables_->webhooks.for_each(
      [&webhooks](const std::string&, const std::shared_ptr<const webhook::RegisteredWebhook>& record) {
        webhooks.push_back(record);
      });
  return webhooks;
}

// Copies every entry. `for_each_extension` below visits the entries in place instead, calling the
// visitor during the map's iteration.
std::vector<ExtensionEntry> Registry::all_extension_entries() const {
  std::vector<ExtensionEntry> entries;
  tables_->extensions.for_each(
      [&entries](const std::string&, const detail::StoredExtension& stored) { entries.push_back(stored.entry); });
  return entries;
}

void Registry::for_each_extension(const ExtensionVisitor& visit) const {
  tables_->extensions.for_each(
      [&visit](const std::string&, const detail::StoredExtension& stored) { visit(stored.entry); });
}

std::vector<ExtensionSubscribers> Registry::event_subscriber_snapshot() const {
  std::vector<ExtensionSubscribers> snapshot;
  tables_->extensions.for_each([&snapshot](const std::string& handle, const detail::StoredExtension& stored) {
    // Skips extensions that declared no subscribers. The shared vector goes into the snapshot as a
    // pointer, so matching against it later does not touch the map.
    if (stored.subscribers) snapshot.push_back(ExtensionSubscribers{handle, stored.entry.id, stored.subscribers});
  });
  return snapshot;
}

void Registry::for_each_interceptor(const InterceptorVisitor& visit) const {
  tables_->extensions.for_each([&visit](const std::string& handle, const detail::StoredExtension& stored) {
    for (const agent_proto::InterceptorDeclaration& declaration : stored.entry.capabilities.interceptors) {
      // Calls `visit` once for each interceptor declaration, in the order the extension declared
      // them, together with the extension's handle.
      visit(handle, declaration);
    }
  });
}

std::vector<std::string> Registry::get_event_subscribers(std::string_view event_type) const {
  std::vector<std::string> handles;
  tables_->event_subscriptions.for_each(
      [&handles, event_type](const std::string& pattern, const std::vector<std::string>& subscribed) {
        // A handle listed under several matching patterns, say "*" and "task.*" for the type
        // task.done, is appended once per pattern.
        if (subscription_selects(pattern, event_type)) handles.insert(handles.end(), subscribed.begin(), subscribed.end());
      });
  std::sort(handles.begin(), handles.end());
  // Sorting followed by `unique` keeps one copy of each handle, and leaves the result in sorted
  // order.
  handles.erase(std::unique(handles.begin(), handles.end()), handles.end());
  return handles;
}

std::expected<OrchestratorSelection, FrameworkError> Registry::resolve_orchestrator(
    std::optional<std::string_view> name) const {
  const auto& orchestrators = tables_->orchestrators;
  if (name) {
    auto found = orchestrators.read(*name, [](const detail::OwnedOrchestrator& o) { return o.declaration; });
    if (!found) return std::unexpected(orchestrator_not_registered(*name));
    return OrchestratorSelection::of(std::move(*found));
  }
  const std::size_t count = orchestrators.size();
  if (count == 0) return OrchestratorSelection::None();
  if (count == 1) {
    // The size and the first entry are read separately, so another thread can empty the table
    // between the two reads. That case is reported as the vanished error rather than dereferenced.
    auto first = orchestrators.first();
    if (!first) return std::unexpected(orchestrator_vanished());
    return OrchestratorSelection::of(std::move(first->second.declaration));
  }
  std::vector<std::string> choices = keys_of(orchestrators);
  // Sorting makes the listed choices independent of the map's iteration order, so the same table
  // always produces the same error.
  std::sort(choices.begin(), choices.end());
  return std::unexpected(orchestrator_ambiguous(choices));
}

}  // namespace agent_runtime::registry
