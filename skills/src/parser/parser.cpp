/*
 * Splits a SKILL.md text into YAML front matter and a body, and turns a skill folder into a
 * ParsedSkill with its files listed. parse_skill_file checks for the marker file and reads it
 * through read_text_inside. It hands the text to parse_frontmatter_and_body, then lists the
 * scripts, references and assets folders with scan_directory. Front-matter faults are reported
 * with line and column counted from the start of the whole file. Paths that resolve outside the
 * skill folder are skipped and logged, not returned as errors.
 */
#include "agent_skills/parser/parser.hpp"

#include <system_error>
#include <utility>

#include "agent_log/dispatch.hpp"
#include "agent_proto/text/white_space.hpp"
#include "agent_proto/yaml/document.hpp"
#include "agent_skills/parser/contained_path.hpp"

namespace agent_skills::parser {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSkillFile = "SKILL.md";
constexpr std::string_view kParserLogTarget = "agent_skills::parser";
constexpr std::string_view kDelimiter = "---";
constexpr std::string_view kClosing = "\n---";
constexpr std::string_view kNoOpening = "SKILL.md must start with YAML frontmatter delimited by '---'";
constexpr std::string_view kNoClosing = "SKILL.md frontmatter is missing closing '---' delimiter";
constexpr std::string_view kYamlFailed = "Failed to parse YAML frontmatter: ";

// The YAML reader counts lines and columns from the start of the front matter; the fault is
// reported at its place in the file, `offset` being where the front matter starts in `content`.
// Line breaks are counted as YAML counts them: "\n", "\r\n" and a lone "\r".
SkillParseError frontmatter_error(const agent_proto::json::ReadError& error, std::string_view content,
                                  std::size_t offset) {
  // placed stays a plain copy of error when the reader gave no position, so the message then
  // carries no place.
  agent_proto::json::ReadError placed = error;
  if (const auto& position = error.position()) {
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < offset; ++i) {
      const bool lone_return = content[i] == '\r' && (i + 1 >= content.size() || content[i + 1] != '\n');
      if (content[i] == '\n' || lone_return) {
        ++line;
        line_start = i + 1;
      }
    }
    agent_proto::json::Position in_file = *position;
    // Only the first front-matter line can begin mid-line, as in "--- name: x". There the
    // characters before it (offset - line_start, 4 in that case) are added to the column; later
    // lines already start at column 1.
    if (in_file.line == 1) in_file.column += offset - line_start;
    in_file.line += line - 1;
    placed = agent_proto::json::ReadError::at(error.message(), in_file);
  }
  return SkillParseError::invalid_frontmatter(std::string(kYamlFailed) + placed.text());
}

void warn_outside(const fs::path& path) {
  agent_log::warn(kParserLogTarget, "Skipping path outside the skill directory", {{"path", path.string()}});
}

}  // namespace

std::expected<FrontmatterAndBody, SkillParseError> parse_frontmatter_and_body(std::string_view content) {
  const std::string_view text = agent_proto::text::trim_white_space(content);
  // White space before the opening dashes is accepted because the whole text is trimmed first.
  if (!text.starts_with(kDelimiter)) return std::unexpected(SkillParseError::invalid_format(std::string(kNoOpening)));
  const std::string_view rest = text.substr(kDelimiter.size());
  // The first line break followed by three dashes closes the front matter. A "\r\n---" ending
  // matches too, and the trim below drops the "\r". Any text after those dashes on the same line
  // begins the body.
  const std::size_t closing = rest.find(kClosing);
  if (closing == std::string_view::npos) {
    return std::unexpected(SkillParseError::invalid_format(std::string(kNoClosing)));
  }
  const std::string_view front = agent_proto::text::trim_white_space(rest.substr(0, closing));
  const std::string_view body = agent_proto::text::trim_white_space(rest.substr(closing + kClosing.size()));

  // The offset is front's distance from the start of content, which relies on front pointing into
  // content's own characters.
  const auto offset = static_cast<std::size_t>(front.data() - content.data());
  auto document = agent_proto::yaml::parse(front);
  // A YAML syntax fault and a failure to map the document onto SkillFrontmatter are both reported
  // as invalid front matter at their place in the file.
  if (!document) return std::unexpected(frontmatter_error(document.error(), content, offset));
  auto frontmatter = agent_proto::encoding::from_yaml<SkillFrontmatter>(*document);
  if (!frontmatter) return std::unexpected(frontmatter_error(frontmatter.error(), content, offset));
  // The body is returned trimmed and may be empty.
  return FrontmatterAndBody{std::move(*frontmatter), std::string(body)};
}

std::expected<ParsedSkill, SkillParseError> parse_skill_file(const fs::path& dir) {
  const fs::path file = dir / kSkillFile;
  std::error_code ec;
  // Only existence is asked here: a folder named "SKILL.md" passes and fails as unreadable.
  const fs::file_status status = fs::status(file, ec);
  // A failed status query is reported the same way as an absent file, as MissingSkillMd naming the
  // folder.
  if (ec || !fs::exists(status)) return std::unexpected(SkillParseError::missing_skill_md(dir.string()));

  // The skill folder is passed as the bound the file must stay within.
  auto content = read_text_inside(dir, file);
  if (!content) return std::unexpected(SkillParseError::read_error(file.string(), std::move(content).error()));
  auto parts = parse_frontmatter_and_body(*content);
  if (!parts) return std::unexpected(std::move(parts).error());

  ParsedSkill skill;
  skill.frontmatter = std::move(parts->frontmatter);
  skill.body = std::move(parts->body);
  skill.path = dir;
  // Each folder is listed on its own; an absent one gives an empty list, not an error.
  skill.scripts = scan_directory(dir / "scripts", dir);
  skill.references = scan_directory(dir / "references", dir);
  skill.assets = scan_directory(dir / "assets", dir);
  return skill;
}

// Lists the regular files directly inside dir, without descending into subfolders, and keeps only
// those that resolve_inside places under root. A folder that cannot be opened gives an empty list.
// The order is that of the directory iteration, unsorted.
std::vector<fs::path> scan_directory(const fs::path& dir, const fs::path& root) {
  std::vector<fs::path> files;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return files;
  // A folder that is a link out of the skill lists nothing, and is reported once.
  if (auto folder = resolve_inside(root, dir); !folder) {
    if (folder.error() == kOutsideSkillDirectory) warn_outside(dir);
    return files;
  }
  fs::directory_iterator it(dir, ec);
  if (ec) return files;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // The path is rebuilt from dir and the entry's file name, so every result has the same form as
    // dir.
    fs::path full = dir / it->path().filename();
    std::error_code kind_ec;
    // is_regular_file follows links, so a link to a regular file is listed. Folders, other kinds
    // and entries whose kind cannot be read are skipped.
    if (!fs::is_regular_file(full, kind_ec)) continue;
    auto inside = resolve_inside(root, full);
    if (!inside) {
      // Only the outside-the-skill error is logged; any other resolve failure skips the file
      // silently.
      if (inside.error() == kOutsideSkillDirectory) warn_outside(full);
      continue;
    }
    files.push_back(std::move(full));
  }
  return files;
}

}  // namespace agent_skills::parser
