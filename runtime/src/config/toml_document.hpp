#pragma once

// Parsing the text of the configuration file into a TOML document (toml++), with its syntax
// errors turned into the configuration's located error report.

#include <expected>
#include <string_view>

#include <toml++/toml.h>

#include "agent_runtime/config/config_error.hpp"

namespace agent_runtime::config {

// The document of `text`. Errors: a syntax error, in the parser's words, marked where the parser
// stopped; a key or table defined twice, as "duplicate key `{key}`" marked under the repeated key
// (in the parser's words when the key cannot be made out).
[[nodiscard]] std::expected<toml::table, ConfigError> parse_toml_document(std::string_view text);

}  // namespace agent_runtime::config
