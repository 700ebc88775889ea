#include "write_output.hpp"

#include <cerrno>

#include "os_error_text.hpp"

namespace quelmo {

agent_cli::CommandError output_write_failed(int error) {
  return agent_cli::CommandError("Failed to write output: " + os_error_text(error));
}

std::expected<void, agent_cli::CommandError> write_output(std::FILE* stream, std::string_view text) {
  errno = 0;
  // A buffered stream takes the bytes and fails only when it hands them on, so the flush and the
  // error flag decide as much as the count does.
  const bool taken = text.empty() || std::fwrite(text.data(), 1, text.size(), stream) == text.size();
  const bool flushed = taken && std::fflush(stream) == 0;
  if (flushed && std::ferror(stream) == 0) return {};
  const int error = errno;
  return std::unexpected(output_write_failed(error != 0 ? error : EIO));
}

}  // namespace quelmo
