/*
 * Fills a buffer from getrandom(2) with flags 0, looping because one call may return fewer bytes
 * than were asked for.
 */
#include "agent_crypto/random.hpp"

#include <cerrno>
#include <system_error>

#include <sys/random.h>

#include "agent_crypto/wiped_block.hpp"

namespace agent_crypto::random {

std::expected<void, std::string> fill(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t got = ::getrandom(out.data() + done, out.size() - done, 0);
    if (got < 0) {
      // An interrupted call has written nothing, so the loop retries without advancing.
      if (errno == EINTR) continue;
      // `errno` is saved before wiping, so the fault reported is the one from getrandom.
      const int fault = errno;
      secret::wipe(out);
      return std::unexpected("getrandom failed: " + std::system_category().message(fault));
    }
    done += static_cast<std::size_t>(got);
  }
  return {};
}

}  // namespace agent_crypto::random
