#pragma once

// The skill registry: the runtime's catalogue of skills, one entry per name, each with its front
// matter, directory, resource lists, body (possibly not loaded yet) and source, and the list of
// activated skill names, bounded by a maximum fixed at creation. It is built when the runtime
// starts and shared as a `std::shared_ptr` by everything that reads or changes it.
//
// Thread safety: every operation may be called from any thread or task at once. The entries and
// the activated list sit behind two reader-writer locks, always taken in the order activated
// list, then entries. A lock is held only while memory is read or changed: directories are
// listed and skills read, parsed and validated with no lock held, and the result is checked
// again under the lock before it is inserted. So no operation waits on another's file reads, and
// since every operation returns before its caller can await, no lock is held across an await.
// Operations that read files (`scan_directory`, `activate` of a body not yet loaded) block the
// calling thread for those reads.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agent_proto/types/sandbox.hpp"
#include "agent_skills/parser/parsed_skill.hpp"
#include "agent_skills/registry/skill_metadata.hpp"
#include "agent_skills/registry/skill_registry_error.hpp"
#include "agent_skills/registry/skill_source.hpp"

namespace agent_skills::registry {

// ["first", "second"]: the bracketed list of `items`, each quoted as `agent_proto::json::quote_debug`
// quotes (inner double quotes and backslashes escaped by a backslash), separated by a comma and a
// blank. The form in which validation errors are logged and reported. Cannot fail; pure.
[[nodiscard]] std::string quoted_list(const std::vector<std::string>& items);

// One registered skill.
struct SkillEntry {
  parser::SkillFrontmatter frontmatter;
  std::filesystem::path path;
  std::vector<std::filesystem::path> scripts;
  std::vector<std::filesystem::path> references;
  // The body; absent while it is not loaded (a skill registered with an empty body).
  std::optional<std::string> body;
  SkillSource source = SkillSource::user();
  // Whether `body` holds the body. It turns true at most once, on activation, and never back.
  bool body_loaded = false;

  friend bool operator==(const SkillEntry&, const SkillEntry&) = default;
};

class SkillRegistry {
 public:
  // An empty registry that lets at most `max_activated` names into the activated list.
  explicit SkillRegistry(std::size_t max_activated);

  SkillRegistry(const SkillRegistry&) = delete;
  SkillRegistry& operator=(const SkillRegistry&) = delete;

  std::size_t max_activated() const { return max_activated_; }

  // Registers every valid skill directory directly inside `dir` under `source` and returns how
  // many it registered (a registration that replaced an entry of the same name counts). An entry
  // counts when it is a directory (links followed) holding something named "SKILL.md". A skill
  // that does not parse is logged at warning level ("Failed to parse skill, skipping" with `path`
  // and `error`) and skipped; one that does not validate likewise ("Skill validation failed,
  // skipping" with `skill` and `errors`, a bracketed list of quoted texts); each warning of a
  // valid skill is logged at warning level as `skill` and `warning` without a message; an
  // extension's skill refused by `register_skill` does not count. Ends with the info record
  // "Scanned skill directory" with `directory` and `skills_loaded`.
  // A `dir` that does not exist or is not a directory gives 0 without a log record. Error: a
  // directory that exists but cannot be listed gives `SkillScanError` with the operating system's
  // text. Blocks on file reads, with no lock held; thread-safe.
  [[nodiscard]] std::expected<std::size_t, SkillScanError> scan_directory(const std::filesystem::path& dir,
                                                                          const SkillSource& source);

  // Registers `parsed` (taken over) under its front matter's name with `source`; the assets list
  // is not kept, and an empty body is kept as not loaded. An entry of the same name is replaced,
  // whatever its source, with one exception: an extension's skill (`Package`) never replaces a
  // skill of another source; that registration is refused, logged at warning level ("Refused
  // extension skill: an operator skill has this name" with `skill`, `source` and
  // `registered_source`), and false is returned. A registration logs "Registered skill" with
  // `skill` at info level and returns true. The activated list is not touched. Thread-safe.
  bool register_skill(parser::ParsedSkill parsed, SkillSource source);

  // Removes every entry whose source equals `source`, and those entries' names from the
  // activated list, and returns how many entries it removed; when that is not 0 it logs
  // "Unregistered skills by source" with `dropped` and `source` at info level. Thread-safe.
  std::size_t unregister_by_source(const SkillSource& source);

  // A copy of the scripts of the skill `name`; empty when no skill has that name. Thread-safe.
  std::vector<std::filesystem::path> get_scripts(std::string_view name) const;

  // The sandbox needs the skill `name` declares; absent when no skill has that name or it
  // declares none. Thread-safe.
  std::optional<agent_proto::Sandbox> get_capabilities(std::string_view name) const;

  // The summary of every entry, in no defined order, each with `activated` false. Thread-safe.
  std::vector<SkillMetadata> list() const;

  // The summary of the skill `name` with `activated` false, or absent. Thread-safe.
  std::optional<SkillMetadata> get_metadata(std::string_view name) const;

  // Activates the skill `name` and returns its body (the empty text for an empty body). A body
  // not loaded yet is read from the skill's "SKILL.md" with no lock held, kept in the entry and
  // marked loaded; later activations do not read it again. A name not yet in the activated list
  // is appended and "Skill activated" with `skill` logged at info level; activating an active
  // skill changes nothing, even when the list is full. Errors, checked in this order, each
  // leaving the registry as it was:
  // - MaxActivated with the maximum when the list holds `max_activated` names or more and `name`
  //   is not among them (so every activation fails when the maximum is 0);
  // - NotFound with the name when no skill has that name;
  // - LoadError with the name and the operating system's text when "SKILL.md" cannot be read,
  //   or the parse error's text when it no longer parses.
  // When the entry is replaced or removed while its body is being read, the checks run again on
  // what is registered then; after three such rounds in a row, LoadError "the skill changed
  // while its body was loading". Blocks on one file read at most per round; thread-safe.
  [[nodiscard]] std::expected<std::string, SkillRegistryError> activate(std::string_view name);

  // Removes every occurrence of `name` from the activated list and logs "Skill deactivated" with
  // `skill` at info level, whether or not the name was there. Thread-safe.
  void deactivate(std::string_view name);

  // The summaries of the entries whose lower-cased name, or else lower-cased description,
  // contains the lower-cased `query` (full Unicode lower-casing; an empty query keeps every
  // entry), each with `activated` true exactly when its name is in the activated list. In no
  // defined order. Thread-safe.
  std::vector<SkillMetadata> search(std::string_view query) const;

  // The details of the skill `name`, or absent. Thread-safe.
  std::optional<SkillDetails> get_details(std::string_view name) const;

  // The number of entries. Thread-safe.
  std::size_t skill_count() const;

 private:
  struct Slot {
    SkillEntry entry;
    // Set anew on every registration, so an activation can tell that the entry it read for was
    // replaced meanwhile.
    std::uint64_t generation = 0;
  };

  // What one locked round of `activate` found.
  struct ActivationStep;

  ActivationStep try_activate(const std::string& name, const std::optional<std::uint64_t>& loaded_for,
                              std::optional<std::string> loaded_body);

  const std::size_t max_activated_;
  // Lock order: activated_mutex_ before skills_mutex_.
  mutable std::shared_mutex activated_mutex_;
  std::vector<std::string> activated_;
  mutable std::shared_mutex skills_mutex_;
  std::unordered_map<std::string, Slot> skills_;
  std::uint64_t next_generation_ = 1;
};

}  // namespace agent_skills::registry
