/*
 * Parses a PHC hash string field by field without copying. The text after the leading "$" is split
 * at every "$". The first field must be the algorithm name, and each later field is recognised by
 * its shape in a fixed order: an optional "v=" version, an optional parameter list (a field
 * holding "="), an optional salt, an optional hash, then nothing more. Each accepted piece is a
 * view into the input. The hash is base64-decoded only to check it, and the decoded bytes are
 * dropped.
 */
#include "agent_auth/phc_string.hpp"

#include <algorithm>
#include <charconv>

#include "agent_crypto/base64.hpp"

namespace agent_auth::phc {
namespace {

// Limits the algorithm identifier and each parameter name.
constexpr std::size_t kMaxNameLength = 32;

bool is_lower_alnum_or_dash(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

// Allows "." and "-" beside base64's own characters. "=" is excluded, so no value or salt can
// contain one.
bool is_b64_or_extra(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' || c == '+' ||
         c == '.' || c == '-';
}

bool is_name(std::string_view text) {
  return !text.empty() && text.size() <= kMaxNameLength && std::all_of(text.begin(), text.end(), is_lower_alnum_or_dash);
}

bool is_value(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), is_b64_or_extra);
}

// The fields of the text after its leading "$", split at every "$".
std::vector<std::string_view> split_fields(std::string_view text) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find('$', start);
    fields.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return fields;
}

std::optional<std::uint32_t> parse_decimal(std::string_view text) {
  // Digits only, so "+19", "-1" and " 19" are refused before from_chars sees them.
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint32_t value = 0;
  const auto [end, fault] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A value above 4294967295 makes from_chars report out of range, which gives none.
  if (fault != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::expected<void, std::string> parse_parameters(std::string_view field, PhcString& out) {
  std::size_t start = 0;
  while (true) {
    const std::size_t end = field.find(',', start);
    // "m=19456,t=2,p=1" yields three pairs. An empty piece, as in "m=1,,t=2", has no "=" and fails
    // as a bad name.
    const std::string_view pair = field.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    const std::size_t equals = pair.find('=');
    if (equals == std::string_view::npos || !is_name(pair.substr(0, equals))) {
      return std::unexpected("invalid parameter name");
    }
    const std::string_view name = pair.substr(0, equals);
    // Only the first "=" splits, so "a=b=c" has value "b=c", which then fails the value check.
    const std::string_view value = pair.substr(equals + 1);
    if (!is_value(value)) return std::unexpected("invalid parameter value");
    // A linear search over earlier names keeps every name unique.
    const bool seen = std::any_of(out.parameters.begin(), out.parameters.end(),
                                  [&](const auto& existing) { return existing.first == name; });
    if (seen) return std::unexpected("duplicate parameter");
    out.parameters.emplace_back(name, value);
    if (end == std::string_view::npos) return {};
    start = end + 1;
  }
}

}  // namespace

std::expected<PhcString, std::string> parse_phc_string(std::string_view text) {
  if (!text.starts_with('$')) return std::unexpected("missing leading '$'");
  const std::vector<std::string_view> fields = split_fields(text.substr(1));
  // Rejects "$", "$$x" and a trailing "$" up front, so the later checks never see an empty field.
  if (std::any_of(fields.begin(), fields.end(), [](std::string_view f) { return f.empty(); })) {
    return std::unexpected("empty field");
  }

  PhcString out;
  std::size_t next = 0;
  if (!is_name(fields[next])) return std::unexpected("invalid algorithm identifier");
  out.algorithm = fields[next++];

  // Tested before the parameter check, since "v=19" also contains "=".
  if (next < fields.size() && fields[next].starts_with("v=")) {
    out.version = parse_decimal(fields[next].substr(2));
    if (!out.version) return std::unexpected("invalid version");
    ++next;
  }
  // Only one parameter field is taken. In "$argon2id$m=1$t=2" the second field goes to the salt
  // check and fails as "invalid salt".
  if (next < fields.size() && fields[next].find('=') != std::string_view::npos) {
    if (auto parsed = parse_parameters(fields[next], out); !parsed) return std::unexpected(std::move(parsed).error());
    ++next;
  }
  if (next < fields.size()) {
    if (!is_value(fields[next])) return std::unexpected("invalid salt");
    out.salt = fields[next++];
  }
  if (next < fields.size()) {
    // Only validates: the field must decode as unpadded base64, and padding is forbidden.
    auto decoded = agent_crypto::base64::decode(fields[next], agent_crypto::base64::Padding::forbidden);
    if (!decoded) return std::unexpected("invalid hash: " + std::move(decoded).error());
    out.hash = fields[next++];
  }
  // Any field after the hash ends parsing with this error.
  if (next < fields.size()) return std::unexpected("too many fields");
  return out;
}

}  // namespace agent_auth::phc
