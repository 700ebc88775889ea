#pragma once

// The text of a transport failure inside a client error: for an operating-system error its
// text and number ("Connection refused (os error 111)"), for any other its own message.

#include <string>

#include <boost/system/error_code.hpp>

namespace agent_sdk::client {

[[nodiscard]] inline std::string transport_error_text(const boost::system::error_code& error) {
  if (error.category() == boost::system::system_category() || error.category() == boost::system::generic_category()) {
    return error.message() + " (os error " + std::to_string(error.value()) + ")";
  }
  return error.message();
}

}  // namespace agent_sdk::client
