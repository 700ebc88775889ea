#pragma once

// The request handlers of context: "context.gather" runs the context providers that extensions
// declared and folds the bodies of the skills the request points to into the answer;
// "context.notify_mutation" and "context.notify_compaction" run the interceptors declared for a
// change of a conversation's context and for its compaction. The providers, interceptors and
// skill activation are their own modules'; these handlers read the parameters, pick the skills
// and shape the answer.

#include <memory>
#include <string>

#include "agent_runtime/server/method_table.hpp"

namespace agent_runtime::server::methods {

// "context.gather": the providers' context for the parameter "request" (any JSON, null when
// absent), as {"messages", "skills", "system"}. With [skills] `auto_activate` on, the skills
// whose descriptions contain one of the text elements of the array parameter "task_keywords"
// (other elements skipped; taken as given, not split or filtered) are activated in order of
// relevance, at most [skills] `max_activated` of them tried; a skill that fails to activate is
// skipped. The bodies of those activated, joined by a blank line, come first in "system", and
// their names join "skills" unless already there. Errors: the providers' error unchanged.
[[nodiscard]] agent_async::Task<MethodResult> context_gather(std::shared_ptr<const RuntimeServer> server,
                                                             const agent_proto::Json& params,
                                                             const auth::Principal& caller,
                                                             const std::string& handle);

// "context.notify_mutation": runs the "on_context_mutation" interceptors with the parameter
// "payload" (any JSON, null when absent) and answers null; what they return is dropped. Errors:
// the interceptors' error unchanged.
[[nodiscard]] agent_async::Task<MethodResult> context_notify_mutation(std::shared_ptr<const RuntimeServer> server,
                                                                      const agent_proto::Json& params,
                                                                      const auth::Principal& caller,
                                                                      const std::string& handle);

// "context.notify_compaction": as "context.notify_mutation", with the "on_compaction"
// interceptors.
[[nodiscard]] agent_async::Task<MethodResult> context_notify_compaction(std::shared_ptr<const RuntimeServer> server,
                                                                        const agent_proto::Json& params,
                                                                        const auth::Principal& caller,
                                                                        const std::string& handle);

}  // namespace agent_runtime::server::methods
