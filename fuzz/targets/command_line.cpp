// The command-line grammar of the quelmo program: an argument vector (the input split at NUL
// bytes, after the program name) parsed with a database URL in the environment. A parse that
// ends without a record has status 0 or 2 and a complete text ending with a line feed, valid
// UTF-8 when the arguments are; none stops the process.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent_cli/cli.hpp"
#include "agent_proto/text/utf8.hpp"
#include "support/fuzz_input.hpp"

namespace {

using quelmo_fuzz::check;

std::optional<std::string> environment(const std::string& name) {
  if (name == "QUELMO_DATABASE_URL") return "postgres://quelmo:secret@localhost:5432/quelmo";
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = quelmo_fuzz::as_text(data, size);
  std::vector<std::string> argv{"quelmo"};
  for (const auto part : quelmo_fuzz::split_parts(input, 32)) argv.emplace_back(part);
  const bool utf8 = agent_proto::text::is_valid_utf8(input);
  const auto colours = (size % 2 == 0) ? quelmo::OutputColours{} : quelmo::OutputColours{true, true};
  auto cli = quelmo::Cli::parse(argv, environment, colours);
  if (cli) return 0;
  const auto& exit = cli.error();
  check(exit.status == 0 || exit.status == 2, "a parse ends with status 0 or 2", exit.text);
  check(!exit.text.empty() && exit.text.back() == '\n', "the text ends with a line feed", exit.text);
  if (utf8) check(agent_proto::text::is_valid_utf8(exit.text), "the text is valid UTF-8", exit.text);
  if (input.find("secret") == std::string_view::npos) {
    check(exit.text.find("secret") == std::string::npos, "the database password is hidden", exit.text);
  }
  return 0;
}
