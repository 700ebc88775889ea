#include "agent_runtime/http/socket_address.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <optional>

namespace agent_runtime::http {

namespace {

std::unexpected<std::string> refused() { return std::unexpected(std::string(kInvalidSocketAddress)); }

// Decimal digits only, at least one, at most 65535. Leading zeros are digits like any other.
std::optional<std::uint16_t> read_port(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// The canonical text of the address `text` of `family` (AF_INET or AF_INET6), or none when
// `text` is not one. inet_pton refuses leading zeros in IPv4 parts, zones and blanks.
std::optional<std::string> canonical_ip(int family, std::string_view text) {
  // The copy is handed on as a C string, which would end at an embedded NUL.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string copy(text);
  std::array<unsigned char, sizeof(in6_addr)> bytes{};
  if (::inet_pton(family, copy.c_str(), bytes.data()) != 1) return std::nullopt;
  std::array<char, INET6_ADDRSTRLEN> out{};
  if (::inet_ntop(family, bytes.data(), out.data(), out.size()) == nullptr) return std::nullopt;
  return std::string(out.data());
}

}  // namespace

std::string SocketAddress::to_string() const {
  if (family == Family::v6) return "[" + ip + "]:" + std::to_string(port);
  return ip + ":" + std::to_string(port);
}

std::expected<SocketAddress, std::string> parse_socket_address(std::string_view text) {
  SocketAddress address;
  std::string_view host;
  std::string_view port;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return refused();
    address.family = SocketAddress::Family::v6;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return refused();
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  const auto port_number = read_port(port);
  if (!port_number) return refused();
  const auto ip = canonical_ip(address.family == SocketAddress::Family::v6 ? AF_INET6 : AF_INET, host);
  if (!ip) return refused();
  address.ip = *ip;
  address.port = *port_number;
  return address;
}

}  // namespace agent_runtime::http
