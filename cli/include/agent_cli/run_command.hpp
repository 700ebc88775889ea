#pragma once

// `quelmo run`: runs a workflow of named workers over an input on a running runtime and gives
// back its final result. By default the run is streamed and one progress line per run event
// goes to the progress stream as the events arrive; without events the one-shot request is
// made and nothing but the result comes out. One client connection is made for the command and
// dropped at its end. Deciding the exit status from the result's "status" and printing it are
// the main body's part.

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "agent_async/task.hpp"
#include "agent_cli/inspection_commands.hpp"
#include "agent_proto/json/json.hpp"

namespace agent_cli {

// The worker names of a `--workers` text: the text split at every "," and each piece trimmed of
// white space at both ends; empty pieces are names too (",," gives an empty name between, a
// trailing "," an empty last name, "" one empty name). Pure; cannot fail.
[[nodiscard]] std::vector<std::string> split_worker_names(std::string_view workers);

// cmd_run()
//
// Connects to `socket` (a socket path or a "ws://" URL) and runs `workers` over `input`.
// With `stream_events`: a streamed run; "▶ dag_id={id}" and then each event's progress line go
// to `progress`, each line whole with its line end in one write, failures to write ignored; the
// result is the DagResult of the stream's close, written back with its own writer. Without: the
// one-shot run and its reply as it came. Either way the result is returned as indented JSON with
// members in ascending byte order (no line end). Errors, in "[Code] message" form: the
// connection's or registration's failure, the runtime's refusal of the run, a stream that ends
// badly (lost connection, unreadable envelope or event, a close carrying an error or no
// result); lines already written stay written. `progress` belongs to the caller and stays open
// for the whole call. Runs on the program's runtime; the caller awaits at once.
[[nodiscard]] agent_async::Task<CommandText> cmd_run(std::string socket, std::vector<std::string> workers,
                                                     agent_proto::Json input, bool stream_events, std::FILE* progress);

}  // namespace agent_cli
