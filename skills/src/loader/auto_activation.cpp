/*
 * Picks the registered skills that fit a working context, and turns free text into keywords for
 * that context. with_keywords splits text at white space, lower-cases each piece, trims the
 * non-alphanumeric ends and keeps words of at least four bytes that are neither stop words nor
 * already present. find_relevant_skills lower-cases the context once, then tests each listed
 * skill's lower-cased name and description three ways: languages and their aliases, keywords, and
 * terms tied to recognized project files. A skill is selected when any of the three matches;
 * matching works on the registry's copies and changes nothing in it.
 */
#include "agent_skills/loader/auto_activation.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "agent_proto/text/case.hpp"
#include "agent_proto/text/utf8.hpp"
#include "agent_proto/text/white_space.hpp"
#include "char_class.hpp"

namespace agent_skills::loader {
namespace {

// Measured in UTF-8 bytes after stripping, so "api" (3 bytes) is dropped while "café" (5 bytes) is
// kept.
constexpr std::size_t kMinKeywordBytes = 4;

// Compared with the lower-cased, stripped word, so "Which," and "WITH" are both dropped.
constexpr std::array<std::string_view, 18> kStopWords = {
    "with", "this", "that", "from", "have", "will", "been", "each", "into",
    "some", "than", "being", "which", "their", "would", "could", "about", "should",
};

// Keyed by the lower-cased language exactly as given; a language missing from the first column is
// still matched directly, just without an alias.
constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kLanguageAliases = {{
    {"rs", "rust"},
    {"py", "python"},
    {"ts", "typescript"},
    {"tsx", "typescript"},
    {"js", "javascript"},
    {"jsx", "javascript"},
    {"go", "go"},
    {"rb", "ruby"},
    {"ex", "elixir"},
    {"exs", "elixir"},
    {"kt", "kotlin"},
    {"kts", "kotlin"},
    {"java", "java"},
    {"swift", "swift"},
}};

// A recognized project file name, lower-cased, and the terms that select a skill when that file is
// present.
struct ProjectFile {
  std::string_view file;
  std::array<std::string_view, 2> terms;  // an empty second term stands for none
};

// Names are compared whole after lower-casing, so "Cargo.toml" matches but "app/Cargo.toml" does
// not.
constexpr std::array<ProjectFile, 10> kProjectFiles = {{
    {"go.mod", {"go", ""}},
    {"gemfile", {"ruby", ""}},
    {"setup.py", {"python", ""}},
    {"pyproject.toml", {"python", ""}},
    {"requirements.txt", {"python", ""}},
    {"cargo.toml", {"rust", ""}},
    {"dockerfile", {"docker", ""}},
    {"docker-compose.yml", {"docker", ""}},
    {"package.json", {"typescript", "javascript"}},
    {"tsconfig.json", {"typescript", "javascript"}},
}};

std::optional<std::string_view> alias_of(std::string_view language) {
  for (const auto& [entry, alias] : kLanguageAliases) {
    if (entry == language) return alias;
  }
  return std::nullopt;
}

// Points into the static table, so the pointer stays valid for the program's lifetime; null for an
// unknown file.
const ProjectFile* project_file(std::string_view name) {
  for (const auto& row : kProjectFiles) {
    if (row.file == name) return &row;
  }
  return nullptr;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The code point that starts at `index` and its length in bytes; a byte that starts no
// well-formed sequence counts as one character that is neither a letter nor white space.
std::pair<char32_t, std::size_t> code_point_at(std::string_view text, std::size_t index) {
  const std::size_t length = agent_proto::text::utf8_sequence_length(text, index);
  // Stepping a single byte over ill-formed input keeps every scanning loop advancing.
  if (length == 0) return {U'\uFFFD', 1};
  return {agent_proto::text::decode_utf8(text, index, length), length};
}

// `word` without the characters at either end that are not letters or digits.
std::string_view strip_to_letters_and_digits(std::string_view word) {
  // A word with no letter or digit leaves begin at its end and yields an empty view.
  std::size_t begin = 0;
  while (begin < word.size()) {
    const auto [c, length] = code_point_at(word, begin);
    if (is_letter_or_digit(c)) break;
    begin += length;
  }
  // end trails the last letter or digit seen, so inner punctuation survives: "(don't)" becomes
  // "don't".
  std::size_t end = begin;
  for (std::size_t i = begin; i < word.size();) {
    const auto [c, length] = code_point_at(word, i);
    i += length;
    if (is_letter_or_digit(c)) end = i;
  }
  return word.substr(begin, end - begin);
}

// The pieces of `text` between runs of white space, empty pieces dropped.
std::vector<std::string_view> split_at_white_space(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto [c, length] = code_point_at(text, i);
    if (agent_proto::text::is_white_space(c)) {
      if (i > start) pieces.push_back(text.substr(start, i - start));
      // Moving start past the white space means consecutive spaces leave i equal to start and add
      // no empty piece.
      start = i + length;
    }
    i += length;
  }
  // Keeps the final piece, which no white space closes.
  if (text.size() > start) pieces.push_back(text.substr(start));
  return pieces;
}

std::vector<std::string> lower_cased(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  out.reserve(texts.size());
  for (const auto& text : texts) out.push_back(agent_proto::text::lower_case(text));
  return out;
}

// The context with every text lower-cased and every project file replaced by its row, computed
// once per call rather than once per skill.
struct LoweredContext {
  std::vector<std::string> languages;
  std::vector<std::string> keywords;
  std::vector<const ProjectFile*> project_files;

  // Project files that match no table row are dropped here, so the matchers only ever see known
  // rows.
  explicit LoweredContext(const AutoActivationContext& context)
      : languages(lower_cased(context.languages)), keywords(lower_cased(context.keywords)) {
    for (const auto& file : lower_cased(context.project_files)) {
      if (const ProjectFile* row = project_file(file)) project_files.push_back(row);
    }
  }
};

// Plain substring tests on lower-cased texts; a language of "ts" is tried as "ts", then as its
// alias "typescript".
bool matches_language(const LoweredContext& context, std::string_view description, std::string_view name) {
  for (const auto& language : context.languages) {
    if (contains(description, language) || contains(name, language)) return true;
    const auto alias = alias_of(language);
    if (alias && (contains(description, *alias) || contains(name, *alias))) return true;
  }
  return false;
}

// Keywords are looked for in the description only, never in the name.
bool matches_keyword(const LoweredContext& context, std::string_view description) {
  return std::any_of(context.keywords.begin(), context.keywords.end(),
                     [description](const std::string& keyword) { return contains(description, keyword); });
}

// The name must equal a term exactly, while the description need only contain it; "package.json"
// thus selects a skill named "javascript", or one whose description mentions "typescript".
bool matches_project_file(const LoweredContext& context, std::string_view description, std::string_view name) {
  for (const ProjectFile* row : context.project_files) {
    for (const auto term : row->terms) {
      if (!term.empty() && (name == term || contains(description, term))) return true;
    }
  }
  return false;
}

}  // namespace

// Rvalue-qualified: it consumes the context and returns it, so calls chain on a temporary; new
// words go after any keywords already present.
AutoActivationContext AutoActivationContext::with_keywords(std::string_view text) && {
  for (const std::string_view piece : split_at_white_space(text)) {
    // Lower-casing before stripping means the stop-word and duplicate checks see the final form,
    // e.g. "Docker," becomes "docker".
    const std::string lower = agent_proto::text::lower_case(piece);
    const std::string_view word = strip_to_letters_and_digits(lower);
    if (word.size() < kMinKeywordBytes) continue;
    if (std::find(kStopWords.begin(), kStopWords.end(), word) != kStopWords.end()) continue;
    if (std::find(keywords.begin(), keywords.end(), word) != keywords.end()) continue;
    // Copies the view into a string, because `lower`, which it points into, dies at the end of
    // this iteration.
    keywords.emplace_back(word);
  }
  return std::move(*this);
}

std::vector<std::string> find_relevant_skills(const registry::SkillRegistry& registry,
                                              const AutoActivationContext& context) {
  const LoweredContext lowered(context);
  std::vector<std::string> selected;
  // Order of the result follows the order list() returns, which is not defined.
  for (const auto& skill : registry.list()) {
    const std::string description = agent_proto::text::lower_case(skill.description);
    const std::string name = agent_proto::text::lower_case(skill.name);
    // Every step may select; a name enters the result once.
    if (matches_language(lowered, description, name) || matches_keyword(lowered, description) ||
        matches_project_file(lowered, description, name)) {
      if (std::find(selected.begin(), selected.end(), skill.name) == selected.end()) selected.push_back(skill.name);
    }
  }
  // Names keep their registered spelling, not the lower-cased form used for matching.
  return selected;
}

}  // namespace agent_skills::loader
