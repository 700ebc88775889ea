// The skill parser: the text of a SKILL.md split into front matter and body and the front matter
// decoded, then the validator's findings for the skill. Line endings of either kind parse
// alike, so the text with every line feed made a CR LF gives the same front matter or a
// refusal of the same kind. Every finding and refusal is valid UTF-8 text when the input is.

#include <cstddef>
#include <cstdint>
#include <string>

#include "agent_proto/text/utf8.hpp"
#include "agent_skills/parser/parser.hpp"
#include "agent_skills/validate/validate.hpp"
#include "support/fuzz_input.hpp"

namespace {

using namespace agent_skills;
using quelmo_fuzz::check;

std::string with_crlf(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = quelmo_fuzz::as_text(data, size);
  const bool utf8 = agent_proto::text::is_valid_utf8(text);
  auto parsed = parser::parse_frontmatter_and_body(text);
  if (text.find('\r') == std::string_view::npos) {
    auto crlf = parser::parse_frontmatter_and_body(with_crlf(text));
    check(crlf.has_value() == parsed.has_value(), "CR LF lines parse alike");
    if (parsed) {
      check(crlf->frontmatter == parsed->frontmatter, "CR LF lines give the same front matter");
    } else {
      check(crlf.error().kind() == parsed.error().kind(), "CR LF lines are refused alike");
    }
  }
  if (!parsed) {
    if (utf8) check(agent_proto::text::is_valid_utf8(parsed.error().text()), "refusal is valid UTF-8");
    return 0;
  }
  parser::ParsedSkill skill{parsed->frontmatter, parsed->body, "skills/fuzz", {}, {}, {}};
  const auto result = validate::validate_skill(skill);
  check(result.valid == result.errors.empty(), "a skill is valid exactly when it has no error");
  if (utf8) {
    for (const auto& finding : result.errors) check(agent_proto::text::is_valid_utf8(finding), "finding is UTF-8");
    for (const auto& finding : result.warnings) check(agent_proto::text::is_valid_utf8(finding), "finding is UTF-8");
  }
  return 0;
}
