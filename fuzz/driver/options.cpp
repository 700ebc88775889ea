#include "driver/options.hpp"

#include <charconv>
#include <fstream>
#include <sstream>
#include <string_view>

namespace quelmo_fuzz {
namespace {

template <class T>
bool read_number(std::string_view text, T& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc{} && end == text.data() + text.size();
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The token of one dictionary line, or nothing when the line is not "…" with an optional
// name= before it.
std::optional<std::string> token_of(std::string_view line) {
  const auto open = line.find('"');
  if (open == std::string_view::npos || line.size() < open + 2 || line.back() != '"') return std::nullopt;
  const std::string_view quoted = line.substr(open + 1, line.size() - open - 2);
  std::string token;
  for (std::size_t i = 0; i < quoted.size(); ++i) {
    if (quoted[i] != '\\') {
      token += quoted[i];
      continue;
    }
    if (++i == quoted.size()) return std::nullopt;
    if (quoted[i] == 'x') {
      if (i + 2 >= quoted.size()) return std::nullopt;
      const int high = hex_digit(quoted[i + 1]);
      const int low = hex_digit(quoted[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      token += static_cast<char>(high * 16 + low);
      i += 2;
    } else {
      token += quoted[i];
    }
  }
  return token;
}

}  // namespace

std::expected<Options, std::string> parse_options(const std::vector<std::string>& arguments) {
  Options options;
  for (const auto& argument : arguments) {
    const std::string_view text(argument);
    if (!text.starts_with("-")) {
      options.paths.push_back(argument);
      continue;
    }
    const auto equals = text.find('=');
    if (equals == std::string_view::npos) return std::unexpected("unknown option " + argument);
    const auto name = text.substr(1, equals - 1);
    const auto value = text.substr(equals + 1);
    bool ok = true;
    if (name == "max_total_time") {
      ok = read_number(value, options.max_total_time);
    } else if (name == "runs") {
      ok = read_number(value, options.runs);
    } else if (name == "seed") {
      std::uint64_t seed = 0;
      ok = read_number(value, seed);
      options.seed = seed;
    } else if (name == "max_len") {
      ok = read_number(value, options.max_len) && options.max_len > 0;
    } else if (name == "dict") {
      options.dictionaries.emplace_back(value);
    } else if (name == "timeout") {
      ok = read_number(value, options.timeout) && options.timeout > 0;
    } else if (name == "slow_ms") {
      ok = read_number(value, options.slow_ms) && options.slow_ms > 0;
    } else if (name == "rss_limit_mb") {
      ok = read_number(value, options.rss_limit_mb);
    } else if (name == "artifact_prefix") {
      options.artifact_prefix = value;
    } else if (name == "print_every") {
      ok = read_number(value, options.print_every) && options.print_every > 0;
    } else {
      return std::unexpected("unknown option " + argument);
    }
    if (!ok) return std::unexpected("bad value in " + argument);
  }
  return options;
}

std::expected<std::vector<std::string>, std::string> read_dictionary(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("cannot read dictionary " + path);
  std::vector<std::string> tokens;
  std::string line;
  std::size_t number = 0;
  while (std::getline(in, line)) {
    ++number;
    std::string_view trimmed(line);
    while (!trimmed.empty() && (trimmed.front() == ' ' || trimmed.front() == '\t')) trimmed.remove_prefix(1);
    while (!trimmed.empty() && (trimmed.back() == ' ' || trimmed.back() == '\t' || trimmed.back() == '\r')) {
      trimmed.remove_suffix(1);
    }
    if (trimmed.empty() || trimmed.front() == '#') continue;
    auto token = token_of(trimmed);
    if (!token) return std::unexpected(path + ":" + std::to_string(number) + ": not a dictionary line");
    tokens.push_back(std::move(*token));
  }
  return tokens;
}

}  // namespace quelmo_fuzz
