/*
 * Parses the JSON of an llm.complete request into CompletionOptions and a Context. Options are
 * read leniently: absent options give the defaults, and a member of the wrong type is skipped
 * rather than rejected. The only option error is an options value that is not an object.
 */
#include "agent_runtime/llm/completion_request.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "agent_proto/encoding/codec.hpp"
#include "agent_proto/text/white_space.hpp"

namespace agent_runtime::llm {

using agent_proto::FrameworkError;
using agent_proto::FrameworkErrorCode;
using agent_proto::Json;
using agent_providers::CompletionOptions;
using agent_providers::ToolSpec;

namespace {

const Json* member(const Json& object, std::string_view key) {
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

std::optional<std::string> text_member(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// A text member with white space removed at both ends; absent when nothing is left.
std::optional<std::string> trimmed_member(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  const std::string_view trimmed = agent_proto::text::trim_white_space(value->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Accepts any non-negative integer, signed or unsigned. A negative, fractional or non-numeric
// value reads as absent, so -5 and 12.5 both give no limit.
std::optional<std::uint64_t> max_tokens_member(const Json& object) {
  const Json* value = member(object, "max_tokens");
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value->get<std::int64_t>());
  }
  return std::nullopt;
}

// Only object elements with a text "name" become tools. A missing description becomes empty text,
// and missing parameters become an empty object.
std::vector<ToolSpec> tools_member(const Json& object) {
  std::vector<ToolSpec> tools;
  const Json* value = member(object, "tools");
  if (value == nullptr || !value->is_array()) return tools;
  for (const Json& element : *value) {
    if (!element.is_object()) continue;
    auto name = text_member(element, "name");
    if (!name) continue;
    const Json* parameters = member(element, "parameters");
    tools.push_back(ToolSpec{std::move(*name), text_member(element, "description").value_or(std::string()),
                             parameters != nullptr ? *parameters : Json::object()});
  }
  return tools;
}

}  // namespace

std::expected<CompletionOptions, FrameworkError> parse_options(const Json* options) {
  CompletionOptions read;
  if (options == nullptr) return read;
  if (!options->is_object()) {
    return std::unexpected(
        FrameworkError(FrameworkErrorCode::ProtoMalformedMessage, "llm.complete 'options' must be an object"));
  }
  const Json& object = *options;
  read.max_tokens = max_tokens_member(object);
  if (const Json* temperature = member(object, "temperature"); temperature != nullptr && temperature->is_number()) {
    read.temperature = temperature->get<double>();
  }
  if (const Json* thinking = member(object, "thinking_enabled"); thinking != nullptr && thinking->is_boolean()) {
    read.thinking_enabled = thinking->get<bool>();
  }
  if (const Json* stops = member(object, "stop_sequences"); stops != nullptr && stops->is_array()) {
    // Non-string stop sequences are dropped, while the string ones keep their order.
    for (const Json& element : *stops) {
      if (element.is_string()) read.stop_sequences.push_back(element.get<std::string>());
    }
  }
  // The key and endpoint name are kept exactly as sent. The URL and provider kind are trimmed, so
  // a blank value counts as absent when selects_inline_route decides the route.
  read.api_key = text_member(object, "api_key");
  read.endpoint_name = text_member(object, "endpoint_name");
  read.base_url = trimmed_member(object, "base_url");
  read.provider = trimmed_member(object, "provider");
  read.tools = tools_member(object);
  return read;
}

agent_proto::json::Result<agent_proto::Context> read_request_context(const Json* context) {
  // An absent context is an empty default context; a present but malformed one returns the
  // decoder's error.
  if (context == nullptr) return agent_proto::Context{};
  return agent_proto::encoding::from_json<agent_proto::Context>(*context);
}

}  // namespace agent_runtime::llm
