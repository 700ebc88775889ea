/*
 * Parses a "sqlite:" URL into OpenOptions. The scheme is matched without regard to case. The path
 * before '?' is percent-decoded into the filename, except the literal ":memory:", which is kept as
 * is. Each key=value of the query then adjusts one option, and the first unknown key or value
 * fails with a Kind::url DriverError. Options accumulate and are never reset, so
 * "mode=ro&mode=rwc" sets both read_only and create.
 */
#include "sqlite/url_options.hpp"

#include <string>

#include <fmt/format.h>

namespace agent_storage::sqlite {

namespace {

DriverError url_error(std::string message) {
  return DriverError{DriverError::Kind::url, "sqlite", 0, {}, {}, std::move(message)};
}

// Only the characters of `text` are lowered, and only ASCII ones, so `prefix` must already be
// lowercase; for example, "SQLite:x" matches "sqlite:".
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) {
    return false;
  }
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    if (c != prefix[i]) {
      return false;
    }
  }
  return true;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::expected<std::string, DriverError> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // A '%' needs two more characters after it. In "a%4", i is 1 and i + 2 is 3, which is not
    // below the size 3, so the text is refused instead of read past its end.
    if (i + 2 >= text.size()) {
      return std::unexpected(url_error("invalid percent-encoding in database path"));
    }
    const int high = hex_value(text[i + 1]);
    const int low = hex_value(text[i + 2]);
    if (high < 0 || low < 0) {
      return std::unexpected(url_error("invalid percent-encoding in database path"));
    }
    // For example, "%20" gives 2 * 16 + 0 = 32, a space.
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

std::expected<void, DriverError> apply_option(OpenOptions& options, std::string_view key, std::string_view value) {
  const auto bad_value = [&] { return std::unexpected(url_error(fmt::format("unknown value \"{}\" for `{}`", value, key))); };
  if (key == "mode") {
    if (value == "ro") {
      options.read_only = true;
    } else if (value == "rw") {
      // "rw" only clears create, and SqliteStorage::connect sets create to true again after
      // parsing.
      options.create = false;
    } else if (value == "rwc") {
      options.create = true;
    } else if (value == "memory") {
      options.in_memory = true;
    } else {
      return bad_value();
    }
  } else if (key == "cache") {
    if (value == "shared") {
      options.shared_cache = true;
    } else if (value == "private") {
      options.shared_cache = false;
    } else {
      return bad_value();
    }
  } else if (key == "immutable") {
    if (value == "true") {
      options.immutable = true;
    } else if (value == "false") {
      options.immutable = false;
    } else {
      return bad_value();
    }
  } else if (key == "vfs") {
    options.vfs = std::string(value);
  } else {
    return std::unexpected(url_error(fmt::format("unknown query parameter `{}` while parsing connection URL", key)));
  }
  return {};
}

}  // namespace

std::expected<OpenOptions, DriverError> parse_url(std::string_view url) {
  std::string_view rest;
  if (starts_with_ignoring_case(url, "sqlite://")) {
    rest = url.substr(9);
  } else if (starts_with_ignoring_case(url, "sqlite:")) {
    rest = url.substr(7);
  } else {
    return std::unexpected(url_error("the URL does not start with \"sqlite:\""));
  }
  std::string_view query;
  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  OpenOptions options;
  // This check runs on the raw text, before percent-decoding, so only the unencoded spelling
  // selects an in-memory database here.
  if (rest == ":memory:") {
    options.in_memory = true;
    options.filename = ":memory:";
  } else {
    auto path = percent_decode(rest);
    if (!path) {
      return std::unexpected(std::move(path).error());
    }
    if (path->empty()) {
      return std::unexpected(url_error("the URL names no database"));
    }
    options.filename = std::move(*path);
  }
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Empty pairs, as in "a=1&&b=2" or after a trailing '&', are skipped.
    if (pair.empty()) {
      continue;
    }
    const auto eq = pair.find('=');
    const std::string_view key = pair.substr(0, eq);
    // A pair with no '=' gets an empty value, which the keys mode, cache and immutable refuse,
    // while vfs stores it as the empty name.
    const std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    if (auto applied = apply_option(options, key, value); !applied) {
      return std::unexpected(std::move(applied).error());
    }
  }
  if (options.in_memory && options.filename != ":memory:") {
    // mode=memory names a private in-memory database; the path only labels it.
    options.filename = ":memory:";
  }
  return options;
}

}  // namespace agent_storage::sqlite
