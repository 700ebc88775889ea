/*
 * Validates one skill and prints a report about it. A heading naming the path is written first,
 * then the skill file is parsed and checked. The report is then built in a single string: verdict,
 * errors, warnings, frontmatter fields and counts. It goes out in one write. An invalid skill is a
 * successful result carrying false. Only a parse failure or a failed write is a command error.
 */
#include <iterator>

#include <fmt/format.h>

#include "agent_cli/control_escape.hpp"
#include "agent_cli/skill_commands.hpp"
#include "agent_skills/parser/parser.hpp"
#include "agent_skills/validate/validate.hpp"
#include "write_output.hpp"

namespace agent_cli {

// Counts pieces that end in '\n' or at the end of the text, so a trailing newline adds no empty
// line: "a\nb\n" gives 2, "a\nb" gives 2, "\n\n" gives 2 and "" gives 0.
std::size_t body_line_count(std::string_view body) {
  std::size_t lines = 0;
  std::size_t start = 0;
  while (start < body.size()) {
    const std::size_t end = body.find('\n', start);
    ++lines;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

// The heading goes out before parsing, so it is shown even when the parse then fails.
std::expected<bool, CommandError> cmd_validate_skill(const std::filesystem::path& path, std::FILE* standard_output) {
  auto first = quelmo::write_output(standard_output,
                                    fmt::format("Validating skill at: {}\n", escape_controls(path.string())));
  if (!first) return std::unexpected(std::move(first).error());
  auto parsed = agent_skills::parser::parse_skill_file(path);
  // A parse failure ends the command before any report, so no verdict is printed for a skill that
  // could not be read.
  if (!parsed) return std::unexpected(CommandError(parsed.error().text()));
  const auto& skill = *parsed;
  const auto result = agent_skills::validate::validate_skill(skill);

  // Texts from the skill's files are shown with their control characters escaped.
  std::string report;
  auto out = std::back_inserter(report);
  const std::string name = escape_controls(skill.frontmatter.name);
  if (result.valid) {
    fmt::format_to(out, "Skill '{}' is valid\n", name);
  } else {
    fmt::format_to(out, "Skill '{}' has errors:\n", name);
    for (const std::string& error : result.errors) fmt::format_to(out, "  ERROR: {}\n", escape_controls(error));
  }
  for (const std::string& warning : result.warnings) fmt::format_to(out, "  WARNING: {}\n", escape_controls(warning));
  fmt::format_to(out, "\nName:        {}\nDescription: {}\n", name, escape_controls(skill.frontmatter.description));
  if (skill.frontmatter.compatibility) {
    fmt::format_to(out, "Compatibility: {}\n", escape_controls(*skill.frontmatter.compatibility));
  }
  if (skill.frontmatter.license) fmt::format_to(out, "License: {}\n", escape_controls(*skill.frontmatter.license));
  fmt::format_to(out, "Body:      {} lines\n", body_line_count(skill.body));
  fmt::format_to(out, "Scripts:   {}\nReferences: {}\nAssets:    {}\n", skill.scripts.size(), skill.references.size(),
                 skill.assets.size());
  // The report reaches the output only after every line is formatted, in a single write call.
  auto written = quelmo::write_output(standard_output, report);
  if (!written) return std::unexpected(std::move(written).error());
  // Errors found by the validator are not a command error; the caller gets false and the report
  // already lists them.
  return result.valid;
}

}  // namespace agent_cli
