#pragma once

// Writing a command's result to standard output and knowing whether it arrived. A result that the
// stream does not take (a full disk, a pipe whose reader has gone) is the command's error, so the
// program ends with status 1 and says why rather than ending with 0 and an output lost. Progress
// lines and error reports on standard error are not written through here: when standard error
// fails there is nowhere left to tell.

#include <cstdio>
#include <expected>
#include <string_view>

#include "agent_cli/command_error.hpp"

namespace quelmo {

// The error of a write to standard output that failed with the error number `error`: "Failed to
// write output: " and the system's text and number ("... No space left on device (os error 28)").
[[nodiscard]] agent_cli::CommandError output_write_failed(int error);

// Writes all of `text` to `stream` and flushes it (an empty text only flushes). Error:
// output_write_failed() with the error number of the write or flush that failed, when the stream
// takes fewer bytes than `text` holds, its flush fails or its error flag is set (EIO when the
// stream left no error number). `stream` belongs to the caller. Blocks until the stream has taken
// the bytes; the program ignores SIGPIPE, so a closed pipe fails with EPIPE here.
[[nodiscard]] std::expected<void, agent_cli::CommandError> write_output(std::FILE* stream, std::string_view text);

}  // namespace quelmo
