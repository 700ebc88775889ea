#pragma once

// Cuts the output of an extension process into the lines that are logged: a line ends at a line
// feed, which is removed together with one carriage return right before it. A line longer than
// `kMaxLogLineBytes` is given in pieces of at most that size, cut before a UTF-8 sequence rather
// than inside it where the bytes allow, so that memory stays bounded whatever the child writes.
// Bytes are kept as they come; turning them into text is the caller's business. Pure.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace agent_runtime::process {

inline constexpr std::size_t kMaxLogLineBytes = std::size_t{64} * 1024;

class OutputLines {
 public:
  // Adds `bytes` and returns the lines (or pieces of a long line) they complete, in order. Holds
  // back at most `kMaxLogLineBytes` bytes of an unfinished line, and a carriage return after them.
  // The lines are the same however the stream is divided into calls.
  [[nodiscard]] std::vector<std::string> feed(std::string_view bytes);

  // The end of the stream: the unfinished last line, if there is one, kept as it is.
  [[nodiscard]] std::optional<std::string> finish();

 private:
  std::string pending_;
};

}  // namespace agent_runtime::process
