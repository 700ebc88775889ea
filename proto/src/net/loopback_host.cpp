#include "agent_proto/net/loopback_host.hpp"

#include <string>

#include <boost/asio/ip/address.hpp>
#include <boost/system/error_code.hpp>

#include "agent_proto/text/case.hpp"

namespace agent_proto::net {

bool is_loopback_host(std::string_view host) {
  if (host.size() == 9 && text::lower_ascii(host) == "localhost") return true;
  // The address reader takes an IPv6 zone ("::1%lo"); a zone makes the text more than a bare
  // address, and such a text is not taken as loopback.
  if (host.find('%') != std::string_view::npos) return false;
  boost::system::error_code error;
  const auto address = boost::asio::ip::make_address(std::string(host), error);
  // An IPv6 address is loopback only as ::1; Asio gives an IPv4-mapped ::ffff:127.0.0.1 as an
  // IPv6 address that is not loopback.
  return !error && address.is_loopback();
}

}  // namespace agent_proto::net
