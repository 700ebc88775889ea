#include "config/secret_spans.hpp"

#include <algorithm>
#include <string>

namespace agent_runtime::config {
namespace {

// The position of the api_key field in an entry written as an array.
constexpr std::size_t kProviderKeyPosition = 1;
constexpr std::size_t kOrchestratorKeyPosition = 8;
// Deeper nesting than this is not followed (the text is then read as broken).
constexpr int kMaxDepth = 64;

bool is_bare_key_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  std::vector<SecretSpan> run() {
    std::vector<std::string> table;
    while (pos_ < text_.size()) {
      skip_blank_lines_and_comments();
      if (pos_ >= text_.size()) break;
      if (text_[pos_] == '[') {
        table = header();
      } else {
        key_value(table, 0);
      }
      skip_to_line_end();
    }
    return std::move(spans_);
  }

 private:
  // Which secret the value at a key path holds.
  enum class Role : unsigned char { none, secret, provider_entry, orchestrator_entry };

  static Role role_of(const std::vector<std::string>& path) {
    if (path.empty()) return Role::none;
    if (path.back() == "api_key") return Role::secret;
    if (path.size() == 2 && path[0] == "providers") return Role::provider_entry;
    if (path.size() == 2 && path[0] == "orchestrators") return Role::orchestrator_entry;
    return Role::none;
  }

  void skip_spaces() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t')) ++pos_;
  }
  void skip_to_line_end() {
    while (pos_ < text_.size() && text_[pos_] != '\n') ++pos_;
  }
  // Spaces, line breaks and comments, as between the elements of an array.
  void skip_blank_lines_and_comments() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        ++pos_;
      } else if (c == '#') {
        skip_to_line_end();
      } else {
        break;
      }
    }
  }

  // A dotted key: its parts, quotes removed (escapes are kept as written).
  std::vector<std::string> key() {
    std::vector<std::string> parts;
    while (pos_ < text_.size()) {
      skip_spaces();
      if (pos_ >= text_.size()) break;
      const char c = text_[pos_];
      if (c == '"' || c == '\'') {
        const std::size_t open = pos_++;
        while (pos_ < text_.size() && text_[pos_] != c && text_[pos_] != '\n') {
          if (c == '"' && text_[pos_] == '\\') ++pos_;
          ++pos_;
        }
        parts.emplace_back(text_.substr(open + 1, std::min(pos_, text_.size()) - open - 1));
        if (pos_ < text_.size() && text_[pos_] == c) ++pos_;
      } else {
        const std::size_t start = pos_;
        while (pos_ < text_.size() && is_bare_key_character(text_[pos_])) ++pos_;
        if (pos_ == start) break;
        parts.emplace_back(text_.substr(start, pos_ - start));
      }
      skip_spaces();
      if (pos_ < text_.size() && text_[pos_] == '.') {
        ++pos_;
      } else {
        break;
      }
    }
    return parts;
  }

  // "[a.b]" or "[[a.b]]": the table's key path (empty for an array of tables, whose entries hold
  // no secret this scan knows of).
  std::vector<std::string> header() {
    ++pos_;
    const bool array_of_tables = pos_ < text_.size() && text_[pos_] == '[';
    if (array_of_tables) ++pos_;
    std::vector<std::string> path = key();
    if (array_of_tables) path.clear();
    return path;
  }

  // "key = value" inside `table`.
  void key_value(const std::vector<std::string>& table, int depth) {
    std::vector<std::string> path = table;
    for (auto& part : key()) path.push_back(std::move(part));
    skip_spaces();
    if (pos_ >= text_.size() || text_[pos_] != '=') return;
    ++pos_;
    skip_spaces();
    value(path, role_of(path), depth);
  }

  // One value; `role` says whether a string here is a secret and whether an array is an entry
  // written positionally.
  void value(const std::vector<std::string>& path, Role role, int depth) {
    if (pos_ >= text_.size() || depth > kMaxDepth) return;
    const char c = text_[pos_];
    if (c == '"' || c == '\'') {
      string(role == Role::secret);
    } else if (c == '[') {
      array(path, role, depth + 1);
    } else if (c == '{') {
      inline_table(path, depth + 1);
    } else {
      // A number, a boolean, a date or broken text: up to the next separator.
      while (pos_ < text_.size() && std::string_view(",]}#\n").find(text_[pos_]) == std::string_view::npos) ++pos_;
    }
  }

  // A string of any of the four forms; its characters are a secret when `secret`.
  void string(bool secret) {
    const char quote = text_[pos_];
    const bool multi_line = text_.compare(pos_, 3, std::string(3, quote)) == 0;
    pos_ += multi_line ? 3 : 1;
    const std::size_t begin = pos_;
    std::size_t end = text_.size();
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (quote == '"' && c == '\\') {
        pos_ += 2;
        continue;
      }
      if (!multi_line && c == '\n') {
        end = pos_;
        break;
      }
      if (c == quote && (!multi_line || text_.compare(pos_, 3, std::string(3, quote)) == 0)) {
        end = pos_;
        pos_ += multi_line ? 3 : 1;
        // Up to two more quotes belong to the text of a multi-line string.
        while (multi_line && pos_ < text_.size() && text_[pos_] == quote && pos_ - end < 5) {
          ++pos_;
          ++end;
        }
        break;
      }
      ++pos_;
    }
    if (pos_ > text_.size()) pos_ = text_.size();
    if (secret && end > begin) spans_.push_back({begin, std::min(end, text_.size())});
  }

  // An array; for an entry written positionally, its api_key position is a secret.
  void array(const std::vector<std::string>& path, Role role, int depth) {
    ++pos_;
    std::size_t position = 0;
    while (pos_ < text_.size()) {
      skip_blank_lines_and_comments();
      if (pos_ >= text_.size()) return;
      const char c = text_[pos_];
      if (c == ']') {
        ++pos_;
        return;
      }
      if (c == ',') {
        ++pos_;
        ++position;
        continue;
      }
      const bool secret = (role == Role::provider_entry && position == kProviderKeyPosition) ||
                          (role == Role::orchestrator_entry && position == kOrchestratorKeyPosition) ||
                          role == Role::secret;
      const std::size_t before = pos_;
      value(path, secret ? Role::secret : Role::none, depth);
      // Something that is no value: step over it so that the scan goes on.
      if (pos_ == before) ++pos_;
    }
  }

  // "{ key = value, ... }" at `path`.
  void inline_table(const std::vector<std::string>& path, int depth) {
    ++pos_;
    while (pos_ < text_.size()) {
      skip_spaces();
      if (pos_ >= text_.size() || text_[pos_] == '\n') return;
      const char c = text_[pos_];
      if (c == '}') {
        ++pos_;
        return;
      }
      if (c == ',') {
        ++pos_;
        continue;
      }
      const std::size_t before = pos_;
      key_value(path, depth);
      if (pos_ == before) ++pos_;
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::vector<SecretSpan> spans_;
};

}  // namespace

std::vector<SecretSpan> secret_spans(std::string_view text) { return Scanner(text).run(); }

}  // namespace agent_runtime::config
