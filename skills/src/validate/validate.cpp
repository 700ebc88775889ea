/*
 * Checks a parsed skill against fixed rules and gathers every finding rather than stopping at the
 * first. Errors mark the result invalid; warnings leave it valid and are only reported. Each
 * check_ function inspects one part of the skill and writes into a shared Findings object.
 * validate_skill runs them in a fixed order, which is also the order of the messages.
 */
#include "agent_skills/validate/validate.hpp"

#include <re2/re2.h>

#include <cstddef>
#include <optional>
#include <string_view>

#include "agent_proto/text/case.hpp"
#include "agent_proto/text/utf8.hpp"
#include "char_class.hpp"

namespace agent_skills::validate {
namespace {

// Lengths are counted in Unicode scalar values, as char_count counts them, not in bytes; the two
// body limits only raise warnings.
constexpr std::size_t kMaxNameChars = 64;
constexpr std::size_t kMaxDescriptionChars = 1024;
constexpr std::size_t kMaxCompatibilityChars = 500;
constexpr std::size_t kMaxBodyTokens = 5000;
constexpr std::size_t kMaxBodyLines = 500;

// Compiled on first use and shared, read-only, by every later validation.
const RE2& name_regex() {
  // One or more of a-z, 0-9 and hyphen, starting and ending with a letter or digit. "a" and
  // "pdf-2" match; "-a" and "a-" do not. "a--b" still matches, which is why check_name tests for
  // "--" separately.
  static const RE2 pattern("^[a-z0-9]([a-z0-9-]*[a-z0-9])?$");
  return pattern;
}

// Unicode scalar values: every byte that does not continue a sequence starts one.
std::size_t char_count(std::string_view text) {
  // Example: "été" is 5 bytes; its two continuation bytes are not counted, giving 3.
  std::size_t count = 0;
  for (const char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

bool has_upper_case(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    // A byte that starts no valid sequence (length 0) is stepped over alone rather than ending the
    // scan.
    const std::size_t length = agent_proto::text::utf8_sequence_length(text, i);
    if (length == 0) {
      ++i;
      continue;
    }
    if (is_upper_case(agent_proto::text::decode_utf8(text, i, length))) return true;
    i += length;
  }
  return false;
}

// The last component of a path by the usual reading of paths: "." components and trailing
// separators do not count, a path ending in ".." or made of the root alone has none.
std::optional<std::string> last_component(const std::filesystem::path& path) {
  std::optional<std::string> last;
  for (const auto& part : path) {
    const std::string& text = part.native();
    if (text.empty() || text == ".") continue;
    if (text == ".." || text == "/") {
      last.reset();
      continue;
    }
    last = text;
  }
  return last;
}

// Pieces between line feeds; a final line feed opens no further line, an empty body has none.
std::size_t line_count(std::string_view body) {
  if (body.empty()) return 0;
  // Examples: "a\nb" gives 2, "a\nb\n" gives 2, and "\n" gives 1.
  std::size_t lines = 0;
  for (const char c : body) {
    if (c == '\n') ++lines;
  }
  return body.back() == '\n' ? lines : lines + 1;
}

// Collects the errors and warnings of one validation, and any error sets valid to false. take
// moves the result out, so it is called once at the end.
class Findings {
 public:
  void error(std::string message) {
    result_.valid = false;
    result_.errors.push_back(std::move(message));
  }
  void warning(std::string message) { result_.warnings.push_back(std::move(message)); }
  SkillValidationResult take() { return std::move(result_); }

 private:
  SkillValidationResult result_;
};

// Apart from emptiness, every name rule is checked on its own, so one name can collect several
// errors. "My--skill" gets the pattern, double-hyphen and upper-case errors.
void check_name(std::string_view name, Findings& findings) {
  if (name.empty()) {
    findings.error("Name is required and must not be empty");
    return;
  }
  if (const std::size_t length = char_count(name); length > kMaxNameChars) {
    findings.error("Name must be at most 64 characters (got " + std::to_string(length) + ")");
  }
  if (!RE2::FullMatch(name, name_regex())) {
    findings.error(
        "Name must contain only lowercase letters, numbers, and hyphens. Must not start or end with a hyphen.");
  }
  if (name.find("--") != std::string_view::npos) findings.error("Name must not contain consecutive hyphens ('--')");
  if (has_upper_case(name)) findings.error("Name must not contain uppercase letters");
}

void check_description(std::string_view description, Findings& findings) {
  if (description.empty()) {
    findings.error("Description is required and must not be empty");
    return;
  }
  if (const std::size_t length = char_count(description); length > kMaxDescriptionChars) {
    findings.error("Description must be at most 1024 characters (got " + std::to_string(length) + ")");
  }
  // A substring test, not a word test: "because " counts for "use ".
  const std::string lower = agent_proto::text::lower_case(description);
  // Example: "Handles tables" contains none of the three and is warned. A final "for" with no
  // space after it does not count.
  if (lower.find("when") == std::string::npos && lower.find("use ") == std::string::npos &&
      lower.find("for ") == std::string::npos) {
    findings.warning("Description should explain when to use this skill (e.g., 'Use when working with PDF documents')");
  }
}

void check_compatibility(const std::optional<std::string>& compatibility, Findings& findings) {
  if (!compatibility) return;
  // An absent compatibility passes; a present but empty one is an error.
  if (compatibility->empty()) {
    findings.error("Compatibility, if provided, must not be empty");
  } else if (const std::size_t length = char_count(*compatibility); length > kMaxCompatibilityChars) {
    findings.error("Compatibility must be at most 500 characters (got " + std::to_string(length) + ")");
  }
}

void check_directory(const parser::ParsedSkill& skill, Findings& findings) {
  const auto component = last_component(skill.path);
  // A path with no last component, or one that is not valid UTF-8, is not compared and adds no
  // error.
  if (!component || !agent_proto::text::is_valid_utf8(*component)) return;
  const std::string& name = skill.frontmatter.name;
  // The comparison is exact and case-sensitive: a folder "PDF-tools" for the name "pdf-tools" is
  // an error.
  if (*component != name) {
    findings.error("Directory name '" + *component + "' must match skill name '" + name + "'");
  }
}

void check_body(std::string_view body, Findings& findings) {
  if (body.empty()) {
    findings.warning("SKILL.md body is empty, consider adding instructions");
    return;
  }
  // Tokens are estimated as a quarter of the byte count. 20,004 bytes gives 5001 and warns; 20,000
  // gives 5000 and does not.
  if (const std::size_t tokens = body.size() / 4; tokens > kMaxBodyTokens) {
    findings.warning("SKILL.md body is approximately " + std::to_string(tokens) +
                     " tokens, recommended to keep under 5000. Consider moving detailed content to references/");
  }
  if (const std::size_t lines = line_count(body); lines > kMaxBodyLines) {
    findings.warning("SKILL.md body is " + std::to_string(lines) +
                     " lines, recommended to keep under 500. Move detailed reference material to separate files.");
  }
}

}  // namespace

SkillValidationResult validate_skill(const parser::ParsedSkill& skill) {
  Findings findings;
  check_name(skill.frontmatter.name, findings);
  check_description(skill.frontmatter.description, findings);
  check_compatibility(skill.frontmatter.compatibility, findings);
  check_directory(skill, findings);
  check_body(skill.body, findings);
  return findings.take();
}

}  // namespace agent_skills::validate
