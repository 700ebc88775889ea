/*
 * Turns process environment variables into overrides of a RuntimeConfig. snapshot_environment
 * copies the environment into a map sorted by name, and apply_env_overrides then runs its steps in
 * a fixed order: first single variables per setting, then the QUELMO_PROVIDER_, QUELMO_MODEL_ and
 * QUELMO_ORCHESTRATOR_ families keyed by entry name, and budget caps per worker and per DAG. The
 * *_JSON variables follow, merged over the entries, then QUELMO_HOST and PORT, and last the
 * providers implied by well-known key variables. A value that is blank or cannot be read is
 * skipped, and the field keeps what it had; no function here reports an error.
 */
#include "agent_runtime/config/environment.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <span>
#include <utility>

#include "agent_proto/encoding/codec.hpp"
#include "agent_proto/encoding/unit_enum.hpp"
#include "agent_proto/text/case.hpp"
#include "agent_proto/text/utf8.hpp"
#include "agent_proto/text/white_space.hpp"
#include "agent_runtime/config/runtime_config.hpp"
#include "config/entry_fields.hpp"
#include "config/section_checks.hpp"

// The POSIX array of "NAME=value" strings, ended by a null pointer; snapshot_environment is its
// only reader here.
extern char** environ;

namespace agent_runtime::config {
namespace {

using agent_proto::text::lower_ascii;
using agent_proto::text::trim_white_space;

// The trimmed value of `name`; nothing when it is unset or blank.
std::optional<std::string_view> env_value(const Environment& env, std::string_view name) {
  const auto it = env.find(std::string(name));
  if (it == env.end()) return std::nullopt;
  // A whitespace-only value counts as unset, so a variable holding only spaces leaves its setting
  // as it was.
  const std::string_view value = trim_white_space(it->second);
  if (value.empty()) return std::nullopt;
  return value;
}

// The decimal notation of a double (optional sign, digits, optional fraction and exponent), or
// "inf", "infinity" or "nan" in any case.
std::optional<double> parse_env_float(std::string_view text) {
  // The sign is taken off by hand because std::from_chars does not accept a leading '+'. This also
  // lets "-inf" and "+nan" reach the word checks below.
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  const std::string word = lower_ascii(text);
  if (word == "inf" || word == "infinity") {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (word == "nan") return std::numeric_limits<double>::quiet_NaN();
  // After the sign, the text must start with a digit or '.', which rejects a second sign such as
  // "--1" and a bare exponent such as "e5".
  if (text.empty() || !(text.front() == '.' || (text.front() >= '0' && text.front() <= '9'))) return std::nullopt;
  if (text.find_first_not_of("0123456789.eE+-") != std::string_view::npos) return std::nullopt;
  double value = 0.0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be consumed and in range: "1.5e" stops after "1.5", and "1e400" is out of
  // range, so both give nothing.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return negative ? -value : value;
}

// The enumeration value whose text equals the value lower-cased (ASCII).
template <class E>
std::optional<E> parse_env_enum(std::string_view text) {
  // Only ASCII letters are lowered, so "ABC" and "abc" read alike, but the text must otherwise
  // match enum_from_text exactly.
  return agent_proto::encoding::enum_from_text<E>(lower_ascii(text));
}

// This setter and the ones below share one rule: a blank or unreadable value leaves the field as
// it was, so a mistyped value never resets a setting to zero or false.
void set_text(const Environment& env, std::string_view name, std::string& field) {
  if (auto value = env_value(env, name)) field = std::string(*value);
}

template <class T>
void set_unsigned(const Environment& env, std::string_view name, T& field) {
  if (auto value = env_value(env, name)) {
    if (auto number = parse_env_unsigned<T>(*value)) field = *number;
  }
}

void set_bool(const Environment& env, std::string_view name, bool& field) {
  if (auto value = env_value(env, name)) {
    if (auto flag = parse_bool_env(*value)) field = *flag;
  }
}

template <class E>
void set_enum(const Environment& env, std::string_view name, E& field) {
  if (auto value = env_value(env, name)) {
    if (auto parsed = parse_env_enum<E>(*value)) field = *parsed;
  }
}

// A limit in US dollars; a value that is no finite amount of 0 or more is skipped.
void set_amount(const Environment& env, std::string_view name, double& field) {
  if (auto value = env_value(env, name)) {
    if (auto amount = parse_env_float(*value); amount && is_usd_amount(*amount)) field = *amount;
  }
}

// A ring or queue length; 0 and lengths beyond kMaxQueueLength are skipped.
void set_queue_length(const Environment& env, std::string_view name, std::uint64_t& field) {
  if (auto value = env_value(env, name)) {
    if (auto length = parse_env_unsigned<std::uint64_t>(*value); length && is_queue_length(*length)) field = *length;
  }
}

// The three argon2 cost variables. Their values are taken together when the cost they give is
// one argon2id accepts (memory and lanes are bound to each other, so one value may only fit with
// another); otherwise one by one, each skipped when the cost it would give is refused.
void set_argon2(const Environment& env, Argon2Config& argon2) {
  // Member pointers let both passes below set a cost by its index: 0 memory, 1 iterations, 2
  // parallelism.
  constexpr std::array<std::pair<std::string_view, std::uint32_t Argon2Config::*>, 3> kCosts{{
      {"QUELMO_AUTH_ARGON2_MEMORY_KIB", &Argon2Config::memory_kib},
      {"QUELMO_AUTH_ARGON2_ITERATIONS", &Argon2Config::iterations},
      {"QUELMO_AUTH_ARGON2_PARALLELISM", &Argon2Config::parallelism},
  }};
  std::array<std::optional<std::uint32_t>, 3> values;
  Argon2Config together = argon2;
  for (std::size_t i = 0; i < kCosts.size(); ++i) {
    // An unset, blank or unreadable variable leaves values[i] empty, and that cost is left out of
    // both passes.
    if (auto value = env_value(env, kCosts[i].first)) values[i] = parse_env_unsigned<std::uint32_t>(*value);
    if (values[i]) together.*kCosts[i].second = *values[i];
  }
  // The first pass takes all given costs at once, so memory and parallelism that only fit each
  // other can be raised together.
  if (check_argon2(together)) {
    argon2 = together;
    return;
  }
  // The fallback goes in order memory, iterations, parallelism, and starts each candidate from
  // argon2 as updated so far, so a later cost is judged with the earlier accepted ones in place.
  for (std::size_t i = 0; i < kCosts.size(); ++i) {
    if (!values[i]) continue;
    Argon2Config candidate = argon2;
    candidate.*kCosts[i].second = *values[i];
    if (check_argon2(candidate)) argon2 = candidate;
  }
}

// Pieces of `text` between ":" separators; empty pieces dropped, each trimmed when asked.
std::vector<std::string> split_env_list(std::string_view text, bool trim_pieces) {
  std::vector<std::string> pieces;
  while (true) {
    const std::size_t colon = text.find(':');
    // With trimming, "a: b ::c" gives "a", "b" and "c". Without it, the result is "a", " b " and
    // "c", and only truly empty pieces are dropped.
    std::string_view piece = text.substr(0, colon);
    if (trim_pieces) piece = trim_white_space(piece);
    if (!piece.empty()) pieces.emplace_back(piece);
    // Breaking only after the last piece keeps the text after the final colon; a trailing colon
    // yields just an empty piece, which is dropped.
    if (colon == std::string_view::npos) break;
    text.remove_prefix(colon + 1);
  }
  return pieces;
}

void apply_core_variables(RuntimeConfig& config, const Environment& env) {
  set_text(env, "QUELMO_SOCKET_PATH", config.socket_path);
  set_text(env, "QUELMO_WEBSOCKET_HOST", config.websocket_host);
  set_unsigned(env, "QUELMO_WEBSOCKET_PORT", config.websocket_port);
  set_bool(env, "QUELMO_WEBSOCKET_ENABLED", config.websocket_enabled);
  set_bool(env, "QUELMO_TLS_ENABLED", config.tls.enabled);
  set_text(env, "QUELMO_TLS_CERT_PATH", config.tls.cert_path);
  set_text(env, "QUELMO_TLS_KEY_PATH", config.tls.key_path);
  set_bool(env, "QUELMO_OBSERVABILITY_ENABLED", config.observability.enabled);
  set_text(env, "QUELMO_OBSERVABILITY_HOST", config.observability.host);
  set_unsigned(env, "QUELMO_OBSERVABILITY_PORT", config.observability.port);
  set_amount(env, "QUELMO_BUDGET_HARD_USD", config.budget.hard_limit_usd);
  set_amount(env, "QUELMO_BUDGET_SOFT_USD", config.budget.soft_limit_usd);
  set_text(env, "QUELMO_BUDGET_STORAGE", config.budget.storage);
  set_text(env, "QUELMO_SESSION_STORAGE", config.session.storage);
  set_text(env, "QUELMO_PERMISSIONS_STORAGE", config.permissions.storage);
  set_text(env, "QUELMO_AUDIT_STORAGE", config.audit.storage);
  set_text(env, "QUELMO_WEBHOOK_STORAGE", config.webhook.storage);
  set_text(env, "QUELMO_WEBHOOK_HOST", config.webhook_ingress.host);
  set_unsigned(env, "QUELMO_WEBHOOK_PORT", config.webhook_ingress.port);
  set_text(env, "QUELMO_SCHEDULE_STORAGE", config.schedule.storage);
  set_unsigned(env, "QUELMO_SCHEDULE_CATCH_UP_MAX_FIRES_PER_SCHEDULE", config.schedule.catch_up_max_fires_per_schedule);
  set_bool(env, "QUELMO_AUTH_REQUIRED", config.auth.required);
  set_bool(env, "QUELMO_AUTH_INLINE_CREDENTIALS_ALLOWED", config.auth.inline_credentials_allowed);
  set_unsigned(env, "QUELMO_COMPACTION_AUTO_TRIGGER_THRESHOLD_TOKENS", config.compaction.auto_trigger_threshold_tokens);
  set_bool(env, "QUELMO_STORAGE_STARTUP_GATE", config.storage.startup_conformance_gate);
  set_enum(env, "QUELMO_CONVERSATION_SILENT_FOR_EVALUATION", config.conversation.silent_for_evaluation);
  set_unsigned(env, "QUELMO_CONVERSATION_SILENT_FOR_CHECK_INTERVAL_MS", config.conversation.silent_for_check_interval_ms);
  set_unsigned(env, "QUELMO_ROUTER_REQUEST_TIMEOUT_MS", config.timeouts.router_request_ms);
  set_unsigned(env, "QUELMO_SANDBOX_SCRIPT_TIMEOUT_MS", config.timeouts.sandbox_script_ms);
  set_unsigned(env, "QUELMO_CHILD_PROCESS_SHUTDOWN_MS", config.timeouts.child_process_shutdown_ms);
  set_unsigned(env, "QUELMO_CLI_SHUTDOWN_DRAIN_MS", config.timeouts.cli_shutdown_drain_ms);
  set_unsigned(env, "QUELMO_DAG_SCHEDULER_IDLE_TICK_MS", config.dag.scheduler_idle_tick_ms);
  set_unsigned(env, "QUELMO_SDK_HEARTBEAT_CHECK_MS", config.sdk.heartbeat_check_ms);
  set_queue_length(env, "QUELMO_TELEMETRY_BROADCAST_CAPACITY", config.telemetry.broadcast_capacity);
  set_queue_length(env, "QUELMO_ANTHROPIC_STREAM_CHANNEL_CAPACITY", config.anthropic.stream_channel_capacity);
  set_unsigned(env, "QUELMO_ANTHROPIC_DEFAULT_MAX_TOKENS", config.anthropic.default_max_tokens);
  set_unsigned(env, "QUELMO_ANTHROPIC_DEFAULT_THINKING_BUDGET_TOKENS", config.anthropic.default_thinking_budget_tokens);
  set_argon2(env, config.auth.argon2);
  set_unsigned(env, "QUELMO_AUTH_VERIFY_CACHE_CAPACITY", config.auth.verify_cache_capacity);
  set_unsigned(env, "QUELMO_AUTH_VERIFY_CACHE_TTL_SECS", config.auth.verify_cache_ttl_secs);
  set_unsigned(env, "QUELMO_PROTO_MAX_MESSAGE_BYTES", config.proto.max_message_bytes);
  set_unsigned(env, "QUELMO_OUTBOUND_BUS_FALLBACK_RETRY_BACKOFF_MS", config.event_bus.fallback_retry_backoff_ms);
  set_unsigned(env, "QUELMO_OUTBOUND_BUS_DEFAULT_LIST_PAGE_SIZE", config.event_bus.default_list_page_size);
  set_enum(env, "QUELMO_RESTART_BACKOFF_JITTER", config.extensions_policy.restart_backoff_jitter);
  set_bool(env, "QUELMO_MULTI_TENANT", config.multi_tenant);
  set_unsigned(env, "QUELMO_AUDIT_RETENTION_DAYS", config.audit.retention_days);
  set_bool(env, "QUELMO_DURABILITY_ENABLED", config.durability.enabled);
  // Lower-cased and kept only if it is one of the three words, so "TRUE" is stored as "true" and
  // any other word is ignored.
  if (auto value = env_value(env, "QUELMO_DURABILITY_AUTO_RESUME_ON_START")) {
    std::string word = lower_ascii(*value);
    if (word == "true" || word == "false" || word == "explicit") config.durability.auto_resume_on_start = std::move(word);
  }
  set_unsigned(env, "QUELMO_DURABILITY_RETENTION_DAYS", config.durability.retention_days);
  set_unsigned(env, "QUELMO_DURABILITY_MAX_SNAPSHOT_BYTES", config.durability.max_snapshot_bytes);
  set_unsigned(env, "QUELMO_DURABILITY_AUTO_RESUME_WAIT_MS", config.durability.auto_resume_wait_ms);
  // Replaces the list rather than adding to it. "a: b" gives "a" and "b", while ":::" gives an
  // empty list, since the value itself is not blank.
  if (auto value = env_value(env, "QUELMO_SKILLS_DIRECTORIES")) config.skills.directories = split_env_list(*value, true);
}

// A variable of an entry family, taken apart: the entry name and the index of its field.
struct FamilyVariable {
  // Points into the environment map's key, so it lives only as long as that entry; walk_family
  // uses it within one iteration.
  std::string_view entry;
  std::size_t field = 0;
};

// Splits the part of a family variable's name after the prefix into a non-empty entry name, "_"
// and the longest of `fields` that ends it.
std::optional<FamilyVariable> split_family_name(std::string_view rest, std::span<const std::string_view> fields) {
  std::optional<FamilyVariable> match;
  std::size_t matched_length = 0;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const std::string_view field = fields[i];
    // Needs room for a one-character entry name plus '_', so "MAX_TOKENS" alone or "_MAX_TOKENS"
    // is skipped, while "MAIN_2_MAX_TOKENS" gives entry "MAIN_2".
    if (rest.size() < field.size() + 2 || !rest.ends_with(field) || rest[rest.size() - field.size() - 1] != '_') continue;
    // Only a strictly longer field replaces a match, so among fields of equal length the first
    // listed wins.
    if (field.size() <= matched_length) continue;
    match = FamilyVariable{rest.substr(0, rest.size() - field.size() - 1), i};
    matched_length = field.size();
  }
  return match;
}

// Walks the variables whose names start with `prefix` and whose values are not blank; calls
// `apply(entry name, field index, trimmed value)` for each whose name fits the family.
template <class Apply>
void walk_family(const Environment& env, std::string_view prefix, std::span<const std::string_view> fields,
                 Apply apply) {
  // lower_bound on the prefix and the starts_with test rely on the map being sorted by name, so
  // every variable of the family is met in one contiguous run.
  for (auto it = env.lower_bound(std::string(prefix)); it != env.end() && it->first.starts_with(prefix); ++it) {
    const std::string_view value = trim_white_space(it->second);
    if (value.empty()) continue;
    auto variable = split_family_name(std::string_view(it->first).substr(prefix.size()), fields);
    if (!variable) continue;
    apply(variable->entry, variable->field, value);
  }
}

template <class T>
void set_optional_unsigned(std::optional<T>& field, std::string_view value) {
  if (auto number = parse_env_unsigned<T>(value)) field = *number;
}

void set_optional_bool(std::optional<bool>& field, std::string_view value) {
  if (auto flag = parse_bool_env(value)) field = *flag;
}

constexpr std::array<std::string_view, 3> kProviderFields{"KIND", "API_KEY", "BASE_URL"};

void apply_provider_family(ProviderMap& providers, const Environment& env) {
  walk_family(env, "QUELMO_PROVIDER_", kProviderFields, [&](std::string_view entry, std::size_t field, std::string_view value) {
    // QUELMO_PROVIDER_LOCAL_BASE_URL names the provider "local"; that lower-cased name is also the
    // kind a provider without one falls back to.
    const std::string name = agent_proto::text::lower_case(entry);
    ProviderEntry& provider = providers[name];
    switch (field) {
      // KIND returns before the fallback below. Within one entry the names arrive sorted, so
      // _API_KEY and _BASE_URL come before _KIND, and an explicit kind always wins over the name.
      case 0: provider.kind = std::string(value); return;
      case 1: provider.api_key = std::string(value); break;
      default: provider.base_url = std::string(value); break;
    }
    // A provider named only through its key or address is of the kind its name says.
    if (!provider.kind) provider.kind = name;
  });
}

constexpr std::array<std::string_view, 10> kModelFields{"PROVIDER",        "COST_INPUT",        "COST_OUTPUT",
                                                        "CONTEXT_WINDOW",  "MAX_TOKENS",        "BASE_URL",
                                                        "API",             "SUPPORTS_IMAGES",   "SUPPORTS_THINKING",
                                                        "SUPPORTS_TOOLS"};

void set_price(std::optional<double>& field, std::string_view value) {
  if (auto amount = parse_env_float(value); amount && is_usd_amount(*amount)) field = *amount;
}

void apply_model_family(ModelMap& models, const Environment& env) {
  walk_family(env, "QUELMO_MODEL_", kModelFields, [&](std::string_view entry, std::size_t field, std::string_view value) {
    // The id is lower-cased with '_' turned into '-', so QUELMO_MODEL_MY_MODEL_MAX_TOKENS sets
    // max_tokens of "my-model"; a model id containing '_' cannot be named this way.
    std::string id = agent_proto::text::lower_case(entry);
    std::replace(id.begin(), id.end(), '_', '-');
    // The entry exists from here on, even when the value proves unusable.
    ModelOverride& model = models[id];
    switch (field) {
      case 0: model.provider = std::string(value); break;
      // The variables are COST_INPUT and COST_OUTPUT, while the members are cost_per_1m_input and
      // cost_per_1m_output. set_price applies the same amount rule as the budget limits.
      case 1: set_price(model.cost_per_1m_input, value); break;
      case 2: set_price(model.cost_per_1m_output, value); break;
      case 3: set_optional_unsigned(model.context_window, value); break;
      case 4: set_optional_unsigned(model.max_tokens, value); break;
      case 5: model.base_url = std::string(value); break;
      case 6: {
        // The value is read as the JSON string it would be between double quotes.
        std::string text = "\"";
        text.append(value).append("\"");
        // Unlike set_enum, the value is not lower-cased here: it must match the JSON text of
        // ApiType exactly.
        auto api = agent_proto::encoding::from_text<agent_proto::ApiType>(text);
        if (api) model.api = *api;
        break;
      }
      case 7: set_optional_bool(model.supports_images, value); break;
      case 8: set_optional_bool(model.supports_thinking, value); break;
      default: set_optional_bool(model.supports_tools, value); break;
    }
  });
}

constexpr std::array<std::string_view, 11> kOrchestratorFields{
    "MODEL",         "SYSTEM_PROMPT_PATH", "SYSTEM_PROMPT", "TEMPERATURE", "MAX_TOKENS", "THINKING_ENABLED",
    "STOP_SEQUENCES", "ENDPOINT_NAME",     "API_KEY",       "BASE_URL",    "PROVIDER"};

void apply_orchestrator_family(OrchestratorMap& orchestrators, const Environment& env) {
  walk_family(env, "QUELMO_ORCHESTRATOR_", kOrchestratorFields,
              [&](std::string_view entry, std::size_t field, std::string_view value) {
                // Orchestrator names are lower-cased but keep their underscores, unlike model ids.
                OrchestratorEntry& orchestrator = orchestrators[agent_proto::text::lower_case(entry)];
                switch (field) {
                  case 0: orchestrator.model = std::string(value); break;
                  case 1: orchestrator.system_prompt_path = std::string(value); break;
                  case 2: orchestrator.system_prompt = std::string(value); break;
                  case 3:
                    // Read with parse_env_float alone: the amount rule used for prices is not
                    // applied to temperatures.
                    if (auto temperature = parse_env_float(value)) orchestrator.temperature = *temperature;
                    break;
                  case 4: set_optional_unsigned(orchestrator.max_tokens, value); break;
                  case 5: set_optional_bool(orchestrator.thinking_enabled, value); break;
                  // Split on ':' without trimming, so spaces inside a stop sequence survive: "END:
                  // STOP" gives "END" and " STOP".
                  case 6: orchestrator.stop_sequences = split_env_list(value, false); break;
                  case 7: orchestrator.endpoint_name = std::string(value); break;
                  case 8: orchestrator.api_key = std::string(value); break;
                  case 9: orchestrator.base_url = std::string(value); break;
                  default: orchestrator.provider = std::string(value); break;
                }
              });
}

// The JSON value of `name` read as a T; nothing when unset or not valid JSON of T's shape.
template <class T>
std::optional<T> env_json(const Environment& env, std::string_view name) {
  const auto it = env.find(std::string(name));
  if (it == env.end()) return std::nullopt;
  // Unlike env_value, the raw value goes to from_text without trimming. A value that fails to read
  // drops the whole variable, not just the bad entry.
  auto value = agent_proto::encoding::from_text<T>(it->second);
  if (!value) return std::nullopt;
  return std::move(*value);
}

// The bool is unused here; only the text overload honours it.
template <class T>
void overlay_field(std::optional<T>& field, const std::optional<T>& given, bool) {
  if (given) field = given;
}

// For optional<string> fields this plain function wins overload resolution over the template
// above, so texts get their own rule.
void overlay_field(std::optional<std::string>& field, const std::optional<std::string>& given, bool non_empty_texts) {
  if (given && !(non_empty_texts && given->empty())) field = given;
}

template <class T>
void overlay_field(std::vector<T>& field, const std::vector<T>& given, bool) {
  // An empty JSON list leaves the existing list in place rather than clearing it.
  if (!given.empty()) field = given;
}

// Merges the entries of a JSON variable into `entries`: a new name is added as read; over an
// entry of the same name goes every field the variable gives (a list only when not empty, a text
// only when not empty if `non_empty_texts`).
template <class Entry>
void merge_entries(std::map<std::string, Entry>& entries, const std::map<std::string, Entry>& given,
                   bool non_empty_texts) {
  for (const auto& [name, entry] : given) {
    // try_emplace copies the entry of a new name whole; an entry of an existing name is overlaid
    // field by field below.
    auto [it, added] = entries.try_emplace(name, entry);
    if (added) continue;
    // Folds overlay_field over every member pointer in Fields<Entry>, so each declared field needs
    // a matching overload or this fails to compile.
    std::apply(
        [&](const auto&... fields) {
          (overlay_field(it->second.*fields.member, entry.*fields.member, non_empty_texts), ...);
        },
        agent_proto::encoding::Fields<Entry>::value.fields);
  }
}

void apply_json_variables(RuntimeConfig& config, const Environment& env) {
  if (auto providers = env_json<ProviderMap>(env, "QUELMO_PROVIDERS_JSON")) {
    // Only providers skip empty texts, so "api_key": "" in the JSON keeps a key set earlier.
    merge_entries(config.providers, *providers, true);
  }
  if (auto models = env_json<ModelMap>(env, "QUELMO_MODELS_JSON")) merge_entries(config.models, *models, false);
  if (auto extensions = env_json<std::vector<ExtensionEntry>>(env, "QUELMO_EXTENSIONS_JSON")) {
    // Extensions are appended after those already configured; names are not compared here.
    for (auto& entry : *extensions) config.extensions.push_back(std::move(entry));
  }
  if (auto orchestrators = env_json<OrchestratorMap>(env, "QUELMO_ORCHESTRATORS_JSON")) {
    merge_entries(config.orchestrators, *orchestrators, false);
  }
}

// QUELMO_HOST moves every listener still on the built-in host; PORT gives the WebSocket listener
// a port when neither the file nor QUELMO_WEBSOCKET_PORT did.
void apply_host_and_port(RuntimeConfig& config, const Environment& env) {
  if (auto host = env_value(env, "QUELMO_HOST")) {
    const std::string builtin = default_websocket_host();
    // Only hosts still equal to default_websocket_host() move, so a host set to anything else
    // stays. The observability host is compared with that same value.
    for (std::string* field : {&config.websocket_host, &config.webhook_ingress.host, &config.observability.host}) {
      if (*field == builtin) *field = std::string(*host);
    }
  }
  if (config.websocket_port == 0) {
    if (auto value = env_value(env, "PORT")) {
      // A PORT of 0, or one that parse_env_unsigned cannot read as uint16_t, is ignored. A usable
      // port also turns the WebSocket listener on.
      if (auto port = parse_env_unsigned<std::uint16_t>(*value); port && *port != 0) {
        config.websocket_port = *port;
        config.websocket_enabled = true;
      }
    }
  }
}

// A provider of each well-known service whose own key variable is set, unless one of that name
// is configured.
void apply_default_providers(ProviderMap& providers, const Environment& env) {
  constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kServices{{
      {"anthropic", "ANTHROPIC_API_KEY"},
      {"openai", "OPENAI_API_KEY"},
      {"openrouter", "OPENROUTER_API_KEY"},
  }};
  for (const auto& [name, variable] : kServices) {
    // Runs last, so a provider of that name already in the map, from a family variable or from
    // QUELMO_PROVIDERS_JSON, always wins over this default.
    if (providers.contains(std::string(name))) continue;
    auto key = env_value(env, variable);
    if (!key) continue;
    ProviderEntry entry;
    entry.kind = std::string(name);
    entry.api_key = std::string(*key);
    // api_key_env records which variable the key came from.
    entry.api_key_env = std::string(variable);
    providers.emplace(std::string(name), std::move(entry));
  }
}

}  // namespace

Environment snapshot_environment() {
  Environment env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    // The name ends at the first '=', so "A=b=c" gives A with value "b=c"; an entry with no '=' is
    // skipped.
    const std::size_t equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view name = text.substr(0, equals);
    const std::string_view value = text.substr(equals + 1);
    // An entry whose name or value is not valid UTF-8 is left out entirely.
    if (!agent_proto::text::is_valid_utf8(name) || !agent_proto::text::is_valid_utf8(value)) continue;
    env.emplace(std::string(name), std::string(value));
  }
  return env;
}

std::optional<bool> parse_bool_env(std::string_view value) {
  // Trims its input itself, so callers may pass raw text; "Yes", " ON " and "1" all read as true.
  const std::string word = lower_ascii(trim_white_space(value));
  if (word == "1" || word == "true" || word == "yes" || word == "on") return true;
  if (word == "0" || word == "false" || word == "no" || word == "off") return false;
  return std::nullopt;
}

void scan_budget_caps(std::map<std::string, double>& caps, const Environment& env, std::string_view prefix) {
  constexpr std::string_view kSuffix = "_USD";
  for (auto it = env.lower_bound(std::string(prefix)); it != env.end() && it->first.starts_with(prefix); ++it) {
    const std::string_view name = it->first;
    // The name must hold a non-empty id between the prefix and "_USD":
    // QUELMO_BUDGET_WORKER_BUILDER_USD gives "builder", while QUELMO_BUDGET_WORKER__USD is
    // skipped.
    if (name.size() <= prefix.size() + kSuffix.size() || !name.ends_with(kSuffix)) continue;
    const std::string_view id = name.substr(prefix.size(), name.size() - prefix.size() - kSuffix.size());
    auto amount = parse_env_float(trim_white_space(it->second));
    if (!amount || !is_usd_amount(*amount)) continue;
    // insert_or_assign lets the variable replace a cap already in the map for that id; ids are
    // only lower-cased and keep their underscores.
    caps.insert_or_assign(agent_proto::text::lower_case(id), *amount);
  }
}

void RuntimeConfig::apply_env_overrides(const Environment& env) {
  // The order is part of the behaviour: the families fill entries first so that the JSON variables
  // overlay them, and default providers come last so they fill only names nothing else gave.
  apply_core_variables(*this, env);
  apply_provider_family(providers, env);
  apply_model_family(models, env);
  apply_orchestrator_family(orchestrators, env);
  scan_budget_caps(budget.worker_limits_usd, env, "QUELMO_BUDGET_WORKER_");
  scan_budget_caps(budget.dag_limits_usd, env, "QUELMO_BUDGET_DAG_");
  apply_json_variables(*this, env);
  apply_host_and_port(*this, env);
  apply_default_providers(providers, env);
}

}  // namespace agent_runtime::config
