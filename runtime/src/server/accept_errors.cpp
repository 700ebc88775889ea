#include "agent_runtime/server/accept_errors.hpp"

#include <cerrno>

#include <boost/asio/error.hpp>

namespace agent_runtime::server {

// Returns true only for running out of descriptors, buffer space or memory, or for a
// system-category ENFILE. Every other accept error returns false.
bool is_transient_accept_error(const boost::system::error_code& error) {
  namespace asio = boost::asio;
  return error == asio::error::no_descriptors || error == asio::error::no_buffer_space ||
         error == asio::error::no_memory || (error.category() == boost::system::system_category() && error.value() == ENFILE);
}

}  // namespace agent_runtime::server
