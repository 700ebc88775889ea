/*
 * Reads a request URL into a Target and checks a Request before it is sent. parse_target parses
 * the URL with Boost.URL and then applies its own rules. It rejects any scheme other than http or
 * https, an empty host, an IPvFuture host, a host containing '%', and port 0. From the host type
 * it sets is_address and loopback, and it builds the request path with its query. prepare runs
 * parse_target, then checks header names and values, then applies the plain-HTTP credential rule.
 * redact_url strips user-info so that every error message shows the URL without it.
 */
#include "http/target.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <boost/url/ipv4_address.hpp>
#include <boost/url/ipv6_address.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

namespace agent_providers::http {

namespace {

// Letters, digits and the listed symbols. Bytes 0x80 and above match neither test, so non-ASCII
// names fail.
bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// The cast keeps bytes 0x80 and above from turning negative and passing as below 0x20. Those bytes
// pass, so UTF-8 text is allowed; only C0 controls other than tab, and DEL, fail.
bool is_valid_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\t') || byte == 0x7f;
  });
}

// ASCII-only folding. Passing both ranges to std::equal makes strings of different length unequal.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

}  // namespace

std::string redact_url(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  const auto authority_start = scheme_end + 3;
  const auto authority_end = url.find_first_of("/?#", authority_start);
  const auto authority =
      url.substr(authority_start,
                 authority_end == std::string_view::npos ? std::string_view::npos : authority_end - authority_start);
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, authority_start));
  out.append(url.substr(authority_start + at + 1));
  return out;
}

std::expected<Target, HttpError> parse_target(std::string_view url) {
  const std::string display = redact_url(url);
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) {
    return std::unexpected(HttpError{fmt::format("invalid URL '{}'", display)});
  }
  const boost::urls::url_view& view = *parsed;
  Target target;
  target.display = display;
  if (view.scheme_id() == boost::urls::scheme::https) {
    target.tls = true;
  } else if (view.scheme_id() != boost::urls::scheme::http) {
    return std::unexpected(
        HttpError{fmt::format("unsupported URL scheme '{}' in '{}'", std::string_view(view.scheme()), display)});
  }
  // This is the host without IPv6 brackets. A '%' anywhere in it, such as percent-encoding, is
  // reported with the same no-host message.
  const auto address = std::string_view(view.encoded_host_address());
  if (address.empty() || view.host_type() == boost::urls::host_type::ipvfuture ||
      address.find('%') != std::string_view::npos) {
    return std::unexpected(HttpError{fmt::format("URL '{}' has no host", display)});
  }
  target.host = std::string(address);
  switch (view.host_type()) {
    case boost::urls::host_type::ipv4:
      target.is_address = true;
      target.loopback = view.host_ipv4_address().is_loopback();
      break;
    case boost::urls::host_type::ipv6: {
      target.is_address = true;
      const auto v6 = view.host_ipv6_address();
      target.loopback = v6.is_loopback() || (v6.is_v4_mapped() && v6.to_bytes()[12] == 127);
      break;
    }
    default:
      // Only the exact name, in any letter case; "localhost." or "a.localhost" is not loopback.
      target.loopback = equals_ignoring_case(target.host, "localhost");
      break;
  }
  target.port = target.tls ? 443 : 80;
  if (view.has_port() && !view.port().empty()) {
    target.port = view.port_number();
    if (target.port == 0) return std::unexpected(HttpError{fmt::format("invalid port in URL '{}'", display)});
  }
  // This is the URL's own spelling: brackets for IPv6, and the port only when the URL wrote one.
  target.host_header = std::string(std::string_view(view.encoded_host_and_port()));
  const auto path = std::string_view(view.encoded_path());
  target.path = fmt::format("{}{}{}", path.empty() ? "/" : path, view.has_query() ? "?" : "",
                            std::string_view(view.encoded_query()));
  return target;
}

// Checks run in order: URL, then each header in turn (name before value), then credentials. The
// first failure is returned, and the message shows the header name but never its value.
std::expected<PreparedRequest, HttpError> prepare(Request request) {
  auto target = parse_target(request.url);
  if (!target) return std::unexpected(std::move(target).error());
  for (const auto& header : request.headers) {
    if (header.name.empty() || !std::all_of(header.name.begin(), header.name.end(), is_token_char)) {
      return std::unexpected(HttpError{fmt::format("'{}' is not a valid header name", header.name)});
    }
    if (!is_valid_header_value(header.value)) {
      return std::unexpected(
          HttpError{fmt::format("header '{}' has a value that is not a valid header value", header.name)});
    }
  }
  if (request.carries_credentials && !target->tls && !target->loopback) {
    return std::unexpected(HttpError{
        fmt::format("refusing to send credentials over plain http to '{}', which is not a loopback address; use https",
                    target->host)});
  }
  return PreparedRequest{std::move(*target), std::move(request)};
}

}  // namespace agent_providers::http
