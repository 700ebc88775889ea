/*
 * Runs a workflow for `quelmo run`. cmd_run connects, then either calls run_workflow and prints
 * the reply as indented JSON, or passes the client to streamed_run. streamed_run writes the run id
 * and one progress line per event to `progress`, then prints the final result. A failure at any
 * step becomes a CommandError through from_framework. split_worker_names turns the comma list from
 * the command line into worker names.
 */
#include "agent_cli/run_command.hpp"

#include <utility>

#include <boost/asio/awaitable.hpp>

#include "agent_proto/encoding/codec.hpp"
#include "agent_proto/json/text_writer.hpp"
#include "agent_proto/text/white_space.hpp"
#include "agent_sdk/client/runtime_client.hpp"
#include "agent_sdk/client/workflow_event_stream.hpp"
#include "client_command_error.hpp"
#include "run_progress.hpp"

namespace agent_cli {

namespace {

using agent_proto::Json;
using agent_sdk::client::RuntimeClient;

// Writes `line` and its line end in one piece; a failed write changes nothing for the run.
void write_progress(std::FILE* progress, std::string line) {
  // Adding the line end before the single fwrite keeps a line and its end in one write. The flush
  // makes each line appear while the run is still going.
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), progress);
  std::fflush(progress);
}

agent_async::Task<CommandText> streamed_run(RuntimeClient client, std::vector<std::string> workers, Json input,
                                            std::FILE* progress) {
  // run_workflow_stream is called on an rvalue client, and the client is not used again here.
  auto stream = co_await std::move(client).run_workflow_stream(std::move(workers), std::move(input));
  if (!stream) co_return std::unexpected(from_framework(stream.error()));
  write_progress(progress, dag_id_line(stream->dag_id()));
  while (true) {
    auto next = co_await stream->next_event();
    if (!next) co_return std::unexpected(from_framework(next.error()));
    // An empty optional ends the event stream. Errors have already ended the command on the line
    // above.
    if (!*next) break;
    write_progress(progress, progress_line(**next));
  }
  // The stream is consumed for its final result only after the last event has been read.
  auto result = std::move(*stream).into_final();
  if (!result) co_return std::unexpected(from_framework(result.error()));
  co_return agent_proto::json::dump_indented(agent_proto::encoding::to_json(*result));
}

}  // namespace

std::vector<std::string> split_worker_names(std::string_view workers) {
  std::vector<std::string> names;
  while (true) {
    const auto comma = workers.find(',');
    // Each piece is trimmed and kept even when empty. "a, b,,c" gives "a", "b", "" and "c", and an
    // empty argument gives a single empty name.
    names.emplace_back(agent_proto::text::trim_white_space(workers.substr(0, comma)));
    // Only the last piece, with no comma after it, ends the loop.
    if (comma == std::string_view::npos) return names;
    workers.remove_prefix(comma + 1);
  }
}

agent_async::Task<CommandText> cmd_run(std::string socket, std::vector<std::string> workers, Json input,
                                       bool stream_events, std::FILE* progress) {
  auto client = co_await RuntimeClient::connect(socket);
  if (!client) co_return std::unexpected(from_framework(client.error()));
  // When streaming, streamed_run takes over the client and produces the whole result.
  if (stream_events) co_return co_await streamed_run(std::move(*client), std::move(workers), std::move(input), progress);
  auto reply = co_await client->run_workflow(std::move(workers), std::move(input));
  if (!reply) co_return std::unexpected(from_framework(reply.error()));
  co_return agent_proto::json::dump_indented(*reply);
}

}  // namespace agent_cli
