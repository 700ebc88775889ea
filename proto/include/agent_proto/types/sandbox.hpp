#pragma once

// What a tool, a worker or a skill declares it needs from the sandbox: paths it reads, paths it
// writes, network destinations, programs it runs and environment variables it uses
// (`Sandbox`), and the same five lists as a per-run override (`SandboxOverride`). Items keep
// their order and duplicates; their syntax and matching belong to the sandbox policy, which
// combines declared needs with its defaults and overrides. A `Sandbox` is read from JSON (tool
// and worker declarations) and from the YAML front matter of a skill.

#include <string>
#include <vector>

#include "agent_proto/encoding/record.hpp"
#include "agent_proto/encoding/yaml_record.hpp"

namespace agent_proto {

struct Sandbox {
  std::vector<std::string> fs_read;
  std::vector<std::string> fs_write;
  std::vector<std::string> net;
  std::vector<std::string> exec;
  std::vector<std::string> env;

  // One line per non-empty list, in the order fs_read, fs_write, net, exec, env: two spaces,
  // the list's name, ": ", its items joined by ", " exactly as they are, and a line feed; when
  // every list is empty, "  (no capabilities declared)" and a line feed. Cannot fail.
  std::string summary() const;

  friend bool operator==(const Sandbox&, const Sandbox&) = default;
};

// A per-run override of the declared needs; it has no JSON form of its own.
struct SandboxOverride {
  std::vector<std::string> fs_read;
  std::vector<std::string> fs_write;
  std::vector<std::string> net;
  std::vector<std::string> exec;
  std::vector<std::string> env;

  // A `Sandbox` with copies of the five lists, item for item. Nothing is checked or merged
  // here: the policy checks that an override does not widen it before converting. Cannot fail.
  Sandbox as_sandbox() const;

  friend bool operator==(const SandboxOverride&, const SandboxOverride&) = default;
};

// JSON: every list defaults to empty when missing and is left out when empty; null or a single
// text in place of a list is refused. Array form: up to five lists. Errors name "struct Sandbox".
template <>
struct encoding::Codec<Sandbox> : encoding::RecordCodec<Sandbox> {};
extern template struct encoding::RecordCodec<Sandbox>;

// YAML (the `capabilities` mapping of a skill's front matter): a mapping only; `key:` with
// nothing after the colon is an empty list; list items are any scalars, taken as written.
template <>
struct encoding::YamlCodec<Sandbox> : encoding::YamlRecordCodec<Sandbox> {};
extern template struct encoding::YamlRecordCodec<Sandbox>;

}  // namespace agent_proto
