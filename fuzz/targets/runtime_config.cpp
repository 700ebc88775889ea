// The runtime configuration: a framework.toml text read over the defaults, then the environment
// laid over it. The input is the TOML text, a NUL, and environment lines NAME=VALUE. A refusal's
// text is valid UTF-8 when the input is; a configuration that was read is laid over and shown
// (with its secrets hidden) as valid UTF-8 when the input is.

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>

#include "agent_proto/text/utf8.hpp"
#include "agent_runtime/config/runtime_config.hpp"
#include "support/fuzz_input.hpp"

namespace {

using agent_runtime::config::Environment;
using agent_runtime::config::RuntimeConfig;
using quelmo_fuzz::check;

Environment environment_of(std::string_view lines) {
  Environment environment;
  while (!lines.empty()) {
    const auto end = lines.find('\n');
    const auto line = lines.substr(0, end);
    lines = end == std::string_view::npos ? std::string_view{} : lines.substr(end + 1);
    const auto equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    environment[std::string(line.substr(0, equals))] = std::string(line.substr(equals + 1));
  }
  return environment;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = quelmo_fuzz::as_text(data, size);
  const bool utf8 = agent_proto::text::is_valid_utf8(input);
  const auto parts = quelmo_fuzz::split_parts(input, 2);
  auto config = RuntimeConfig::from_toml(parts[0]);
  if (!config) {
    if (utf8) check(agent_proto::text::is_valid_utf8(config.error().message()), "refusal is valid UTF-8", config.error().message());
    return 0;
  }
  if (parts.size() > 1) config->apply_env_overrides(environment_of(parts[1]));
  std::ostringstream shown;
  shown << *config;
  if (utf8) check(agent_proto::text::is_valid_utf8(shown.str()), "the configuration shows as valid UTF-8", shown.str());
  return 0;
}
