#pragma once

// The request handlers of skills: "skill.load" activates a skill by name and answers its body;
// "skill.list" answers every registered skill with whether it is active now; "skill.search"
// answers the skills a query matches; "skill.install" and "skill.validate" read a skill directory
// and check it, the first also registering it. The activation itself is
// agent_runtime/skills_state's and the parsing and checking the skills library's; these handlers
// read the parameters and shape the answer.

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

// "skill.search": {"matches": [{"activated", "description", "name"}, ...]}, one object per skill
// that the registry's search finds for the text parameter "query" ("" when absent or not a
// text), in the order returned; "activated" is the flag the search result carries. Never fails.
[[nodiscard]] agent_async::Task<MethodResult> skill_search(std::shared_ptr<const RuntimeServer> server,
                                                           const agent_proto::Json& params,
                                                           const auth::Principal& caller, const std::string& handle);

// "skill.install": reads the skill directory named by the text parameter "path" (on the blocking
// pool), checks it and registers it as an operator's skill, replacing one of the same name;
// answers {"name": its name, "warnings": the validation warnings}. Errors, all
// SKILL_INVALID_FORMAT and each leaving the registry unchanged: "skill.install missing 'path'";
// "Failed to parse skill: {the parse error's text}"; "Skill validation failed: {the errors as a
// bracketed list of quoted texts}" with details {"errors", "warnings"}.
[[nodiscard]] agent_async::Task<MethodResult> skill_install(std::shared_ptr<const RuntimeServer> server,
                                                            const agent_proto::Json& params,
                                                            const auth::Principal& caller, const std::string& handle);

// "skill.validate": reads and checks the skill directory named by the text parameter "path" as
// "skill.install" does and answers {"errors", "valid", "warnings"}; registers nothing. Errors,
// SKILL_INVALID_FORMAT: "skill.validate missing 'path'"; "Failed to parse skill: {}".
[[nodiscard]] agent_async::Task<MethodResult> skill_validate(std::shared_ptr<const RuntimeServer> server,
                                                             const agent_proto::Json& params,
                                                             const auth::Principal& caller,
                                                             const std::string& handle);

}  // namespace agent_runtime::server::methods
