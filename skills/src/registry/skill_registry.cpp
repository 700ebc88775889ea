/*
 * Keeps registered skills by name, plus the list of activated names, each guarded by its own
 * shared mutex. scan_directory parses and validates each skill folder and passes those that pass
 * to register_skill. activate returns a skill's body, reading SKILL.md again outside the locks
 * when registration did not keep one. Every registration stamps its entry with a fresh generation,
 * so a body read for an entry replaced meanwhile is discarded. Methods that need both locks take
 * the activated lock before the skills lock.
 */
#include "agent_skills/registry/skill_registry.hpp"

#include <algorithm>
#include <mutex>
#include <system_error>
#include <utility>

#include "agent_log/dispatch.hpp"
#include "agent_proto/json/read_error.hpp"
#include "agent_proto/text/case.hpp"
#include "agent_skills/parser/contained_path.hpp"
#include "agent_skills/parser/parser.hpp"
#include "agent_skills/validate/validate.hpp"

namespace agent_skills::registry {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kRegistryLogTarget = "agent_skills::registry";

// How many times `activate` reads a body for an entry that is replaced while it reads.
constexpr int kMaxBodyLoads = 3;

// A linear search; the activated list never holds more than max_activated_ names, since names are
// only added below that cap.
bool contains(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The activated flag comes from the caller; the entry holds no such state.
SkillMetadata metadata_of(const SkillEntry& entry, bool activated) {
  return SkillMetadata{entry.frontmatter.name, entry.frontmatter.description, entry.frontmatter.compatibility,
                       entry.source, activated};
}

}  // namespace

// The result of one try_activate round taken under both locks. It holds either a decided outcome,
// or the folder and generation of a body that must be read before the next round.
struct SkillRegistry::ActivationStep {
  // The outcome, when this round decided it.
  std::optional<std::expected<std::string, SkillRegistryError>> outcome;
  // Whether this round appended the name to the activated list.
  bool appended = false;
  // Otherwise: the body must be read from this directory for the entry of this generation.
  fs::path path;
  std::uint64_t generation = 0;
};

// Renders names as a bracketed, comma-separated list, each quoted by quote_debug; an empty list
// gives "[]".
std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.append(", ");
    out.append(agent_proto::json::quote_debug(items[i]));
  }
  out.push_back(']');
  return out;
}

// max_activated caps how many distinct names can be active at once; with 0, activating any name
// fails with max_activated.
SkillRegistry::SkillRegistry(std::size_t max_activated) : max_activated_(max_activated) {}

std::expected<std::size_t, SkillScanError> SkillRegistry::scan_directory(const fs::path& dir,
                                                                         const SkillSource& source) {
  std::error_code ec;
  // A missing path or one that is not a folder counts as zero skills; only a folder that cannot be
  // listed is reported as an error.
  if (!fs::is_directory(dir, ec)) return 0;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(SkillScanError{dir.string(), ec.message()});
  std::size_t count = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path path = dir / it->path().filename();
    std::error_code entry_ec;
    if (!fs::is_directory(path, entry_ec)) continue;
    // Something named "SKILL.md", of any kind, makes the folder a skill; the parser judges it.
    const fs::file_status marker = fs::symlink_status(path / "SKILL.md", entry_ec);
    // symlink_status does not follow links, so a dangling link named SKILL.md still marks the
    // folder. The parser then reports it as missing, and the folder is logged and skipped.
    if (entry_ec || !fs::exists(marker)) continue;
    // A faulty skill is logged and skipped so one bad folder does not stop the scan.
    auto parsed = parser::parse_skill_file(path);
    if (!parsed) {
      agent_log::warn(kRegistryLogTarget, "Failed to parse skill, skipping",
                      {{"path", path.string()}, {"error", parsed.error().text()}});
      continue;
    }
    const validate::SkillValidationResult result = validate::validate_skill(*parsed);
    if (!result.valid) {
      agent_log::warn(kRegistryLogTarget, "Skill validation failed, skipping",
                      {{"skill", parsed->frontmatter.name}, {"errors", quoted_list(result.errors)}});
      continue;
    }
    for (const auto& warning : result.warnings) {
      agent_log::warn(kRegistryLogTarget, "", {{"skill", parsed->frontmatter.name}, {"warning", warning}});
    }
    // count includes only entries register_skill accepted: a refused extension skill is not
    // counted, a replacing one is.
    if (register_skill(std::move(*parsed), source)) ++count;
  }
  agent_log::info(kRegistryLogTarget, "Scanned skill directory", {{"directory", dir.string()}, {"skills_loaded", count}});
  return count;
}

// Builds an entry from the parsed skill and stores it under its front-matter name. It replaces any
// entry of that name, except when an extension skill would replace an operator skill. Returns
// false only for that refusal.
bool SkillRegistry::register_skill(parser::ParsedSkill parsed, SkillSource source) {
  std::string name = parsed.frontmatter.name;
  Slot slot;
  slot.entry.frontmatter = std::move(parsed.frontmatter);
  slot.entry.path = std::move(parsed.path);
  slot.entry.scripts = std::move(parsed.scripts);
  slot.entry.references = std::move(parsed.references);
  // An empty body is not stored: body_loaded stays false and activate reads SKILL.md on first use.
  // Example: a skill registered with body "" is read again at activation, and if the file's body
  // is still empty, "" is then cached and returned.
  slot.entry.body_loaded = !parsed.body.empty();
  if (slot.entry.body_loaded) slot.entry.body = std::move(parsed.body);
  slot.entry.source = source;

  std::optional<SkillSource> kept;
  {
    std::unique_lock lock(skills_mutex_);
    auto found = skills_.find(name);
    // An extension never takes a name from the operator's own skills.
    if (found != skills_.end() && source.is_package() && !found->second.entry.source.is_package()) {
      kept = found->second.entry.source;
    } else {
      // Each stored entry gets a generation not used before, even when it replaces one of the same
      // name. This invalidates body reads begun for the old entry.
      slot.generation = next_generation_++;
      skills_.insert_or_assign(name, std::move(slot));
    }
  }
  // The refusal is logged after the lock is released.
  if (kept) {
    agent_log::warn(kRegistryLogTarget, "Refused extension skill: an operator skill has this name",
                    {{"skill", name}, {"source", source.to_text()}, {"registered_source", kept->to_text()}});
    return false;
  }
  agent_log::info(kRegistryLogTarget, "Registered skill", {{"skill", name}});
  return true;
}

// Removes every entry of this source, drops those names from the activated list too, and returns
// how many entries went.
std::size_t SkillRegistry::unregister_by_source(const SkillSource& source) {
  std::vector<std::string> removed;
  {
    // Both locks are held together so no activation can add a name between removal and list
    // update. The order matches try_activate and search, so none of them waits on another
    // crosswise.
    std::unique_lock activated_lock(activated_mutex_);
    std::unique_lock skills_lock(skills_mutex_);
    for (auto it = skills_.begin(); it != skills_.end();) {
      if (it->second.entry.source == source) {
        removed.push_back(it->first);
        it = skills_.erase(it);
      } else {
        ++it;
      }
    }
    // A skill that leaves the registry leaves the activated list with it.
    std::erase_if(activated_, [&removed](const std::string& name) { return contains(removed, name); });
  }
  if (!removed.empty()) {
    agent_log::info(kRegistryLogTarget, "Unregistered skills by source",
                    {{"dropped", removed.size()}, {"source", source.to_text()}});
  }
  return removed.size();
}

std::vector<fs::path> SkillRegistry::get_scripts(std::string_view name) const {
  std::shared_lock lock(skills_mutex_);
  auto found = skills_.find(std::string(name));
  if (found == skills_.end()) return {};
  // An unknown name gives an empty list, the same as a skill with no scripts; the list is copied
  // while the lock is held.
  return found->second.entry.scripts;
}

std::optional<agent_proto::Sandbox> SkillRegistry::get_capabilities(std::string_view name) const {
  std::shared_lock lock(skills_mutex_);
  auto found = skills_.find(std::string(name));
  if (found == skills_.end()) return std::nullopt;
  return found->second.entry.frontmatter.capabilities;
}

std::vector<SkillMetadata> SkillRegistry::list() const {
  std::shared_lock lock(skills_mutex_);
  std::vector<SkillMetadata> out;
  out.reserve(skills_.size());
  // Every item reports activated as false; only search consults the activated list.
  for (const auto& [name, slot] : skills_) out.push_back(metadata_of(slot.entry, false));
  return out;
}

std::optional<SkillMetadata> SkillRegistry::get_metadata(std::string_view name) const {
  std::shared_lock lock(skills_mutex_);
  auto found = skills_.find(std::string(name));
  if (found == skills_.end()) return std::nullopt;
  return metadata_of(found->second.entry, false);
}

// One activation round under both locks. It checks the cap and finds the entry. It then uses the
// stored body, or takes loaded_body if that was read for the entry's current generation; otherwise
// it returns the folder and generation to read. The name joins the activated list only when a body
// is returned.
SkillRegistry::ActivationStep SkillRegistry::try_activate(const std::string& name,
                                                          const std::optional<std::uint64_t>& loaded_for,
                                                          std::optional<std::string> loaded_body) {
  ActivationStep step;
  std::unique_lock activated_lock(activated_mutex_);
  const bool active = contains(activated_, name);
  // The cap is tested before the lookup, so with a full list an unknown name gets max_activated
  // rather than not_found. A name already active passes even when the list is full.
  if (!active && activated_.size() >= max_activated_) {
    step.outcome = std::unexpected(SkillRegistryError::max_activated(max_activated_));
    return step;
  }
  std::unique_lock skills_lock(skills_mutex_);
  auto found = skills_.find(name);
  if (found == skills_.end()) {
    step.outcome = std::unexpected(SkillRegistryError::not_found(name));
    return step;
  }
  Slot& slot = found->second;
  if (!slot.entry.body_loaded) {
    // A body read for an entry that has since been replaced belongs to the old entry.
    if (!loaded_for || *loaded_for != slot.generation || !loaded_body) {
      step.path = slot.entry.path;
      step.generation = slot.generation;
      return step;
    }
    slot.entry.body = std::move(*loaded_body);
    slot.entry.body_loaded = true;
  }
  // A loaded body, even an empty one, is cached in the entry, so later rounds for this generation
  // read nothing.
  step.outcome = slot.entry.body.value_or(std::string());
  // An already active name is not added again; activating it twice only returns the body.
  if (!active) {
    activated_.push_back(name);
    step.appended = true;
  }
  return step;
}

// Repeats try_activate until it decides, reading and parsing SKILL.md between rounds with no lock
// held. It gives up after kMaxBodyLoads reads, and returns read and parse failures as load errors
// for the name.
std::expected<std::string, SkillRegistryError> SkillRegistry::activate(std::string_view name) {
  const std::string key(name);
  std::optional<std::uint64_t> loaded_for;
  std::optional<std::string> loaded_body;
  for (int loads = 0;; ++loads) {
    ActivationStep step = try_activate(key, loaded_for, std::move(loaded_body));
    if (step.outcome) {
      if (step.appended) agent_log::info(kRegistryLogTarget, "Skill activated", {{"skill", key}});
      return std::move(*step.outcome);
    }
    if (loads == kMaxBodyLoads) {
      return std::unexpected(SkillRegistryError::load_error(key, "the skill changed while its body was loading"));
    }
    // The file is read and parsed with no lock held.
    auto content = parser::read_text_inside(step.path, step.path / "SKILL.md");
    if (!content) return std::unexpected(SkillRegistryError::load_error(key, std::move(content).error()));
    // The whole file is parsed again, but only its body is kept; the entry's front matter is not
    // updated from it.
    auto parts = parser::parse_frontmatter_and_body(*content);
    if (!parts) return std::unexpected(SkillRegistryError::load_error(key, parts.error().text()));
    // The body is tied to the generation it was read for. If the entry was replaced since, the
    // next round ignores it and asks for a new read.
    loaded_for = step.generation;
    loaded_body = std::move(parts->body);
  }
}

// Removes every occurrence of the name if present; the log line is written either way.
void SkillRegistry::deactivate(std::string_view name) {
  {
    std::unique_lock lock(activated_mutex_);
    std::erase(activated_, name);
  }
  agent_log::info(kRegistryLogTarget, "Skill deactivated", {{"skill", name}});
}

// Matches the lower-cased query as a substring of the lower-cased name or description, and marks
// each match with whether it is active.
std::vector<SkillMetadata> SkillRegistry::search(std::string_view query) const {
  const std::string needle = agent_proto::text::lower_case(query);
  // Activated lock first, then skills lock, the same order the writers use.
  std::shared_lock activated_lock(activated_mutex_);
  std::shared_lock skills_lock(skills_mutex_);
  std::vector<SkillMetadata> out;
  for (const auto& [name, slot] : skills_) {
    const auto& front = slot.entry.frontmatter;
    if (agent_proto::text::lower_case(front.name).find(needle) == std::string::npos &&
        agent_proto::text::lower_case(front.description).find(needle) == std::string::npos) {
      continue;
    }
    out.push_back(metadata_of(slot.entry, contains(activated_, name)));
  }
  return out;
}

std::optional<SkillDetails> SkillRegistry::get_details(std::string_view name) const {
  std::shared_lock lock(skills_mutex_);
  auto found = skills_.find(std::string(name));
  if (found == skills_.end()) return std::nullopt;
  const SkillEntry& entry = found->second.entry;
  const auto& front = entry.frontmatter;
  return SkillDetails{front.name,          front.description, front.license,           front.compatibility,
                      front.allowed_tools, front.metadata,    front.requires_approval, entry.path.string()};
}

std::size_t SkillRegistry::skill_count() const {
  std::shared_lock lock(skills_mutex_);
  return skills_.size();
}

}  // namespace agent_skills::registry
