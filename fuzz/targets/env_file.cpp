// The ".env" reader: definitions read one after another until the text is used up, each error
// followed by the next line. Reading ends after at most one step per byte; every name is a name
// of the syntax; every value is UTF-8 without NUL; the map of all entries is the last definition
// of each name; a malformed line's error points into its line.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "agent_proto/text/utf8.hpp"
#include "env_file_reader.hpp"
#include "support/fuzz_input.hpp"

namespace {

using quelmo_fuzz::check;

std::optional<std::string> process_environment(const std::string& name) {
  static const std::map<std::string, std::string> values = {
      {"HOME", "/root"}, {"PATH", "/usr/bin:/bin"}, {"EMPTY", ""}, {"BAD", "\xff\xfe"}};
  const auto found = values.find(name);
  if (found == values.end()) return std::nullopt;
  return found->second;
}

bool is_name(const std::string& name) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(quelmo_fuzz::as_text(data, size));
  quelmo::EnvFileReader reader(text, process_environment);
  std::map<std::string, std::string> last;
  for (std::size_t step = 0;; ++step) {
    check(step <= text.size() + 1, "reading ends within one step per byte");
    auto next = reader.next();
    if (!next) {
      check(next.error().index() <= next.error().line().size(), "the error's index lies within its line",
            next.error().message());
      static_cast<void>(next.error().masked_message());
      continue;
    }
    if (!next->has_value()) break;
    const auto& entry = **next;
    check(is_name(entry.name), "an entry's name is a name", entry.name);
    check(agent_proto::text::is_valid_utf8(entry.value) && entry.value.find('\0') == std::string::npos,
          "an entry's value is UTF-8 without NUL", entry.value);
    last[entry.name] = entry.value;
  }
  check(quelmo::read_env_entries(text, process_environment) == last, "the map holds each name's last definition");
  return 0;
}
