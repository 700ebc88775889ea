#include "agent_runtime/script_tools/script_tool_access.hpp"

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <system_error>
#include <utility>
#include <vector>

#include "agent_proto/text/utf8.hpp"
#include "agent_runtime/script_tools/script_tool_tables.hpp"
#include "agent_runtime/server/runtime_server.hpp"

namespace agent_runtime::script_tools {

namespace {

namespace fs = std::filesystem;

// The paths of `scripts` that a script tool can run, in order: existing regular files (links
// followed) whose file name is valid UTF-8. Asks the file system.
std::vector<fs::path> runnable_scripts(const std::vector<fs::path>& scripts) {
  std::vector<fs::path> kept;
  for (const fs::path& script : scripts) {
    std::error_code ec;
    if (!fs::is_regular_file(script, ec)) continue;
    if (!agent_proto::text::is_valid_utf8(script.filename().native())) continue;
    kept.push_back(script);
  }
  return kept;
}

}  // namespace

agent_async::Task<void> register_script_tools_for(std::shared_ptr<const server::RuntimeServer> server,
                                                  std::string skill) {
  const std::vector<fs::path> scripts = server->skills()->get_scripts(skill);
  const std::optional<agent_proto::Sandbox> manifest = server->skills()->get_capabilities(skill);
  if (scripts.empty()) co_return;
  std::vector<fs::path> runnable;
  // Built in its own statement, so the coroutine frame holds a std::function, not a lambda type.
  std::function<void()> check = [&] { runnable = runnable_scripts(scripts); };
  co_await server->blocking()->run(std::move(check));
  // The manifest goes in before the path: a tool call finds the path first and then asks for the
  // manifest, so it never sees the tool of a confined skill without its capabilities.
  for (fs::path& path : runnable) {
    std::string name = script_tool_name(skill, path.filename().native());
    if (manifest) server->script_tool_manifests().insert_or_assign(name, *manifest);
    server->script_tool_paths().insert_or_assign(std::move(name), std::move(path));
  }
}

void drop_script_tools_for(const server::RuntimeServer& server, std::string_view skill) {
  const std::string prefix = script_tool_name(skill, "");
  std::vector<std::string> names;
  server.script_tool_paths().for_each([&](const std::string& name, const fs::path&) {
    if (name.starts_with(prefix)) names.push_back(name);
  });
  for (const std::string& name : names) {
    server.script_tool_paths().erase(name);
    server.script_tool_manifests().erase(name);
  }
}

std::optional<fs::path> script_tool_path(const server::RuntimeServer& server, std::string_view tool_name) {
  return server.script_tool_paths().find(tool_name);
}

std::optional<agent_proto::Sandbox> script_tool_manifest(const server::RuntimeServer& server,
                                                         std::string_view tool_name) {
  return server.script_tool_manifests().find(tool_name);
}

}  // namespace agent_runtime::script_tools
