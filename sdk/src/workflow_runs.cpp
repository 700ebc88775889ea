// The workflow-run requests of RuntimeClient: a run answered with its result, and a streamed
// run handed over to a WorkflowEventStream.

#include <utility>

#include <boost/asio/awaitable.hpp>

#include "agent_proto/id/uuid_v4.hpp"
#include "agent_sdk/client/runtime_client.hpp"
#include "agent_sdk/client/workflow_event_stream.hpp"

namespace agent_sdk::client {

namespace {

using agent_proto::Json;

// {"workers": the names as a JSON array, "input": the value}.
Json run_params(std::vector<std::string> workers, Json input) {
  Json params = Json::object();
  Json names = Json::array();
  for (auto& worker : workers) names.push_back(std::move(worker));
  params["workers"] = std::move(names);
  params["input"] = std::move(input);
  return params;
}

}  // namespace

agent_async::Task<RequestResult> RuntimeClient::run_workflow(std::vector<std::string> workers, Json input) {
  co_return co_await run_workflow_with_options(std::move(workers), std::move(input), WorkflowRunOptions{});
}

agent_async::Task<RequestResult> RuntimeClient::run_workflow_with_options(std::vector<std::string> workers, Json input,
                                                                          WorkflowRunOptions options) {
  Json params = run_params(std::move(workers), std::move(input));
  options.apply_to_params(params);
  co_return co_await request("workflow.run", std::move(params));
}

agent_async::Task<EventStreamResult> RuntimeClient::run_workflow_stream(std::vector<std::string> workers,
                                                                        Json input) && {
  co_return co_await std::move(*this).run_workflow_stream_with_options(std::move(workers), std::move(input),
                                                                       WorkflowRunOptions{});
}

agent_async::Task<EventStreamResult> RuntimeClient::run_workflow_stream_with_options(std::vector<std::string> workers,
                                                                                     Json input,
                                                                                     WorkflowRunOptions options) && {
  // The stream takes the client before anything is awaited: the caller's object is only
  // guaranteed until the first suspension.
  RuntimeClient client = std::move(*this);
  auto digits = agent_proto::id::new_uuid_v4_hex();
  if (!digits) co_return std::unexpected(std::move(digits).error());
  std::string stream_id = "wf-" + *digits;
  Json params = run_params(std::move(workers), std::move(input));
  params["stream_id"] = stream_id;
  options.apply_to_params(params);
  co_return co_await submit_workflow_stream(std::move(client), std::move(stream_id), std::move(params));
}

}  // namespace agent_sdk::client
