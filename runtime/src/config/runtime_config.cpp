/*
 * Loads the runtime configuration. RuntimeConfig::from_file reads the whole file through a
 * descriptor that is closed on every path, refuses text that is not valid UTF-8, and hands the
 * text to from_toml. from_toml parses the text, decodes the document into a RuntimeConfig through
 * the record codec declared below, and turns a refused value into an error located in the text.
 * Environment overrides are applied last, both over a file that was read and over the defaults
 * kept when the path cannot be stat'ed.
 */
#include "agent_runtime/config/runtime_config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "agent_log/dispatch.hpp"
#include "agent_proto/encoding/record_impl.hpp"
#include "agent_proto/text/utf8.hpp"
#include "config/toml_document.hpp"
#include "config/toml_readers.hpp"

namespace agent_proto::encoding {

namespace config = agent_runtime::config;

template <>
struct Fields<config::RuntimeConfig> {
  static constexpr auto value = record("RuntimeConfig",
      field("socket_path", &config::RuntimeConfig::socket_path).defaulted(),
      field("websocket_port", &config::RuntimeConfig::websocket_port).defaulted(),
      field("websocket_enabled", &config::RuntimeConfig::websocket_enabled).defaulted(),
      field("websocket_host", &config::RuntimeConfig::websocket_host).defaulted(),
      field("max_extensions", &config::RuntimeConfig::max_extensions).defaulted(),
      field("heartbeat_interval_ms", &config::RuntimeConfig::heartbeat_interval_ms).defaulted(),
      field("heartbeat_miss_threshold", &config::RuntimeConfig::heartbeat_miss_threshold).defaulted(),
      field("budget", &config::RuntimeConfig::budget).defaulted(),
      field("dag", &config::RuntimeConfig::dag).defaulted(),
      field("skills", &config::RuntimeConfig::skills).defaulted(),
      field("session", &config::RuntimeConfig::session).defaulted(),
      field("permissions", &config::RuntimeConfig::permissions).defaulted(),
      field("audit", &config::RuntimeConfig::audit).defaulted(),
      field("telemetry", &config::RuntimeConfig::telemetry).defaulted(),
      field("observability", &config::RuntimeConfig::observability).defaulted(),
      field("tls", &config::RuntimeConfig::tls).defaulted(),
      field("providers", &config::RuntimeConfig::providers).defaulted(),
      field("models", &config::RuntimeConfig::models).defaulted(),
      field("extensions", &config::RuntimeConfig::extensions).defaulted(),
      field("orchestrators", &config::RuntimeConfig::orchestrators).defaulted(),
      field("multi_tenant", &config::RuntimeConfig::multi_tenant).defaulted(),
      field("webhook_ingress", &config::RuntimeConfig::webhook_ingress).defaulted(),
      field("webhook", &config::RuntimeConfig::webhook).defaulted(),
      field("event_bus", &config::RuntimeConfig::event_bus).defaulted(),
      field("auth", &config::RuntimeConfig::auth).defaulted(),
      field("compaction", &config::RuntimeConfig::compaction).defaulted(),
      field("schedule", &config::RuntimeConfig::schedule).defaulted(),
      field("sandbox", &config::RuntimeConfig::sandbox).defaulted(),
      field("timeouts", &config::RuntimeConfig::timeouts).defaulted(),
      field("sdk", &config::RuntimeConfig::sdk).defaulted(),
      field("anthropic", &config::RuntimeConfig::anthropic).defaulted(),
      field("extensions_policy", &config::RuntimeConfig::extensions_policy).defaulted(),
      field("proto", &config::RuntimeConfig::proto).defaulted(),
      field("storage", &config::RuntimeConfig::storage).defaulted(),
      field("conversation", &config::RuntimeConfig::conversation).defaulted(),
      field("durability", &config::RuntimeConfig::durability).defaulted());
};

// Compiles the top-level codec here, where the Fields specialization above, listing every section,
// is visible.
template struct RecordCodec<config::RuntimeConfig>;

}  // namespace agent_proto::encoding

namespace agent_runtime::config {
namespace {

constexpr std::string_view kRuntimeConfigLogTarget = "agent_runtime::config";

// "{text} (os error {number})", the system's words for `error` followed by its number.
ConfigError os_error(int error) {
  // On Linux, errno 2 gives "No such file or directory (os error 2)"; every such failure is
  // reported as unreadable.
  return ConfigError::unreadable(std::system_category().message(error) + " (os error " + std::to_string(error) + ")");
}

// Owns one descriptor and closes it when it goes out of scope, unless it is negative, as after a
// failed open; copying is deleted so that no two owners close the same descriptor.
class ConfigFileDescriptor {
 public:
  explicit ConfigFileDescriptor(int fd) : fd_(fd) {}
  ConfigFileDescriptor(const ConfigFileDescriptor&) = delete;
  ConfigFileDescriptor& operator=(const ConfigFileDescriptor&) = delete;
  ~ConfigFileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads the whole file in 64 KiB steps until read returns 0 at end of file. A read cut short by a
// signal is retried; any other failure returns the errno message, and the owner closes the
// descriptor on each return.
std::expected<std::string, ConfigError> read_config_file(const std::filesystem::path& path) {
  const ConfigFileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return std::unexpected(os_error(errno));
  std::string text;
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

// The report of a value that the records refused: located at the node the reader placed it at,
// or, failing that, named by its key path.
ConfigError refused_value(std::string_view text, const TomlReadTrace& trace, const agent_proto::json::ReadError& error) {
  // The key path is built before the branch, so even an unlocated report names the refused key.
  std::string path = dotted_path(trace.failed_path);
  if (trace.failed_at == nullptr || trace.failed_at->source().begin.line == 0) {
    return ConfigError::unlocated(error.message(), std::move(path));
  }
  const toml::source_region& region = trace.failed_at->source();
  ConfigSpan span{region.begin.line, region.begin.column, region.end.line, region.end.column};
  // A region with no end is shrunk to its start, so the report points at one position instead of
  // an empty range.
  if (span.end_line == 0) {
    span.end_line = span.line;
    span.end_column = span.column;
  }
  return ConfigError::located(text, span, error.message(), std::move(path));
}

}  // namespace

std::string default_socket_path() { return "/tmp/quelmo.sock"; }

// The websocket listens by default on the same host as observability, so changing that default
// moves both.
std::string default_websocket_host() { return default_observability_host(); }

// Parse errors are returned unchanged; the decoder records in trace the keys it skipped and, on
// failure, the path and node where it failed.
std::expected<RuntimeConfig, ConfigError> RuntimeConfig::from_toml(std::string_view text) {
  auto document = parse_toml_document(text);
  if (!document) return std::unexpected(std::move(document).error());
  TomlReadTrace trace;
  auto config = agent_proto::encoding::Codec<RuntimeConfig>::read(TomlIn(*document, trace, nullptr));
  // Unknown keys are no error; listing them lets a misspelt key be found.
  for (const auto& key : trace.skipped_keys) {
    agent_log::debug(kRuntimeConfigLogTarget, "configuration key is not defined; skipped", {{"key", key}});
  }
  // Skipped keys are logged before this test, so they are listed even when a later value is
  // refused.
  if (!config) return std::unexpected(refused_value(text, trace, config.error()));
  return std::move(*config);
}

std::expected<RuntimeConfig, ConfigError> RuntimeConfig::from_file(const std::filesystem::path& path,
                                                                   const Environment& env) {
  // The stat result only decides whether there is a file to read; on any stat failure the defaults
  // are kept.
  struct stat info {};
  RuntimeConfig config;
  if (::stat(path.c_str(), &info) == 0) {
    auto text = read_config_file(path);
    if (!text) return std::unexpected(std::move(text).error());
    // UTF-8 is checked on the whole text before from_toml sees it.
    if (!agent_proto::text::is_valid_utf8(*text)) {
      return std::unexpected(ConfigError::unreadable("stream did not contain valid UTF-8"));
    }
    auto read = from_toml(*text);
    if (!read) return std::unexpected(std::move(read).error());
    config = std::move(*read);
  }
  // Runs on both paths and after the file is read, so whatever it sets replaces values read from
  // the file.
  config.apply_env_overrides(env);
  return config;
}

// Writes the configuration in the codec's text form.
std::ostream& operator<<(std::ostream& out, const RuntimeConfig& config) {
  return out << agent_proto::encoding::to_text(config);
}

}  // namespace agent_runtime::config
