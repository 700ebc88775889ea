#pragma once

// Where the secrets of a configuration text lie, for the error report that shows one of its
// lines: the value of every `api_key` written as a string (a multi-line string over all its
// lines), and the key's position in an entry written positionally, as an array of its fields in
// declaration order (the second field of a [providers] entry, the ninth of an [orchestrators]
// entry). The scan tolerates broken text: it reads on past what it cannot make out, and a string
// that never closes runs to the end of the text. It finds no secret that is written without
// quotes; the report masks those on the shown line itself.

#include <cstddef>
#include <string_view>
#include <vector>

namespace agent_runtime::config {

// A half-open range of byte offsets into the scanned text.
struct SecretSpan {
  std::size_t begin = 0;
  std::size_t end = 0;

  friend bool operator==(const SecretSpan&, const SecretSpan&) = default;
};

// The byte ranges of the secrets in `text`, in text order: the characters between each secret
// string's quotes. Pure; cannot fail.
[[nodiscard]] std::vector<SecretSpan> secret_spans(std::string_view text);

}  // namespace agent_runtime::config
