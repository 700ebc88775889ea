#include "agent_runtime/script_tools/script_tool_tables.hpp"

namespace agent_runtime::script_tools {

// Joins the skill and file name with a dot: ("pdf", "run.sh") gives "pdf.run.sh", and an empty
// file name gives the prefix "pdf.".
std::string script_tool_name(std::string_view skill, std::string_view file_name) {
  std::string name;
  name.reserve(skill.size() + 1 + file_name.size());
  name.append(skill).append(".").append(file_name);
  return name;
}

// Cuts at the first dot. With no dot, find returns npos and the whole name is returned.
std::string_view skill_part(std::string_view tool_name) noexcept { return tool_name.substr(0, tool_name.find('.')); }

}  // namespace agent_runtime::script_tools
