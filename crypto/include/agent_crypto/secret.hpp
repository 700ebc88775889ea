#pragma once

// Secret text (an API key in clear, a credential before it is sealed) held in a heap block of
// its own that is overwritten with zeros before it is freed. The text leaves the wrapper only
// through `expose`; the wrapper cannot be copied, and its stream and fmt forms print the
// placeholder "[REDACTED]", so logging one by mistake shows nothing of it.

#include <cstddef>
#include <iosfwd>
#include <string>
#include <string_view>

#include <fmt/core.h>

#include "agent_crypto/wiped_block.hpp"

namespace agent_crypto::secret {

// What the stream and fmt forms of a secret print.
inline constexpr std::string_view kRedacted = "[REDACTED]";

class Secret {
 public:
  // The empty secret.
  Secret() noexcept = default;

  // Takes the text: its characters are copied into the secret's own block, then overwritten
  // with zeros in `text`, which is left empty. Only an rvalue is accepted, so the caller gives
  // the text up visibly; never fails (allocation failure throws std::bad_alloc).
  [[nodiscard]] static Secret from_string(std::string&& text);

  Secret(Secret&&) noexcept = default;
  Secret& operator=(Secret&&) noexcept = default;
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;

  // The clear text; valid while the secret lives and is not moved from or assigned to.
  [[nodiscard]] std::string_view expose() const noexcept;
  [[nodiscard]] std::size_t size() const noexcept { return block_.size(); }
  [[nodiscard]] bool empty() const noexcept { return block_.empty(); }

 private:
  explicit Secret(WipedBlock block) noexcept : block_(std::move(block)) {}

  WipedBlock block_;
};

// Writes "[REDACTED]", never the text.
std::ostream& operator<<(std::ostream& out, const Secret& secret);

}  // namespace agent_crypto::secret

// fmt (and so every log line) formats a secret as "[REDACTED]".
template <>
struct fmt::formatter<agent_crypto::secret::Secret> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const agent_crypto::secret::Secret&, FormatContext& context) const {
    return fmt::formatter<std::string_view>::format(agent_crypto::secret::kRedacted, context);
  }
};
