/*
 * Implements `Secret`. `from_string` copies the text into a wiped block and wipes the source
 * string; `expose` views the block's bytes as characters.
 */
#include "agent_crypto/secret.hpp"

#include <algorithm>
#include <ostream>

namespace agent_crypto::secret {

Secret Secret::from_string(std::string&& text) {
  WipedBlock block(text.size());
  std::copy(text.begin(), text.end(), block.bytes().begin());
  wipe(text);
  return Secret(std::move(block));
}

std::string_view Secret::expose() const noexcept {
  const auto bytes = block_.bytes();
  // An empty block holds a null pointer, so a default view is returned instead of one built from
  // it.
  if (bytes.empty()) return {};
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::ostream& operator<<(std::ostream& out, const Secret&) { return out << kRedacted; }

}  // namespace agent_crypto::secret
