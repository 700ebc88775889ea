/*
 * Builds a child's environment as "NAME=value" strings. The server's entries are copied in order
 * without the withheld names. Then the socket path, the heartbeat interval and each extra entry
 * are set in that order. Setting replaces an entry of the same name in place or appends a new one,
 * so later settings win.
 */
#include "process/child_environment.hpp"

#include <algorithm>

namespace agent_runtime::process {

namespace {

// The name of a "NAME=value" entry (the whole entry when it has no "=").
std::string_view entry_name(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// Only the first entry with the name is replaced; a second entry of that name kept from the server
// stays as it was.
void set_entry(std::vector<std::string>& entries, std::string_view name, std::string_view value) {
  std::string entry;
  entry.reserve(name.size() + 1 + value.size());
  entry.append(name).append("=").append(value);
  const auto same_name = [name](const std::string& existing) { return entry_name(existing) == name; };
  const auto found = std::find_if(entries.begin(), entries.end(), same_name);
  if (found != entries.end()) {
    *found = std::move(entry);
  } else {
    entries.push_back(std::move(entry));
  }
}

}  // namespace

std::vector<std::string> child_environment(const std::vector<std::string>& server_entries,
                                           std::string_view socket_path, std::uint64_t heartbeat_check_ms,
                                           const std::map<std::string, std::string>& extra) {
  std::vector<std::string> entries;
  entries.reserve(server_entries.size() + 2 + extra.size());
  for (const std::string& entry : server_entries) {
    const std::string_view name = entry_name(entry);
    // Only the name part is compared, so an entry with no "=" is filtered by its whole text.
    if (std::find(kWithheldVariables.begin(), kWithheldVariables.end(), name) != kWithheldVariables.end()) continue;
    entries.push_back(entry);
  }
  set_entry(entries, "AGENT_FRAMEWORK_SOCKET", socket_path);
  set_entry(entries, "QUELMO_SDK_HEARTBEAT_CHECK_MS", std::to_string(heartbeat_check_ms));
  // `std::map` iterates in name order, so extras are set alphabetically; one named
  // AGENT_FRAMEWORK_SOCKET replaces the runtime's value in place.
  for (const auto& [name, value] : extra) set_entry(entries, name, value);
  return entries;
}

}  // namespace agent_runtime::process
