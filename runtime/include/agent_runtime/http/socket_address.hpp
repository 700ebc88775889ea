#pragma once

// A literal TCP socket address: an IPv4 address and a port ("127.0.0.1:9090"), or an IPv6
// address in square brackets and a port ("[::1]:9090"). It is what the runtime's HTTP listeners
// bind to, read from configuration text. Nothing here looks a name up: a host name, even
// "localhost", is not an address, and neither is an IPv6 address without brackets.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace agent_runtime::http {

// The text of every refusal of `parse_socket_address`.
inline constexpr std::string_view kInvalidSocketAddress = "invalid socket address syntax";

struct SocketAddress {
  enum class Family : std::uint8_t { v4, v6 };

  Family family = Family::v4;
  // The address in its canonical text, without brackets ("127.0.0.1", "::1").
  std::string ip;
  std::uint16_t port = 0;

  // "{ip}:{port}" for IPv4, "[{ip}]:{port}" for IPv6. Cannot fail.
  [[nodiscard]] std::string to_string() const;

  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

// `text` as a literal socket address: a dotted-quad IPv4 address (four decimal parts from 0 to
// 255, no leading zeros), or an IPv6 address (RFC 4291 text, no zone) in square brackets;
// then ":" and a decimal port from 0 to 65535. Anything else, including surrounding blanks, fails
// with kInvalidSocketAddress. Pure.
[[nodiscard]] std::expected<SocketAddress, std::string> parse_socket_address(std::string_view text);

}  // namespace agent_runtime::http
