#pragma once

// Reading one line that holds a secret (a provider key piped to `--key-stdin`) from a file
// descriptor. The bytes go into one heap block allocated once at the largest size a line may
// have, so no growing buffer leaves copies behind, and every block is wiped when freed. The line
// is bounded and must be UTF-8.

#include <cstddef>
#include <expected>
#include <string>

#include "agent_crypto/wiped_block.hpp"

namespace agent_cli::admin {

// The most bytes a line may hold before its line end.
inline constexpr std::size_t kMaxSecretLineBytes = 65536;

// The line at the start of `fd`: the bytes before the first "\n", or every byte up to the end of
// the input when none comes; the line end is not part of it, nothing else is removed. Reads only
// as far as it needs beyond the line end: the rest of a read that went further is dropped.
// Errors, as texts: "input line is too long" when more than kMaxSecretLineBytes bytes come
// before a line end; "input is not valid UTF-8"; the system's text and number of a failed read
// ("Bad file descriptor (os error 9)"). Blocks until the line end or the end of the input:
// run it on the blocking pool.
[[nodiscard]] std::expected<agent_crypto::secret::WipedBlock, std::string> read_secret_line(int fd);

}  // namespace agent_cli::admin
