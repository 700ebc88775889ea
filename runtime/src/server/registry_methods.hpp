#pragma once

// The request handlers that show the extension registry: the names of everything registered
// ("registry.query"), one tool's or worker's declaration ("registry.describe_tool",
// "registry.describe_worker"), a team's health ("registry.check_team_health") and the graph a
// team would run ("registry.team_visualize"). They read
// the registry and the skill registry and change nothing; each answer is built from the state
// at the moment of each read, not from one snapshot.

#include <memory>
#include <string>

#include "agent_runtime/server/method_table.hpp"

namespace agent_runtime::server::methods {

// {"extensions", "skills", "teams", "tools", "workers"}: arrays of names in the order the
// registries give them. Never fails.
[[nodiscard]] agent_async::Task<MethodResult> registry_query(std::shared_ptr<const RuntimeServer> server,
                                                             const agent_proto::Json& params,
                                                             const auth::Principal& caller, const std::string& handle);

// The declaration of the tool named by the text parameter `name`, in its JSON form. Errors:
// no text `name`: PROTO_MALFORMED_MESSAGE "registry.describe_tool requires a 'name' string";
// no such tool: REGISTRY_NOT_FOUND "Tool '{name}' is not registered" {"tool"}.
[[nodiscard]] agent_async::Task<MethodResult> registry_describe_tool(std::shared_ptr<const RuntimeServer> server,
                                                                     const agent_proto::Json& params,
                                                                     const auth::Principal& caller,
                                                                     const std::string& handle);

// As `registry_describe_tool` for a worker: "registry.describe_worker requires a 'name' string",
// "Worker '{name}' is not registered" {"worker"}.
[[nodiscard]] agent_async::Task<MethodResult> registry_describe_worker(std::shared_ptr<const RuntimeServer> server,
                                                                       const agent_proto::Json& params,
                                                                       const auth::Principal& caller,
                                                                       const std::string& handle);

// The health report of the team named by the text parameter `team` ({"healthy",
// "incompatibilities", "team"}). Errors: no text `team`: PROTO_MALFORMED_MESSAGE
// "registry.check_team_health requires a 'team' name"; the registry's REGISTRY_NOT_FOUND for an
// unknown team, unchanged.
[[nodiscard]] agent_async::Task<MethodResult> registry_check_team_health(std::shared_ptr<const RuntimeServer> server,
                                                                         const agent_proto::Json& params,
                                                                         const auth::Principal& caller,
                                                                         const std::string& handle);

// The graph of the team named by the text parameter `team`, rendered in the text parameter
// `format` ({"content", "format", "team"}); the answer and the errors of
// `workflow::team_visualize`.
[[nodiscard]] agent_async::Task<MethodResult> registry_team_visualize(std::shared_ptr<const RuntimeServer> server,
                                                                      const agent_proto::Json& params,
                                                                      const auth::Principal& caller,
                                                                      const std::string& handle);

}  // namespace agent_runtime::server::methods
