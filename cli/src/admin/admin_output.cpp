/*
 * Prints an issued key's text by writing it straight to the stream's file descriptor, after
 * write_output with an empty text has flushed the stream, so the plaintext never passes through
 * the stdio buffer. The text is wiped however the flush or write ends.
 */
#include "admin/admin_output.hpp"

#include <unistd.h>

#include <cerrno>

#include "agent_crypto/wiped_block.hpp"
#include "write_output.hpp"

namespace agent_cli::admin {

namespace {

// Writes all of `text` to `fd`; the error number of the write that failed, or 0.
int write_all(int fd, std::string_view text) {
  // A write may take fewer bytes than asked, so the loop resends the rest until the view is empty.
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      // A write interrupted by a signal is retried, not reported.
      if (errno == EINTR) continue;
      return errno;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace

std::expected<void, CommandError> print_issued_key(std::FILE* stream, std::string& text, std::string_view key_id) {
  auto flushed = quelmo::write_output(stream, "");
  // When the flush failed, the key is never written and the error stays 0.
  const int error = flushed ? write_all(::fileno(stream), text) : 0;
  // The wipe runs before any early return, on success and on every failure.
  agent_crypto::secret::wipe(text);
  if (flushed && error == 0) return {};
  // A failed write reports its errno; a failed flush keeps write_output's own error.
  const CommandError failure = flushed ? quelmo::output_write_failed(error) : std::move(flushed).error();
  return std::unexpected(CommandError(failure.message() + "; key " + std::string(key_id) + " is stored, rotate or revoke it"));
}

}  // namespace agent_cli::admin
