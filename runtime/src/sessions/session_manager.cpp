#include "agent_runtime/sessions/session_manager.hpp"

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

#include "agent_proto/text/utf8.hpp"
#include "agent_runtime/sessions/db_session_storage.hpp"
#include "agent_runtime/sessions/remote_session_storage.hpp"
#include "agent_sessions/storage/file_session_storage.hpp"

namespace agent_runtime::sessions {

using agent_sessions::storage::SessionStorage;

std::filesystem::path expand_tilde(const std::filesystem::path& path, std::optional<std::string_view> home) {
  const std::string& text = path.native();
  if (!home || !agent_proto::text::is_valid_utf8(text)) return path;
  if (text == "~") return std::filesystem::path(*home);
  if (text.starts_with("~/")) return std::filesystem::path(*home) / text.substr(2);
  return path;
}

SessionManager::SessionManager(std::shared_ptr<SessionStorage> configured_store,
                               std::shared_ptr<agent_storage::Storage> storage, std::string org_id)
    : configured_store_(std::move(configured_store)), storage_(std::move(storage)), org_id_(std::move(org_id)) {}

SessionManager SessionManager::create(const std::filesystem::path& directory,
                                      std::shared_ptr<agent_async::BlockingPool> blocking) {
  std::optional<std::string_view> home;
  if (const char* value = std::getenv("HOME")) home = value;
  auto store = std::make_shared<agent_sessions::storage::FileSessionStorage>(expand_tilde(directory, home),
                                                                            std::move(blocking));
  return SessionManager(std::move(store), nullptr, std::string());
}

SessionManager SessionManager::with_db(std::shared_ptr<agent_storage::Storage> storage, std::string org_id) {
  auto store = std::make_shared<DbSessionStorage>(storage, org_id);
  return SessionManager(std::move(store), std::move(storage), std::move(org_id));
}

std::shared_ptr<SessionStorage> SessionManager::active(const registry::Registry& registry,
                                                       const router::Router& router, std::string_view org_id) const {
  // The earliest registration among the extensions that declared session storage; of equal
  // times the first met wins, as a stable sort by registration time would have it. The entries
  // are read in place: only the chosen handle is copied.
  std::optional<std::string> chosen;
  agent_proto::time::Timestamp chosen_at{};
  registry.for_each_extension([&chosen, &chosen_at](const registry::ExtensionEntry& entry) {
    if (!entry.capabilities.session_storage) return;
    if (chosen && !(entry.registered_at < chosen_at)) return;
    chosen = entry.handle;
    chosen_at = entry.registered_at;
  });
  if (chosen) return std::make_shared<RemoteSessionStorage>(std::move(*chosen), router);
  // The tenant comes from the caller: a database store serves only its own organisation's rows.
  if (storage_ != nullptr && org_id != org_id_) {
    return std::make_shared<DbSessionStorage>(storage_, std::string(org_id));
  }
  return configured_store_;
}

}  // namespace agent_runtime::sessions
