/*
 * Scans a JSON value for references that permission checks care about: URL hosts, environment
 * variables written as $NAME or ${NAME}, file paths and bare host names. walk descends arrays and
 * objects, hands each string and its nearest member name to classify, and appends every reference
 * found. Arrays pass their own key on to their elements, so every string in {"paths": ["/a",
 * "/b"]} is read as a path. Members listed as unchecked, by name and exact value, are skipped
 * whole.
 */
#include "agent_runtime/permissions/argument_scan.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <utility>

#include "agent_proto/json/exact_equal.hpp"
#include "agent_proto/text/case.hpp"
#include "agent_proto/text/white_space.hpp"

namespace agent_runtime::permissions {
namespace {

using agent_proto::Json;

constexpr std::array<std::string_view, 6> kUrlSchemes = {"https://", "http://", "wss://", "ws://", "ftp://", "ssh://"};

// Compared with the lower-cased member name, so "Path" or "FILE_PATH" count too.
constexpr std::array<std::string_view, 10> kPathKeys = {
    "dir", "cwd", "path", "file", "paths", "filename", "filepath", "file_path", "directory", "working_dir"};

constexpr std::array<std::string_view, 10> kHostKeys = {"url",       "urls",   "host",    "hosts",    "hostname",
                                                        "hostnames", "domain", "domains", "endpoint", "endpoints"};

bool is_one_of(std::string_view word, std::span<const std::string_view> words) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

// The host of a URL, from the lower-cased string; none when the string is no URL or its host is
// empty. The authority ends at the first "/", "\", "?" or "#", so an "@" in the path, query or
// fragment never moves the host, and only the authority's last "@" ends its user part.
std::optional<std::string> url_host(const std::string& lowered) {
  for (const std::string_view scheme : kUrlSchemes) {
    if (!std::string_view(lowered).starts_with(scheme)) continue;
    std::string_view authority = std::string_view(lowered).substr(scheme.size());
    authority = authority.substr(0, authority.find_first_of("/\\?#"));
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    const std::string_view host = authority.substr(0, authority.find(':'));
    if (host.empty()) return std::nullopt;
    return std::string(host);
  }
  return std::nullopt;
}

// A name must start with an upper-case letter or underscore, followed by upper-case letters,
// digits or underscores; "path" and "1X" fail.
bool is_env_name(std::string_view name) {
  if (name.empty()) return false;
  const auto upper_or_underscore = [](char c) { return (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!upper_or_underscore(name.front())) return false;
  return std::all_of(name.begin() + 1, name.end(),
                     [&](char c) { return upper_or_underscore(c) || (c >= '0' && c <= '9'); });
}

// The variable that "${NAME}" or "$NAME" names, or none.
std::optional<std::string> env_name(std::string_view text) {
  // "$HOME" and "${HOME}" both give HOME. "${home}", "${}" and "$HOME/x" give none, because the
  // whole rest must be a name.
  if (!text.starts_with('$')) return std::nullopt;
  std::string_view name = text.substr(1);
  if (name.starts_with('{')) {
    if (!name.ends_with('}') || name.size() < 2) return std::nullopt;
    name = name.substr(1, name.size() - 2);
  }
  if (!is_env_name(name)) return std::nullopt;
  return std::string(name);
}

// True when white space, as the shared helper judges it, begins at any byte offset.
bool holds_white_space(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (agent_proto::text::leading_white_space_length(text.substr(i)) > 0) return true;
  }
  return false;
}

// Order decides the kind: a URL wins, then an env reference, and only after that does the member
// name matter. A string with no key is never a path or a bare host.
std::optional<Reference> classify(const std::string& text, std::optional<std::string_view> key) {
  if (text.empty()) return std::nullopt;
  if (auto host = url_host(agent_proto::text::lower_ascii(text))) {
    return Reference{ReferenceKind::network, std::move(*host)};
  }
  if (auto name = env_name(text)) return Reference{ReferenceKind::env_var, std::move(*name)};
  if (!key) return std::nullopt;
  const std::string lowered_key = agent_proto::text::lower_ascii(*key);
  if (is_one_of(lowered_key, kPathKeys)) {
    // A path needs a slash, a backslash or a leading "~": "notes.txt" under "file" is not
    // reported, but "~/notes.txt" is.
    if (text.find_first_of("/\\") != std::string::npos || text.starts_with('~')) {
      return Reference{ReferenceKind::fs_path, text};
    }
    return std::nullopt;
  }
  if (is_one_of(lowered_key, kHostKeys)) {
    if (auto host = parse_bare_host(text)) return Reference{ReferenceKind::network, std::move(*host)};
  }
  return std::nullopt;
}

// Skips a member only when both its name and its value match an entry exactly; the same name with
// another value is still scanned.
bool is_unchecked(std::string_view name, const Json& member, std::span<const UncheckedMember> unchecked) {
  for (const UncheckedMember& skipped : unchecked) {
    if (skipped.name == name && agent_proto::json::exact_equal(skipped.value, member)) return true;
  }
  return false;
}

// `walk` at nesting level `level` (the level `value` would open if it is an array or object).
bool walk_at(const Json& value, std::optional<std::string_view> key, std::vector<Reference>& found,
             std::span<const UncheckedMember> unchecked, std::size_t level) {
  // Only containers count against the limit. walk starts at 1, so a top-level object is level 1. A
  // container that would open a level above kMaxScanNesting stops the whole walk with false, and
  // anything found before that stays in found.
  if (value.is_array() || value.is_object()) {
    if (level > kMaxScanNesting) return false;
  }
  if (value.is_array()) {
    for (const Json& element : value) {
      if (!walk_at(element, key, found, unchecked, level + 1)) return false;
    }
    return true;
  }
  if (value.is_object()) {
    // The value's members are held in ascending byte order of their names.
    for (const auto& [name, member] : value.items()) {
      if (!unchecked.empty() && is_unchecked(name, member, unchecked)) continue;
      // Each member's own name becomes the key for its value, replacing the key passed down from
      // the parent.
      if (!walk_at(member, std::string_view(name), found, unchecked, level + 1)) return false;
    }
    return true;
  }
  // Numbers, booleans and null never yield a reference.
  if (value.is_string()) {
    if (auto reference = classify(value.get_ref<const std::string&>(), key)) found.push_back(std::move(*reference));
  }
  return true;
}

}  // namespace

bool walk(const Json& value, std::optional<std::string_view> key, std::vector<Reference>& found,
          std::span<const UncheckedMember> unchecked) {
  return walk_at(value, key, found, unchecked, 1);
}

// Reduces host-like text to a lower-cased host without its port. "[::1]:443" gives "::1",
// "fe80::1" stays whole because it has two colons, and "Example.com:443" gives "example.com". Text
// with inner white space or a slash, "[]", or a single-label name other than localhost gives none.
std::optional<std::string> parse_bare_host(std::string_view text) {
  const std::string_view trimmed = agent_proto::text::trim_white_space(text);
  if (trimmed.empty() || holds_white_space(trimmed) || trimmed.find_first_of("/\\") != std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view host;
  if (trimmed.starts_with('[')) {
    const auto close = trimmed.find(']');
    if (close == std::string_view::npos || close == 1) return std::nullopt;
    host = trimmed.substr(1, close - 1);
  } else if (std::count(trimmed.begin(), trimmed.end(), ':') >= 2) {
    host = trimmed;
  } else {
    host = trimmed.substr(0, trimmed.find(':'));
    if (host.empty()) return std::nullopt;
    if (host.find('.') == std::string_view::npos && agent_proto::text::lower_ascii(host) != "localhost") {
      return std::nullopt;
    }
  }
  return agent_proto::text::lower_ascii(host);
}

}  // namespace agent_runtime::permissions
