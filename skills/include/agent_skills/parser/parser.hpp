#pragma once

// The skill parser: turns a skill directory ("SKILL.md" with a YAML front matter between "---"
// lines and a Markdown body, plus the optional "scripts", "references" and "assets" folders)
// into a `ParsedSkill`, or says why it cannot. It only reads: it keeps no state, writes nothing
// and checks only the file layout and the types of the front-matter keys; whether the content
// makes a good skill is the validator's question. Every file it takes lies inside the skill
// directory (contained_path.hpp).

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "agent_skills/parser/parsed_skill.hpp"
#include "agent_skills/parser/skill_parse_error.hpp"

namespace agent_skills::parser {

// The two parts of the text of a "SKILL.md".
struct FrontmatterAndBody {
  SkillFrontmatter frontmatter;
  std::string body;

  friend bool operator==(const FrontmatterAndBody&, const FrontmatterAndBody&) = default;
};

// Reads the skill directory `dir`: its "SKILL.md" and its three resource folders. `path` of the
// result is `dir` unchanged. Errors:
// - MissingSkillMd with `dir` when "SKILL.md" does not exist (or `dir` itself does not);
// - ReadError with the file's path when "SKILL.md" cannot be read as UTF-8 text (a directory
//   named "SKILL.md" included) or resolves outside `dir` ("path leads outside the skill
//   directory");
// - the errors of `parse_frontmatter_and_body`, unchanged.
// A missing or unreadable resource folder is not an error: its list is empty. Blocks on file
// reads; thread-safe.
[[nodiscard]] std::expected<ParsedSkill, SkillParseError> parse_skill_file(const std::filesystem::path& dir);

// Splits the whole text of a "SKILL.md" and decodes its front matter. The text is trimmed of
// white space; it must then start with "---", and the front matter runs from there to the first
// line feed followed by "---" (which closes it, whatever follows on that line). The body is what
// follows those three hyphens, trimmed; line endings of either kind parse alike. Errors:
// - InvalidFormat "SKILL.md must start with YAML frontmatter delimited by '---'" (a byte-order
//   mark counts as content, not white space);
// - InvalidFormat "SKILL.md frontmatter is missing closing '---' delimiter";
// - InvalidFrontmatter "Failed to parse YAML frontmatter: " followed by the YAML reader's text
//   with its line and column ("missing field `name` at line 1 column 1", "duplicate field
//   `name` at line 3 column 1", a syntax or type error).
// Pure; `content` is only read during the call.
[[nodiscard]] std::expected<FrontmatterAndBody, SkillParseError> parse_frontmatter_and_body(std::string_view content);

// The regular files directly inside the resource folder `dir` (symbolic links followed;
// sub-folders neither listed nor entered), each as `dir` joined with its name, in the order of
// the directory listing. Only files that resolve inside the skill directory `root` are kept; a
// folder or file that leads outside is left out and logged at warning level ("Skipping path
// outside the skill directory" with `path`). A missing folder, a path that is not a folder, a
// folder that cannot be listed and entries that cannot be read give nothing; never fails.
// Blocks on file-system queries; thread-safe.
std::vector<std::filesystem::path> scan_directory(const std::filesystem::path& dir, const std::filesystem::path& root);

}  // namespace agent_skills::parser
