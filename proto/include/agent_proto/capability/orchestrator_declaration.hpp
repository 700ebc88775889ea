#pragma once

// The orchestrator an extension may offer: a planner that asks a language model which
// registered workers or team should run for a user's input and submits that choice as a
// workflow. The declaration names it and carries the planning call's settings (model, prompt,
// call options, and optionally an endpoint or an inline provider with its credential); the
// runtime's configuration for the same name takes precedence wherever it sets a value. The
// record checks none of its values.
//
// `api_key` is a secret: the JSON form carries it unchanged, as peers rely on, but the
// diagnostic form (`debug_string`, `operator<<`) never shows it.

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_proto/encoding/record.hpp"

namespace agent_proto {

// What the diagnostic forms show in place of a secret.
inline constexpr std::string_view kRedactedSecret = "[REDACTED]";

struct OrchestratorDeclaration {
  std::string name;
  std::string description;
  std::vector<std::string> strategies;
  std::uint32_t max_dag_depth = 5;
  std::uint32_t max_parallel_dags = 1;
  std::optional<std::string> system_prompt;
  std::optional<std::string> system_prompt_path;
  std::optional<std::string> model;
  std::optional<double> temperature;
  std::optional<std::uint64_t> max_tokens;
  std::optional<bool> thinking_enabled;
  std::vector<std::string> stop_sequences;
  std::optional<std::string> endpoint_name;
  // The credential of an inline provider. Secret: never logged or shown in a diagnostic form.
  std::optional<std::string> api_key;
  std::optional<std::string> base_url;
  std::optional<std::string> provider;

  // The diagnostic rendering: the record name and its sixteen fields in declaration order, as
  // OrchestratorDeclaration { name: "planner", ..., api_key: Some("[REDACTED]"), ... }; a present
  // `api_key` is always shown as "[REDACTED]". Cannot fail.
  std::string debug_string() const;

  friend bool operator==(const OrchestratorDeclaration&, const OrchestratorDeclaration&) = default;
};

// Writes `debug_string()`, so the key stays hidden wherever a declaration is streamed.
std::ostream& operator<<(std::ostream& out, const OrchestratorDeclaration& declaration);

// `name` then `description` are required; every other key takes its default when missing
// (`max_dag_depth` 5, `max_parallel_dags` 1, empty lists) and the optional ones are absent when
// null. Written: the two texts, `strategies` (also empty), the two limits, each optional field
// when present and `stop_sequences` when not empty. Array form: 2 to 16 elements ("struct
// OrchestratorDeclaration with 16 elements").
template <>
struct encoding::Codec<OrchestratorDeclaration> : encoding::RecordCodec<OrchestratorDeclaration> {};
extern template struct encoding::RecordCodec<OrchestratorDeclaration>;

}  // namespace agent_proto
