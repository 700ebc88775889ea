#pragma once

// Auto-activation: picks the registered skills that a request points to. A request is described
// by an `AutoActivationContext` (keywords, programming languages, project files); each skill is
// tested yes or no against it by plain substring tests on lower-cased texts. There are no scores,
// no thresholds and no limit on the number of names; activating the names is the caller's step.

#include <string>
#include <string_view>
#include <vector>

#include "agent_skills/registry/skill_registry.hpp"

namespace agent_skills::loader {

struct AutoActivationContext {
  // Programming-language names or file-name extensions ("python", "py").
  std::vector<std::string> languages;
  // Words describing the request.
  std::vector<std::string> keywords;
  // Names of files found in the user's project ("package.json").
  std::vector<std::string> project_files;

  // The context with the keywords of `text` appended: the text is split at Unicode white space,
  // each piece lower-cased (full Unicode lower-casing) and stripped at both ends of every
  // character that is not a letter or a digit; pieces shorter than 4 bytes, stop words ("with",
  // "this", "that", "from", "have", "will", "been", "each", "into", "some", "than", "being",
  // "which", "their", "would", "could", "about", "should") and words already held are dropped.
  // Keywords held before stay first. Cannot fail; pure.
  [[nodiscard]] AutoActivationContext with_keywords(std::string_view text) &&;

  friend bool operator==(const AutoActivationContext&, const AutoActivationContext&) = default;
};

// The names, as registered, of the skills `context` points to, in the order of the registry's
// `list`, each once. With D the lower-cased description and N the lower-cased name of a skill, it
// is selected when: a lower-cased language is contained in D or N, or its alias is ("rs" rust,
// "py" python, "ts"/"tsx" typescript, "js"/"jsx" javascript, "go" go, "rb" ruby, "ex"/"exs"
// elixir, "kt"/"kts" kotlin, "java" java, "swift" swift); a lower-cased keyword is contained in D
// (the name is not searched); a lower-cased project file names terms ("go.mod" go, "gemfile"
// ruby, "setup.py"/"pyproject.toml"/"requirements.txt" python, "cargo.toml" rust,
// "dockerfile"/"docker-compose.yml" docker, "package.json"/"tsconfig.json" typescript and
// javascript) one of which equals N or is contained in D. An empty keyword selects every skill.
// Never fails; holds the registry's lock only while `list` copies the summaries; thread-safe.
[[nodiscard]] std::vector<std::string> find_relevant_skills(const registry::SkillRegistry& registry,
                                                            const AutoActivationContext& context);

}  // namespace agent_skills::loader
