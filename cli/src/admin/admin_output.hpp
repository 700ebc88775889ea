#pragma once

// Printing the result of an administrator command that issued a key. Other results go through
// quelmo::write_output; this text holds the key's only plaintext, so it is written straight to
// the file descriptor, leaving no copy in the stream's buffer, and wiped once written, whether
// the write succeeded or not. A failed write names the stored key, which the operator has to
// rotate or revoke.

#include <cstdio>
#include <expected>
#include <string>
#include <string_view>

#include "agent_cli/command_error.hpp"

namespace agent_cli::admin {

// Writes `text`, which holds an issued key, to the descriptor of `stream` (after flushing what
// the stream holds), then wipes `text`. Error: "Failed to write output: " and the system's text
// and number (as quelmo::write_output words it), followed by "; key {key_id} is stored, rotate or
// revoke it", since the key exists but its only plaintext is lost. `stream` belongs to the
// caller. Blocks until written.
[[nodiscard]] std::expected<void, CommandError> print_issued_key(std::FILE* stream, std::string& text,
                                                                 std::string_view key_id);

}  // namespace agent_cli::admin
