#pragma once

// The request handler of streamed workflow runs, "workflow.run_stream": the run's progress goes
// to the calling connection as stream messages (agent_runtime/workflow/run_stream.hpp), and the
// request answers at once with the stream id and the run id.

#include <memory>
#include <string>

#include "agent_runtime/server/method_table.hpp"

namespace agent_runtime::server::methods {

// "workflow.run_stream" for the connection `handle` and the caller's organisation: answers
// {"dag_id", "stream_id"} once the stream task has started, or the error of
// `workflow::handle_workflow_run_stream` (nothing is streamed then).
[[nodiscard]] agent_async::Task<MethodResult> workflow_run_stream(std::shared_ptr<const RuntimeServer> server,
                                                                  const agent_proto::Json& params,
                                                                  const auth::Principal& caller,
                                                                  const std::string& handle);

}  // namespace agent_runtime::server::methods
