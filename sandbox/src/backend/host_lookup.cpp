/*
 * Host lookups used when choosing and building sandboxed runs: finding a program on PATH, telling
 * from a kernel release text whether it is at least 5.13, and expanding a leading "~/" against
 * HOME.
 */
#include "agent_sandbox/backend/host_lookup.hpp"

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "agent_proto/text/utf8.hpp"

namespace agent_sandbox::backend {
namespace {

// An unsigned 32-bit decimal number: digits only after one optional "+", no overflow.
std::optional<std::uint32_t> read_release_number(std::string_view text) {
  // from_chars rejects a sign for unsigned types, so the one allowed "+" is taken off here; "+"
  // alone then ends empty and is refused.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::filesystem::path> which(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::string_view rest(path);
  while (true) {
    const std::size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    // An empty PATH entry stands for the current directory, so the bare name is tried; a candidate
    // counts when it is a regular file, with no look at its execute bits.
    const std::filesystem::path candidate =
        dir.empty() ? std::filesystem::path(name) : std::filesystem::path(dir) / name;
    std::error_code ec;
    if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

bool landlock_release_supported(std::string_view release) {
  // Trace: "5.13.0-21-generic\n" cuts to "5.13.0", minor "13", giving true; "6.2\n" keeps its
  // newline in the minor, which is stripped below, and also gives true.
  const std::string_view version = release.substr(0, release.find('-'));
  const std::size_t dot = version.find('.');
  if (dot == std::string_view::npos) return false;
  std::string_view minor_text = version.substr(dot + 1);
  minor_text = minor_text.substr(0, minor_text.find('.'));
  while (minor_text.ends_with('\n')) minor_text.remove_suffix(1);
  const auto major = read_release_number(version.substr(0, dot));
  const auto minor = read_release_number(minor_text);
  if (!major || !minor) return false;
  return *major > 5 || (*major == 5 && *minor >= 13);
}

std::string expand_tilde_linux(std::string_view text) {
  // "~" alone or "~user/x" stays as it is; so does any text when HOME is unset.
  if (text.size() < 2 || !text.starts_with("~/")) return std::string(text);
  const char* home = std::getenv("HOME");
  if (home == nullptr) return std::string(text);
  const std::string_view rest = text.substr(2);
  std::string joined;
  if (rest.starts_with('/') || *home == '\0') {
    // Joining onto an absolute rest, or onto an empty HOME, gives the rest itself.
    joined = rest;
  } else {
    joined = home;
    if (!joined.ends_with('/')) joined.push_back('/');
    joined.append(rest);
  }
  return agent_proto::text::to_utf8_lossy(joined);
}

}  // namespace agent_sandbox::backend
