#pragma once

// The server's operations on its script-tool tables (script_tool_tables.hpp): entering the
// scripts of an activated skill, dropping every script tool of an evicted skill, and the two
// lookups that tool calls make. They are free functions over the server, which owns the tables.
// Every table operation acts on one entry at a time and hands out copies; nothing here holds a
// lock once it returns, and a table change never waits for a script run.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent_async/task.hpp"
#include "agent_proto/types/sandbox.hpp"

namespace agent_runtime::server {
class RuntimeServer;
}

namespace agent_runtime::script_tools {

// register_script_tools_for()
//
// Enters the scripts of the skill `skill` as script tools: takes a copy of the skill's script
// paths from the skill registry (none when it does not hold the skill), then a copy of the
// capabilities it declares; keeps, in the registry's order, each path that names an existing
// regular file (links followed) whose file name is valid UTF-8, and skips the others without a
// word; for each kept path inserts "{skill}.{file name}" with the path into the path table and,
// when the skill declares capabilities, with a copy of them into the manifest table, replacing
// entries of the same name (the manifest table is not touched for a skill that declares none).
// Tools of scripts that have gone since an earlier registration stay. Cannot fail. The file
// checks run on the server's blocking pool; call it from a coroutine on an io_context.
[[nodiscard]] agent_async::Task<void> register_script_tools_for(std::shared_ptr<const server::RuntimeServer> server,
                                                                std::string skill);

// drop_script_tools_for()
//
// Removes every script tool of the skill `skill`: collects the keys of the path table that start
// with "{skill}." (so pdf never drops pdfx.run.py), then removes each from the path table and
// from the manifest table. A tool call that looks a tool up before its key is removed still finds
// it. Changes nothing for a skill without script tools. Never waits; thread-safe.
void drop_script_tools_for(const server::RuntimeServer& server, std::string_view skill);

// A copy of the path of the script tool `tool_name`, or none. Never waits; thread-safe.
[[nodiscard]] std::optional<std::filesystem::path> script_tool_path(const server::RuntimeServer& server,
                                                                    std::string_view tool_name);

// A copy of the capabilities declared for the script tool `tool_name`, or none (no such tool,
// or its skill declared none). Never waits; thread-safe.
[[nodiscard]] std::optional<agent_proto::Sandbox> script_tool_manifest(const server::RuntimeServer& server,
                                                                       std::string_view tool_name);

}  // namespace agent_runtime::script_tools
