#pragma once

// The reader of ".env" files: variable definitions, one per line, that the program adds to its
// environment before a command runs and that `config show` reads again to tell which values came
// from the file. It turns the file's text into (name, value) entries in file order; it neither
// reads files nor touches the environment, and it keeps no record beyond the values of the lines
// it has read (for substitutions).
//
// Syntax:
// - A definition is a name, "=" and a value; blanks (space, tab) may stand around the name and
//   the "="; an "export" keyword and blanks before the name are ignored. A name is an ASCII
//   letter or "_" followed by letters, digits and "_".
// - Empty lines and lines whose first non-blank character is "#" are skipped.
// - A value in single quotes is taken literally. A value in double quotes, and an unquoted
//   value, may hold the escapes \n \r \t \\ \" \' \$ (any other backslash is an error) and
//   substitutions: "$" and a name, or "${" a name "}", replaced by the variable's value in the
//   process environment when it has one there that is valid UTF-8, else by the value an earlier
//   line of the file gave it, else by nothing. A "$" before anything else stands for itself.
// - Quoted values may continue over several lines; a "\r\n" line end inside them becomes "\n".
//   An unquoted value ends at the first blank; a quote inside it is an error.
// - After a value come only blanks and, after at least one blank for an unquoted value, a
//   comment starting with "#".
// - Line ends are "\n" or "\r\n"; a byte-order mark at the start of the text is skipped.
// - Values must be UTF-8 without NUL characters (an environment variable cannot hold one).

#include <cstddef>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "agent_cli/environment.hpp"

namespace quelmo {

struct EnvEntry {
  std::string name;
  std::string value;
  friend bool operator==(const EnvEntry&, const EnvEntry&) = default;
};

// A definition that does not follow the syntax: the text of its line (from the start of the
// definition's first line to the end of the line where reading failed, without the line end) and
// the index, in characters from the start of that text, of the character at which it failed.
class EnvParseError {
 public:
  EnvParseError(std::string line, std::size_t index) : line_(std::move(line)), index_(index) {}

  [[nodiscard]] const std::string& line() const noexcept { return line_; }
  [[nodiscard]] std::size_t index() const noexcept { return index_; }

  // "Error parsing line: '{line}', error at line index: {index}".
  [[nodiscard]] std::string message() const;
  // The same message with everything after the line's first "=" replaced by "***", and a line
  // without "=" shown as "***": the form for logs, since a malformed definition usually carries a
  // secret.
  [[nodiscard]] std::string masked_message() const;

  friend bool operator==(const EnvParseError&, const EnvParseError&) = default;

 private:
  std::string line_;
  std::size_t index_;
};

class EnvFileReader {
 public:
  // Reads `text`, the whole content of a ".env" file. `process_environment` answers the
  // substitutions' look-ups; it is called while entries are read, so a caller that changes the
  // environment between entries is seen by later ones.
  EnvFileReader(std::string text, EnvironmentLookup process_environment);

  // The next definition; nothing once the text is used up. A malformed definition gives its
  // error, and reading goes on with the line after the one where it failed. Pure apart from the
  // look-ups.
  [[nodiscard]] std::expected<std::optional<EnvEntry>, EnvParseError> next();

 private:
  std::string text_;
  std::size_t position_ = 0;
  EnvironmentLookup process_environment_;
  // The value each name had at its latest definition so far.
  std::map<std::string, std::string, std::less<>> earlier_;
};

// Every well-formed definition of `text`, as a map from name to value: a later definition of a
// name replaces an earlier one, malformed definitions are skipped.
[[nodiscard]] std::map<std::string, std::string> read_env_entries(std::string text,
                                                                  EnvironmentLookup process_environment);

}  // namespace quelmo
