#include "env_file_reader.hpp"

#include <algorithm>
#include <functional>
#include <utility>

#include <fmt/format.h>

#include "agent_proto/text/utf8.hpp"

namespace quelmo {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view kExport = "export";

// A stray carriage return counts as a blank, so "\r\n" line ends need no case of their own
// outside quotes.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }
bool is_name_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }

// The character an escape stands for; nothing for a backslash before any other character.
std::optional<char> unescape(char c) {
  switch (c) {
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    case '\\':
    case '"':
    case '\'':
    case '$':
      return c;
    default:
      return std::nullopt;
  }
}

// The number of characters in `text`; a byte that begins no well-formed UTF-8 sequence counts
// as one.
std::size_t character_count(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++count) {
    const std::size_t length = agent_proto::text::utf8_sequence_length(text, i);
    i += length == 0 ? 1 : length;
  }
  return count;
}

// The value a substitution of a name stands for.
using Substitution = std::function<std::string(std::string_view name)>;

// One definition, read from the start of a line. Fails with the byte offset at which it broke
// the syntax.
class DefinitionParser {
 public:
  DefinitionParser(std::string_view text, std::size_t start, const Substitution& substitute)
      : text_(text), position_(start), substitute_(substitute) {}

  // The definition; nothing for an empty or comment line. Afterwards `position()` is the start
  // of the next line.
  std::expected<std::optional<EnvEntry>, std::size_t> parse() {
    skip_blanks();
    if (at_line_end() || peek() == '#') return finish(std::nullopt);
    skip_export();
    EnvEntry entry;
    entry.name = read_name();
    if (entry.name.empty()) return std::unexpected(position_);
    skip_blanks();
    if (at_end() || peek() != '=') return std::unexpected(position_);
    ++position_;
    const bool blank_before_value = skip_blanks();
    bool comment_may_follow = true;
    if (at_line_end() || (peek() == '#' && blank_before_value)) {
      // An empty value.
    } else if (peek() == '\'') {
      if (!read_single_quoted(entry.value)) return std::unexpected(position_);
    } else if (peek() == '"') {
      if (!read_double_quoted(entry.value)) return std::unexpected(position_);
    } else {
      if (!read_unquoted(entry.value)) return std::unexpected(position_);
      comment_may_follow = false;
    }
    const bool blank_after_value = skip_blanks();
    if (!at_line_end()) {
      if (peek() != '#' || !(comment_may_follow || blank_after_value)) return std::unexpected(position_);
    }
    return finish(std::move(entry));
  }

  [[nodiscard]] std::size_t position() const { return position_; }

 private:
  bool at_end() const { return position_ >= text_.size(); }
  bool at_line_end() const { return at_end() || peek() == '\n'; }
  char peek() const { return text_[position_]; }
  bool next_is(char c) const { return position_ + 1 < text_.size() && text_[position_ + 1] == c; }

  // Skips blanks; true when there was at least one.
  bool skip_blanks() {
    const std::size_t from = position_;
    while (!at_end() && is_blank(peek())) ++position_;
    return position_ != from;
  }

  // Skips the rest of the line and its line end, and gives `result`.
  std::expected<std::optional<EnvEntry>, std::size_t> finish(std::optional<EnvEntry> result) {
    while (!at_line_end()) ++position_;
    if (!at_end()) ++position_;
    return result;
  }

  // "export" is a keyword when blanks and a name follow it; otherwise it is the name itself.
  void skip_export() {
    if (text_.substr(position_, kExport.size()) != kExport) return;
    std::size_t after = position_ + kExport.size();
    if (after >= text_.size() || (text_[after] != ' ' && text_[after] != '\t')) return;
    while (after < text_.size() && is_blank(text_[after])) ++after;
    if (after < text_.size() && is_name_start(text_[after])) position_ = after;
  }

  std::string read_name() {
    if (at_end() || !is_name_start(peek())) return {};
    const std::size_t from = position_;
    while (!at_end() && is_name_char(peek())) ++position_;
    return std::string(text_.substr(from, position_ - from));
  }

  // Copies the character at the position; false (the position left on it) for a NUL or a byte
  // that begins no well-formed UTF-8 sequence.
  bool copy_character(std::string& value) {
    std::size_t length = 1;
    if (peek() == '\0') return false;
    if (static_cast<unsigned char>(peek()) >= 0x80) {
      length = agent_proto::text::utf8_sequence_length(text_, position_);
      if (length == 0) return false;
    }
    value.append(text_.substr(position_, length));
    position_ += length;
    return true;
  }

  // A backslash and the character after it.
  bool read_escape(std::string& value) {
    if (position_ + 1 >= text_.size()) return false;
    const auto character = unescape(text_[position_ + 1]);
    if (!character) return false;
    value.push_back(*character);
    position_ += 2;
    return true;
  }

  // "$NAME" or "${NAME}"; a "$" before anything else is kept as it is. A "${" without a name and
  // its closing brace fails at the "$".
  bool read_substitution(std::string& value) {
    if (next_is('{')) {
      std::size_t end = position_ + 2;
      if (end >= text_.size() || !is_name_start(text_[end])) return false;
      while (end < text_.size() && is_name_char(text_[end])) ++end;
      if (end >= text_.size() || text_[end] != '}') return false;
      value += substitute_(text_.substr(position_ + 2, end - position_ - 2));
      position_ = end + 1;
      return true;
    }
    if (position_ + 1 < text_.size() && is_name_start(text_[position_ + 1])) {
      ++position_;
      const std::string name = read_name();
      value += substitute_(name);
      return true;
    }
    value.push_back('$');
    ++position_;
    return true;
  }

  bool read_single_quoted(std::string& value) {
    ++position_;
    while (!at_end()) {
      if (peek() == '\'') {
        ++position_;
        return true;
      }
      if (!read_quoted_character(value)) return false;
    }
    return false;
  }

  bool read_double_quoted(std::string& value) {
    ++position_;
    while (!at_end()) {
      const char c = peek();
      bool read = true;
      if (c == '"') {
        ++position_;
        return true;
      }
      if (c == '\\') {
        read = read_escape(value);
      } else if (c == '$') {
        read = read_substitution(value);
      } else {
        read = read_quoted_character(value);
      }
      if (!read) return false;
    }
    return false;
  }

  // A character inside quotes, where a "\r\n" line end becomes "\n".
  bool read_quoted_character(std::string& value) {
    if (peek() == '\r' && next_is('\n')) {
      value.push_back('\n');
      position_ += 2;
      return true;
    }
    return copy_character(value);
  }

  bool read_unquoted(std::string& value) {
    while (!at_line_end() && !is_blank(peek())) {
      const char c = peek();
      bool read = true;
      if (c == '\\') {
        read = read_escape(value);
      } else if (c == '$') {
        read = read_substitution(value);
      } else if (c == '\'' || c == '"') {
        read = false;
      } else {
        read = copy_character(value);
      }
      if (!read) return false;
    }
    return true;
  }

  std::string_view text_;
  std::size_t position_;
  const Substitution& substitute_;
};

}  // namespace

std::string EnvParseError::message() const {
  return fmt::format("Error parsing line: '{}', error at line index: {}", line_, index_);
}

std::string EnvParseError::masked_message() const {
  // A line without "=" may be nothing but a secret (a key pasted alone, a line of a multi-line
  // value left unquoted), so none of it is shown.
  const std::size_t equals = line_.find('=');
  if (equals == std::string::npos) return EnvParseError("***", index_).message();
  return EnvParseError(line_.substr(0, equals + 1) + "***", index_).message();
}

EnvFileReader::EnvFileReader(std::string text, EnvironmentLookup process_environment)
    : text_(std::move(text)), process_environment_(std::move(process_environment)) {
  if (std::string_view(text_).starts_with(kByteOrderMark)) position_ = kByteOrderMark.size();
}

std::expected<std::optional<EnvEntry>, EnvParseError> EnvFileReader::next() {
  const Substitution substitute = [this](std::string_view name) -> std::string {
    const std::string key(name);
    if (auto value = process_environment_(key); value && agent_proto::text::is_valid_utf8(*value)) return *value;
    if (const auto earlier = earlier_.find(name); earlier != earlier_.end()) return earlier->second;
    return {};
  };
  while (position_ < text_.size()) {
    const std::size_t line_start = position_;
    DefinitionParser parser(text_, line_start, substitute);
    auto parsed = parser.parse();
    if (!parsed) {
      std::size_t failure = parsed.error();
      const std::size_t line_end = std::min(text_.find('\n', failure), text_.size());
      std::string_view line = std::string_view(text_).substr(line_start, line_end - line_start);
      // A quoted value left open runs to the end of the text, whose last line end is not shown.
      if (line.ends_with('\n')) line.remove_suffix(1);
      if (line.ends_with('\r')) line.remove_suffix(1);
      // A failure at a line end that is not shown is placed at the end of the shown line.
      failure = std::min(failure, line_start + line.size());
      position_ = line_end == text_.size() ? line_end : line_end + 1;
      return std::unexpected(EnvParseError(
          std::string(line), character_count(std::string_view(text_).substr(line_start, failure - line_start))));
    }
    position_ = parser.position();
    if (*parsed) {
      earlier_.insert_or_assign((*parsed)->name, (*parsed)->value);
      return std::move(*parsed);
    }
  }
  return std::nullopt;
}

std::map<std::string, std::string> read_env_entries(std::string text, EnvironmentLookup process_environment) {
  std::map<std::string, std::string> entries;
  EnvFileReader reader(std::move(text), std::move(process_environment));
  while (true) {
    auto entry = reader.next();
    if (!entry) continue;
    if (!*entry) break;
    entries.insert_or_assign(std::move((*entry)->name), std::move((*entry)->value));
  }
  return entries;
}

}  // namespace quelmo
