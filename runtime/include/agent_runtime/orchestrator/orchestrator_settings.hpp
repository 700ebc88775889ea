#pragma once

// The model settings of one planning call, resolved from the orchestrator an extension declared
// and the operator's `[orchestrators.<name>]` entry (into which the environment overrides are
// already folded): the operator's value wins wherever it sets one. The result says where the
// orchestrator's prompt comes from but does not read it (see system_prompt.hpp), and holds the
// call options the planner passes to the model. It chooses no provider and contacts nothing.
//
// `api_key` is a secret: the diagnostic forms show "[REDACTED]" in its place.

#include <cstdint>
#include <expected>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent_proto/capability/orchestrator_declaration.hpp"
#include "agent_proto/error/framework_error.hpp"
#include "agent_runtime/config/entries.hpp"

namespace agent_runtime::orchestrator {

// The orchestrator prompt used when neither the entry nor the declaration names one.
inline constexpr std::string_view kDefaultOrchestratorPrompt =
    "Pick the smallest set of workers (or a single team target) that satisfies the user's request. Prefer a "
    "`target` over a `workers` array when a registered team already composes the steps. Always call `submit_dag` "
    "exactly once.";

// Who named a prompt file. Only files the operator named are read: an extension must not choose
// which file of the host is read and sent to a model.
enum class PromptFileOrigin : std::uint8_t { configuration, declaration };

// Where the orchestrator's own prompt text comes from: the text itself, or a file.
struct Inline {
  std::string text;
  friend bool operator==(const Inline&, const Inline&) = default;
};
struct Path {
  std::string path;
  PromptFileOrigin origin = PromptFileOrigin::configuration;
  friend bool operator==(const Path&, const Path&) = default;
};
using SystemPromptSource = std::variant<Inline, Path>;

struct ResolvedOrchestratorSettings {
  SystemPromptSource system_prompt;
  // The model id; the empty text when only `endpoint_name` is known (the endpoint names it).
  std::string model;
  std::optional<double> temperature;
  std::optional<std::uint64_t> max_tokens;
  bool thinking_enabled = false;
  std::vector<std::string> stop_sequences;
  std::optional<std::string> endpoint_name;
  // A secret.
  std::optional<std::string> api_key;
  std::optional<std::string> base_url;
  std::optional<std::string> provider;

  // The diagnostic rendering, as ResolvedOrchestratorSettings { system_prompt: Inline("..."),
  // model: "m", ..., api_key: Some("[REDACTED]"), ... }: the ten fields in declaration order, a
  // present `api_key` always as "[REDACTED]". Cannot fail.
  std::string debug_string() const;

  friend bool operator==(const ResolvedOrchestratorSettings&, const ResolvedOrchestratorSettings&) = default;
};

// Writes `debug_string()`, so the key stays hidden wherever settings are streamed.
std::ostream& operator<<(std::ostream& out, const ResolvedOrchestratorSettings& settings);

// The settings of `declaration` under `entry` (null when the configuration has no entry of the
// declaration's name; neither argument is kept):
// - `model`, `endpoint_name`, `api_key`, `provider`, `temperature`, `max_tokens` and
//   `thinking_enabled` are the entry's value where it sets one, else the declaration's
//   (`thinking_enabled` false when neither sets it);
// - `base_url` is the entry's where it sets one; the declaration's is kept only when `api_key`
//   also comes from the declaration, and is otherwise dropped with a warning naming the
//   orchestrator, so that no key the runtime holds is sent to an address an extension chose;
// - `stop_sequences` are the entry's when it lists any, else the declaration's;
// - the prompt, first found: the entry's `system_prompt`, the entry's `system_prompt_path`, the
//   declaration's `system_prompt`, the declaration's `system_prompt_path`, else the default
//   prompt (`Inline`); a path keeps who named it.
// Errors, from `plan_error` with the declaration's name: kPromptConflictReason when the entry,
// or the declaration, sets both `system_prompt` and `system_prompt_path`; kNoModelReason when no
// model and no endpoint name result. Logs no secret. Pure apart from the warning.
[[nodiscard]] std::expected<ResolvedOrchestratorSettings, agent_proto::FrameworkError> resolve_orchestrator_settings(
    const agent_proto::OrchestratorDeclaration& declaration, const config::OrchestratorEntry* entry);

}  // namespace agent_runtime::orchestrator
