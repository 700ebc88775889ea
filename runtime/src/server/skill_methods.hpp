#pragma once

// The request handlers of skills: "skill.load" activates a skill by name and answers its body;
// "skill.list" answers every registered skill with whether it is active now. The activation
// itself is agent_runtime/skills_state's; these handlers read the parameter and shape the answer.

#include <memory>
#include <string>

#include "agent_runtime/server/method_table.hpp"

namespace agent_runtime::server::methods {

// "skill.load": activates the skill named by the text parameter "name" and answers {"content":
// its body, "name": the requested name, "path": the name from the skill's metadata, or "" when
// the registry no longer holds it}. Errors: SKILL_NOT_FOUND "Missing 'name' parameter" when
// "name" is absent or not a text; the activation's SKILL_LOAD_ERROR unchanged.
[[nodiscard]] agent_async::Task<MethodResult> skill_load(std::shared_ptr<const RuntimeServer> server,
                                                         const agent_proto::Json& params, const auth::Principal& caller,
                                                         const std::string& handle);

// "skill.list": {"skills": [{"activated", "description", "name"}, ...]} with one object per
// registered skill in the registry's order (none defined); "activated" is true when the name is
// in the record of active skills, read just before the registry is listed. Reads no parameter;
// never fails.
[[nodiscard]] agent_async::Task<MethodResult> skill_list(std::shared_ptr<const RuntimeServer> server,
                                                         const agent_proto::Json& params, const auth::Principal& caller,
                                                         const std::string& handle);

}  // namespace agent_runtime::server::methods
