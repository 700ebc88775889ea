#pragma once

// The two tables of script tools: the script files of activated skills, callable by "tool.call"
// under the name "{skill}.{file name}" (pdf.extract.py for the script extract.py of the skill
// pdf). The path table maps each tool name to its script's path; the manifest table maps the
// tool name to the capabilities its skill declared, and holds an entry only for skills that
// declared some, so every key of the manifest table is also a key of the path table. Skill
// activation fills both and eviction empties them; tool calls read them. Both are concurrent maps
// that hand out copies: no lock is held once a call returns.

#include <filesystem>
#include <string>
#include <string_view>

#include "agent_proto/types/sandbox.hpp"
#include "agent_runtime/concurrent/sharded_map.hpp"

namespace agent_runtime::script_tools {

// Script tool name to the script file's path.
using ScriptPathTable = concurrent::ShardedMap<std::string, std::filesystem::path>;
// Script tool name to the capabilities its skill declared.
using ScriptManifestTable = concurrent::ShardedMap<std::string, agent_proto::Sandbox>;

// "{skill}.{file_name}". Pure.
[[nodiscard]] std::string script_tool_name(std::string_view skill, std::string_view file_name);

// The skill part of a tool name: the text before its first "." (all of it when it has none). A
// valid skill name holds no ".", so pdf.extract.tool.py belongs to pdf. Pure.
[[nodiscard]] std::string_view skill_part(std::string_view tool_name) noexcept;

}  // namespace agent_runtime::script_tools
