/*
 * Builds the `config show` view from a fixed table of row specifications, each pairing a printed
 * key, an overriding variable and a Kind with a function that reads one setting out of a
 * RuntimeConfig. build_rows runs each reader over the effective, file-only and default
 * configurations and turns all three into strings, so every later comparison is between formatted
 * text, not stored values. render_effective_config measures all rows before writing any line, then
 * writes each line plain or with a source that source_of picks from the environment snapshot, the
 * ".env" definitions and those strings. print_effective_config renders the whole text first and
 * then hands it to write_output.
 */
#include "effective_config.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <string_view>
#include <variant>
#include <vector>

#include "agent_cli/reply_fields.hpp"
#include "agent_proto/encoding/unit_enum.hpp"
#include "agent_proto/text/white_space.hpp"
#include "lib/padded_column.hpp"
#include "write_output.hpp"

namespace quelmo {

namespace {

using agent_runtime::config::RestartBackoffJitter;
using agent_runtime::config::RuntimeConfig;
using Environment = std::map<std::string, std::string>;

// How a row's value is written.
enum class Kind {
  // An unsigned integer in decimal digits.
  integer,
  // An amount in US dollars: the shortest decimal form that reads back the same, no exponent.
  number,
  // "true" or "false".
  flag,
  // "full" or "none".
  jitter,
  // The text as stored.
  text,
  // Whether the bootstrap administrator key is set; never its value.
  key_state,
};

using Setting = std::variant<std::uint64_t, double, bool, RestartBackoffJitter, std::string>;

// One printed setting: its key, the variable that overrides it (or kNoVariable), how its value is
// written and where it is read in the configuration (none for the key state, which is not part of
// the configuration).
struct RowSpec {
  std::string_view key;
  // Either a real variable name or kNoVariable; build_rows turns any name beginning with "(" into
  // an empty view, and the empty view is what makes source_of skip the variable checks.
  std::string_view variable;
  Kind kind;
  // Null only in the key_state row, which build_rows never calls. The alternative a reader returns
  // must match the row's Kind, because format_setting uses std::get, and a mismatch throws
  // std::bad_variant_access while the view is being built.
  Setting (*setting)(const RuntimeConfig&);
};

// The variable of a row that no variable overrides; a variable beginning with "(" is none.
constexpr std::string_view kNoVariable = "(no env override)";
// Also the key row's variable, so source_of can credit the key's state to ".env" or "env var" like
// any other row.
constexpr std::string_view kAdminKeyVariable = "QUELMO_ADMIN_API_KEY";
// Stands in for the key. The variable's value is only trimmed and tested for emptiness, never
// copied into a row.
constexpr std::string_view kKeySet = "<redacted, set>";
// Also the key row's default. Because that row never has a file value, its source can only be
// ".env", "env var" or "built-in default".
constexpr std::string_view kKeyUnset = "<unset>";
// Between the padded value and "(source: " in explained lines.
constexpr std::string_view kSourceGap = "     ";

// The settings in print order; "runtime." in a key stands for the top level of the configuration.
constexpr std::array<RowSpec, 40> kRows = {{
    {"runtime.timeouts.router_request_ms", "QUELMO_ROUTER_REQUEST_TIMEOUT_MS", Kind::integer,
     [](const RuntimeConfig& c) -> Setting { return std::uint64_t{c.timeouts.router_request_ms}; }},
    {"runtime.timeouts.sandbox_script_ms", "QUELMO_SANDBOX_SCRIPT_TIMEOUT_MS", Kind::integer,
     [](const RuntimeConfig& c) -> Setting { return std::uint64_t{c.timeouts.sandbox_script_ms}; }},
    {"runtime.timeouts.child_process_shutdown_ms", "QUELMO_CHILD_PROCESS_SHUTDOWN_MS", Kind::integer,
     [](const RuntimeConfig& c) -> Setting { return std::uint64_t{c.timeouts.child_process_shutdown_ms}; }},
    {"runtime.timeouts.cli_shutdown_drain_ms", "QUELMO_CLI_SHUTDOWN_DRAIN_MS", Kind::integer,
     [](const RuntimeConfig& c) -> Setting { return std::uint64_t{c.timeouts.cli_shutdown_drain_ms}; }},
    {"runtime.dag.scheduler_idle_tick_ms", "QUELMO_DAG_SCHEDULER_IDLE_TICK_MS", Kind::integer,
     [](const RuntimeConfig& c) -> Setting { return std::uint64_t{c.dag.scheduler_idle_tick_ms}; }},
    {"sdk.heartbeat_check_ms", "QUELMO_SDK_HEARTBEAT_CHECK_MS", Kind::integer,
     [](const RuntimeConfig& c) -> Setting { return std::uint64_t{c.sdk.heartbeat_check_ms}; }},
    {"runtime.telemetry.broadcast_capacity", "QUELMO_TELEMETRY_BROADCAST_CAPACITY", Kind::integer,
     [](const RuntimeConfig& c) -> Setting { return std::uint64_t{c.telemetry.broadcast_capacity}; }},
    {"anthropic.stream_channel_capacity", "QUELMO_ANTHROPIC_STREAM_CHANNEL_CAPACITY", Kind::integer,
     [](const RuntimeConfig& c) -> Setting { return std::uint64_t{c.anthropic.stream_channel_capacity}; }},
    {"anthropic.default_max_tokens", "QUELMO_ANTHROPIC_DEFAULT_MAX_TOKENS", Kind::integer,
     [](const RuntimeConfig& c) -> Setting { return std::uint64_t{c.anthropic.default_max_tokens}; }},
    {"anthropic.default_thinking_budget_tokens", "QUELMO_ANTHROPIC_DEFAULT_THINKING_BUDGET_TOKENS", Kind::integer,
     [](const RuntimeConfig& c) -> Setting { return std::uint64_t{c.anthropic.default_thinking_budget_tokens}; }},
    {"auth.argon2.memory_kib", "QUELMO_AUTH_ARGON2_MEMORY_KIB", Kind::integer,
     [](const RuntimeConfig& c) -> Setting { return std::uint64_t{c.auth.argon2.memory_kib}; }},
    {"auth.argon2.iterations", "QUELMO_AUTH_ARGON2_ITERATIONS", Kind::integer,
     [](const RuntimeConfig& c) -> Setting { return std::uint64_t{c.auth.argon2.iterations}; }},
    {"auth.argon2.parallelism", "QUELMO_AUTH_ARGON2_PARALLELISM", Kind::integer,
     [](const RuntimeConfig& c) -> Setting { return std::uint64_t{c.auth.argon2.parallelism}; }},
    {"auth.verify_cache.capacity", "QUELMO_AUTH_VERIFY_CACHE_CAPACITY", Kind::integer,
     [](const RuntimeConfig& c) -> Setting { return std::uint64_t{c.auth.verify_cache_capacity}; }},
    {"auth.verify_cache.ttl_secs", "QUELMO_AUTH_VERIFY_CACHE_TTL_SECS", Kind::integer,
     [](const RuntimeConfig& c) -> Setting { return std::uint64_t{c.auth.verify_cache_ttl_secs}; }},
    {"proto.max_message_bytes", "QUELMO_PROTO_MAX_MESSAGE_BYTES", Kind::integer,
     [](const RuntimeConfig& c) -> Setting { return std::uint64_t{c.proto.max_message_bytes}; }},
    {"runtime.outbound_bus.fallback_retry_backoff_ms", "QUELMO_OUTBOUND_BUS_FALLBACK_RETRY_BACKOFF_MS", Kind::integer,
     [](const RuntimeConfig& c) -> Setting { return std::uint64_t{c.event_bus.fallback_retry_backoff_ms}; }},
    {"runtime.outbound_bus.default_list_page_size", "QUELMO_OUTBOUND_BUS_DEFAULT_LIST_PAGE_SIZE", Kind::integer,
     [](const RuntimeConfig& c) -> Setting { return std::uint64_t{c.event_bus.default_list_page_size}; }},
    {"runtime.extensions.restart_backoff_jitter", "QUELMO_RESTART_BACKOFF_JITTER", Kind::jitter,
     [](const RuntimeConfig& c) -> Setting { return c.extensions_policy.restart_backoff_jitter; }},
    {"runtime.socket_path", "QUELMO_SOCKET_PATH", Kind::text,
     [](const RuntimeConfig& c) -> Setting { return c.socket_path; }},
    {"runtime.max_extensions", kNoVariable, Kind::integer,
     [](const RuntimeConfig& c) -> Setting { return std::uint64_t{c.max_extensions}; }},
    {"runtime.heartbeat_interval_ms", kNoVariable, Kind::integer,
     [](const RuntimeConfig& c) -> Setting { return std::uint64_t{c.heartbeat_interval_ms}; }},
    {"runtime.heartbeat_miss_threshold", kNoVariable, Kind::integer,
     [](const RuntimeConfig& c) -> Setting { return std::uint64_t{c.heartbeat_miss_threshold}; }},
    {"runtime.dag.max_parallel_nodes", kNoVariable, Kind::integer,
     [](const RuntimeConfig& c) -> Setting { return std::uint64_t{c.dag.max_parallel_nodes}; }},
    {"runtime.dag.default_node_timeout_ms", kNoVariable, Kind::integer,
     [](const RuntimeConfig& c) -> Setting { return std::uint64_t{c.dag.default_node_timeout_ms}; }},
    {"runtime.dag.max_dag_timeout_ms", kNoVariable, Kind::integer,
     [](const RuntimeConfig& c) -> Setting { return std::uint64_t{c.dag.max_dag_timeout_ms}; }},
    {"runtime.dag.max_nesting_depth", kNoVariable, Kind::integer,
     [](const RuntimeConfig& c) -> Setting { return std::uint64_t{c.dag.max_nesting_depth}; }},
    {"runtime.skills.max_activated", kNoVariable, Kind::integer,
     [](const RuntimeConfig& c) -> Setting { return std::uint64_t{c.skills.max_activated}; }},
    {"runtime.skills.max_skill_tokens", kNoVariable, Kind::integer,
     [](const RuntimeConfig& c) -> Setting { return std::uint64_t{c.skills.max_skill_tokens}; }},
    {"runtime.budget.per_call_max_tokens", kNoVariable, Kind::integer,
     [](const RuntimeConfig& c) -> Setting { return std::uint64_t{c.budget.per_call_max_tokens}; }},
    {"runtime.budget.soft_limit_usd", "QUELMO_BUDGET_SOFT_USD", Kind::number,
     [](const RuntimeConfig& c) -> Setting { return c.budget.soft_limit_usd; }},
    {"runtime.budget.hard_limit_usd", "QUELMO_BUDGET_HARD_USD", Kind::number,
     [](const RuntimeConfig& c) -> Setting { return c.budget.hard_limit_usd; }},
    {"runtime.telemetry.ring_buffer_size", kNoVariable, Kind::integer,
     [](const RuntimeConfig& c) -> Setting { return std::uint64_t{c.telemetry.ring_buffer_size}; }},
    {"webhook_ingress.max_body_bytes", kNoVariable, Kind::integer,
     [](const RuntimeConfig& c) -> Setting { return std::uint64_t{c.webhook_ingress.max_body_bytes}; }},
    {"webhook_ingress.max_sync_timeout_ms", kNoVariable, Kind::integer,
     [](const RuntimeConfig& c) -> Setting { return std::uint64_t{c.webhook_ingress.max_sync_timeout_ms}; }},
    {"websocket_host", "QUELMO_WEBSOCKET_HOST", Kind::text,
     [](const RuntimeConfig& c) -> Setting { return c.websocket_host; }},
    {"websocket_port", "QUELMO_WEBSOCKET_PORT", Kind::integer,
     [](const RuntimeConfig& c) -> Setting { return std::uint64_t{c.websocket_port}; }},
    {"auth.required", "QUELMO_AUTH_REQUIRED", Kind::flag,
     [](const RuntimeConfig& c) -> Setting { return c.auth.required; }},
    {"auth.inline_credentials_allowed", "QUELMO_AUTH_INLINE_CREDENTIALS_ALLOWED", Kind::flag,
     [](const RuntimeConfig& c) -> Setting { return c.auth.inline_credentials_allowed; }},
    {"admin_api_key", kAdminKeyVariable, Kind::key_state, nullptr},
}};

// Formats an unsigned integer as decimal digits. The 24-byte buffer holds the 20 digits of the
// largest std::uint64_t, so to_chars cannot run out of room and written.ptr always ends the
// digits; for example, 30000 gives "30000".
std::string format_integer(std::uint64_t value) {
  std::array<char, 24> digits{};
  const auto written = std::to_chars(digits.data(), digits.data() + digits.size(), value);
  return std::string(digits.data(), written.ptr);
}

// The Kind chooses which variant alternative is read; it is not inferred from the variant's
// contents.
std::string format_setting(Kind kind, const Setting& setting) {
  switch (kind) {
    case Kind::integer:
      return format_integer(std::get<std::uint64_t>(setting));
    case Kind::number:
      return agent_cli::reply::plain_decimal(std::get<double>(setting));
    case Kind::flag:
      return std::get<bool>(setting) ? "true" : "false";
    case Kind::jitter:
      return std::string(agent_proto::encoding::text_of(std::get<RestartBackoffJitter>(setting)));
    case Kind::text:
      return std::get<std::string>(setting);
    // The key state has no stored setting, so this returns an empty string; build_rows handles
    // that kind itself and never gets here.
    case Kind::key_state:
      break;
  }
  return {};
}

// Whether the administrator key is set: present and not blank.
std::string key_state(const Environment& environment) {
  // Builds a std::string because the map's default comparator does not accept a string_view
  // lookup. A value of only white space, such as "  ", counts as unset.
  const auto found = environment.find(std::string(kAdminKeyVariable));
  const bool set = found != environment.end() && !agent_proto::text::trim_white_space(found->second).empty();
  return std::string(set ? kKeySet : kKeyUnset);
}

// One row with every value already formatted, so comparisons in source_of are plain string
// equality.
struct Row {
  std::string_view key;
  // Empty when no variable overrides the setting.
  std::string_view variable;
  std::string effective;
  // Absent when no configuration file was read; always absent for the key row.
  std::optional<std::string> file;
  std::string default_value;
};

std::vector<Row> build_rows(const RuntimeConfig& effective, const std::optional<RuntimeConfig>& file_only,
                            const RuntimeConfig& defaults, const Environment& environment) {
  std::vector<Row> rows;
  rows.reserve(kRows.size());
  for (const RowSpec& spec : kRows) {
    // kNoVariable starts with '(', so it becomes the empty view that marks a row with no override.
    Row row{spec.key, spec.variable.starts_with('(') ? std::string_view() : spec.variable, {}, {}, {}};
    if (spec.kind == Kind::key_state) {
      row.effective = key_state(environment);
      row.default_value = std::string(kKeyUnset);
    } else {
      row.effective = format_setting(spec.kind, spec.setting(effective));
      // Read from the file-only configuration only when one exists; otherwise `file` stays empty
      // and source_of cannot credit the configuration file.
      if (file_only) row.file = format_setting(spec.kind, spec.setting(*file_only));
      row.default_value = format_setting(spec.kind, spec.setting(defaults));
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// The ".env" test runs first because loading a ".env" file copies its definitions into the
// environment. With FOO=5 in both the file and the environment, the source is ".env at {path}";
// with FOO=7 in the environment, it is "env var FOO". The ".env" test needs equal bytes but does
// not test for blankness.
std::string source_of(const Row& row, const Environment& environment, const Environment& env_entries,
                      const std::optional<std::filesystem::path>& config_path,
                      const std::optional<std::filesystem::path>& env_path) {
  if (!row.variable.empty()) {
    const std::string variable(row.variable);
    const auto in_environment = environment.find(variable);
    const auto in_file = env_entries.find(variable);
    if (env_path && in_file != env_entries.end() && in_environment != environment.end() &&
        in_environment->second == in_file->second) {
      return ".env at " + env_path->string();
    }
    // A variable set to white space only does not count as an override, so its row falls through
    // to the file and default checks.
    if (in_environment != environment.end() && !agent_proto::text::trim_white_space(in_environment->second).empty()) {
      return "env var " + variable;
    }
  }
  // Credits the file only when its formatted value survived into the effective one and differs
  // from the default. A file that sets 30000 where the default is also 30000 reports "built-in
  // default", and a variable that overrode the file makes the values differ, so the file is not
  // named.
  if (row.file && config_path && *row.file == row.effective && *row.file != row.default_value) {
    return "framework.toml at " + config_path->string();
  }
  return "built-in default";
}

}  // namespace

std::string render_effective_config(const RuntimeConfig& effective, bool explain,
                                    const std::optional<RuntimeConfig>& file_only, const RuntimeConfig& defaults,
                                    const Environment& environment, const Environment& env_entries,
                                    const std::optional<std::filesystem::path>& config_path,
                                    const std::optional<std::filesystem::path>& env_path) {
  const std::vector<Row> rows = build_rows(effective, file_only, defaults, environment);
  // Widths are measured in characters through character_count, so a value with multibyte UTF-8
  // text is padded by characters, not bytes. For keys "a" and "abc", the plain lines start "a   =
  // " and "abc = ".
  std::size_t key_width = 0;
  std::size_t value_width = 0;
  for (const Row& row : rows) {
    key_width = std::max(key_width, agent_cli::character_count(row.key));
    // Measured over every row even in plain mode, where only key_width is used.
    value_width = std::max(value_width, agent_cli::character_count(row.effective));
  }
  std::string out;
  for (const Row& row : rows) {
    agent_cli::append_padded(out, row.key, key_width);
    out += " = ";
    if (explain) {
      // The last column is padded to the widest value, so every "(source: " starts in the same
      // column.
      agent_cli::append_padded(out, row.effective, value_width);
      out += kSourceGap;
      out += "(source: ";
      out += source_of(row, environment, env_entries, config_path, env_path);
      out += ")";
    } else {
      out += row.effective;
    }
    out += '\n';
  }
  return out;
}

std::expected<void, agent_cli::CommandError> print_effective_config(
    const RuntimeConfig& effective, bool explain, const std::optional<RuntimeConfig>& file_only,
    const RuntimeConfig& defaults, const Environment& environment, const Environment& env_entries,
    const std::optional<std::filesystem::path>& config_path, const std::optional<std::filesystem::path>& env_path,
    std::FILE* out) {
  // The whole text is rendered before anything is written, so a failure can only come from the
  // write.
  const std::string text =
      render_effective_config(effective, explain, file_only, defaults, environment, env_entries, config_path, env_path);
  return write_output(out, text);
}

}  // namespace quelmo
