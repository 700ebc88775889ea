/*
 * Decides whether a JSON member name denotes a secret, either by an exact case-insensitive match
 * against a fixed list or by a secret suffix. It also copies a JSON value with every such member's
 * value replaced by the redacted marker, at any depth.
 */
#include "agent_runtime/audit/secret_redaction.hpp"

#include <array>
#include <string>

#include "agent_proto/text/case.hpp"

namespace agent_runtime::audit {

namespace {

using agent_proto::Json;

constexpr std::array<std::string_view, 11> kSecretNames = {
    "key",    "api_key",       "apikey",     "password",    "passwd", "secret",
    "token",  "authorization", "credential", "credentials", "bearer",
};

constexpr std::array<std::string_view, 4> kSecretSuffixes = {"_key", "_token", "_secret", "_password"};

}  // namespace

bool is_secret_key_name(std::string_view name) {
  // Every secret name and suffix is at most 13 bytes long, so only that many bytes at the end of
  // a name need lower-casing.
  constexpr std::size_t kLongestPattern = 13;
  const std::string tail =
      agent_proto::text::lower_ascii(name.size() > kLongestPattern ? name.substr(name.size() - kLongestPattern) : name);
  // A whole-name match is possible only for names of at most 13 bytes, where tail holds the entire
  // lower-cased name; a longer tail is only a suffix. For example, "X_Api_Token" lower-cases to
  // "x_api_token", which ends with "_token".
  if (name.size() <= kLongestPattern) {
    for (const std::string_view secret : kSecretNames) {
      if (tail == secret) return true;
    }
  }
  for (const std::string_view suffix : kSecretSuffixes) {
    if (std::string_view(tail).ends_with(suffix)) return true;
  }
  return false;
}

Json redact_known_secret_keys(const Json& value) {
  if (value.is_object()) {
    Json copy = Json::object();
    for (const auto& [name, member] : value.items()) {
      copy[name] = is_secret_key_name(name) ? Json(std::string(kRedacted)) : redact_known_secret_keys(member);
    }
    return copy;
  }
  if (value.is_array()) {
    Json copy = Json::array();
    for (const auto& element : value) copy.push_back(redact_known_secret_keys(element));
    return copy;
  }
  return value;
}

}  // namespace agent_runtime::audit
