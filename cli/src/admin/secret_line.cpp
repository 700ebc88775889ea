#include "admin/secret_line.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <span>
#include <string_view>

#include "agent_proto/text/utf8.hpp"
#include "os_error_text.hpp"

namespace agent_cli::admin {

namespace {

using agent_crypto::secret::WipedBlock;

// One read into `into`, retried when a signal interrupts it: the count read (0 at the end of the
// input), or the failure's text.
std::expected<std::size_t, std::string> read_some(int fd, std::span<std::uint8_t> into) {
  for (;;) {
    const ssize_t n = ::read(fd, into.data(), into.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(quelmo::os_error_text(errno));
  }
}

}  // namespace

std::expected<WipedBlock, std::string> read_secret_line(int fd) {
  WipedBlock buffer(kMaxSecretLineBytes);
  const std::span<std::uint8_t> bytes = buffer.bytes();
  std::size_t filled = 0;
  std::size_t length = 0;
  bool ended = false;
  while (!ended) {
    if (filled == bytes.size()) {
      // The buffer is full without a line end: the line fits only when the input ends here or
      // its line end comes next.
      std::array<std::uint8_t, 1> probe{};
      auto next = read_some(fd, probe);
      const bool fits = next && (*next == 0 || probe[0] == '\n');
      agent_crypto::secret::wipe(probe);
      if (!next) return std::unexpected(std::move(next).error());
      if (!fits) return std::unexpected(std::string("input line is too long"));
      length = filled;
      break;
    }
    auto got = read_some(fd, bytes.subspan(filled));
    if (!got) return std::unexpected(std::move(got).error());
    const auto start = bytes.begin() + static_cast<std::ptrdiff_t>(filled);
    const auto end = start + static_cast<std::ptrdiff_t>(*got);
    const auto line_end = std::find(start, end, std::uint8_t{'\n'});
    filled += *got;
    if (line_end != end) {
      length = static_cast<std::size_t>(line_end - bytes.begin());
      ended = true;
    } else if (*got == 0) {
      length = filled;
      ended = true;
    }
  }
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), length);
  if (!agent_proto::text::is_valid_utf8(text)) return std::unexpected(std::string("input is not valid UTF-8"));
  WipedBlock line(length);
  std::copy_n(bytes.begin(), length, line.bytes().begin());
  return line;
}

}  // namespace agent_cli::admin
