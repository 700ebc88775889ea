#pragma once

// The request handler of "workflow.resume": resumes a durable run for the caller and answers
// the run's result object (agent_runtime/workflow/resume.hpp holds the resume itself).

#include <memory>
#include <string>

#include "agent_runtime/server/method_table.hpp"

namespace agent_runtime::server::methods {

// "workflow.resume": `workflow::handle_workflow_resume` with `params` for `caller`; its answer
// and errors unchanged. Holds the request task for the whole resumed run.
[[nodiscard]] agent_async::Task<MethodResult> workflow_resume(std::shared_ptr<const RuntimeServer> server,
                                                              const agent_proto::Json& params,
                                                              const auth::Principal& caller, const std::string& handle);

}  // namespace agent_runtime::server::methods
