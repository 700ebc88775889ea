#include "process/output_lines.hpp"

#include <utility>

namespace agent_runtime::process {

namespace {

bool is_continuation_byte(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// Where to cut `text`, longer than a piece: at most `kMaxLogLineBytes`, moved back (by up to
// three bytes, the most a UTF-8 sequence continues) so that the next piece does not begin inside
// a sequence.
std::size_t piece_end(std::string_view text) {
  std::size_t cut = kMaxLogLineBytes;
  while (cut > kMaxLogLineBytes - 3 && is_continuation_byte(text[cut])) --cut;
  return is_continuation_byte(text[cut]) ? kMaxLogLineBytes : cut;
}

// Moves full pieces from the front of `text` to `lines` while more than a piece is left.
void take_pieces(std::string_view& text, std::vector<std::string>& lines) {
  while (text.size() > kMaxLogLineBytes) {
    const std::size_t cut = piece_end(text);
    lines.emplace_back(text.substr(0, cut));
    text.remove_prefix(cut);
  }
}

}  // namespace

std::vector<std::string> OutputLines::feed(std::string_view bytes) {
  pending_.append(bytes);
  std::vector<std::string> lines;
  std::string_view rest(pending_);
  for (std::size_t end = rest.find('\n'); end != std::string_view::npos; end = rest.find('\n')) {
    std::string_view line = rest.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    take_pieces(line, lines);
    lines.emplace_back(line);
    rest.remove_prefix(end + 1);
  }
  // No line feed in what is left. A carriage return at its very end may be the start of a line
  // end still to come, so it is held back from the pieces; anywhere else it is part of the line.
  std::string_view cuttable = rest;
  if (cuttable.ends_with('\r')) cuttable.remove_suffix(1);
  const std::size_t before = cuttable.size();
  take_pieces(cuttable, lines);
  rest.remove_prefix(before - cuttable.size());
  pending_.erase(0, pending_.size() - rest.size());
  return lines;
}

std::optional<std::string> OutputLines::finish() {
  if (pending_.empty()) return std::nullopt;
  return std::exchange(pending_, std::string());
}

}  // namespace agent_runtime::process
