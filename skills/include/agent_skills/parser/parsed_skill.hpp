#pragma once

// One skill directory as read from disk: the decoded front matter of its "SKILL.md"
// (`SkillFrontmatter`), the Markdown body after it, the directory as the caller named it, and the
// files of its "scripts", "references" and "assets" folders (`ParsedSkill`). These records hold
// what was read and check nothing about it; the rules a skill must meet are the validator's.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agent_proto/encoding/yaml_record.hpp"
#include "agent_proto/types/sandbox.hpp"

namespace agent_skills::parser {

// The front matter, read from a YAML mapping. Keys are matched exactly; unknown keys are
// ignored whatever their value; a known key given twice is refused ("duplicate field `{key}`");
// "name" and then "description" are required ("missing field `{key}`"). Texts, and both keys and
// values of "metadata", take any scalar as written (123 gives "123"); a sequence or a mapping in
// their place is refused. A null leaves the optional texts and "capabilities" absent.
struct SkillFrontmatter {
  std::string name;
  std::string description;
  std::optional<std::string> license;
  std::optional<std::string> compatibility;
  // Free-form labels; no order is kept. `metadata:` with nothing after it is an empty map.
  std::map<std::string, std::string> metadata;
  // The YAML key "allowed-tools": one text, kept unchanged (not a list).
  std::optional<std::string> allowed_tools;
  // The sandbox needs the skill declares; absent when the key is absent or null.
  std::optional<agent_proto::Sandbox> capabilities;
  // A YAML boolean (true, True, TRUE, false, False, FALSE); false when absent.
  bool requires_approval = false;

  friend bool operator==(const SkillFrontmatter&, const SkillFrontmatter&) = default;
};

struct ParsedSkill {
  SkillFrontmatter frontmatter;
  // Everything after the closing delimiter line, trimmed of white space; may be empty.
  std::string body;
  // The skill directory exactly as the caller gave it (neither made absolute nor resolved).
  std::filesystem::path path;
  // The regular files directly inside "scripts", "references" and "assets", each formed as the
  // folder's path joined with the file's name, in the order the directory listing gave them.
  std::vector<std::filesystem::path> scripts;
  std::vector<std::filesystem::path> references;
  std::vector<std::filesystem::path> assets;

  friend bool operator==(const ParsedSkill&, const ParsedSkill&) = default;
};

}  // namespace agent_skills::parser

// Errors of the front-matter reader name the record "struct SkillFrontmatter".
template <>
struct agent_proto::encoding::YamlCodec<agent_skills::parser::SkillFrontmatter>
    : agent_proto::encoding::YamlRecordCodec<agent_skills::parser::SkillFrontmatter> {};
extern template struct agent_proto::encoding::YamlRecordCodec<agent_skills::parser::SkillFrontmatter>;
