#include "agent_async/io_executor.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace agent_async {

boost::asio::any_io_executor io_executor_of(const boost::asio::any_io_executor& executor) {
  boost::asio::any_io_executor inner = executor;
  // Strands nest only as deep as the program builds them; the bound keeps the walk finite.
  for (int depth = 0; depth < 8; ++depth) {
    if (const auto* strand = inner.target<boost::asio::strand<boost::asio::any_io_executor>>()) {
      inner = strand->get_inner_executor();
    } else if (const auto* io_strand = inner.target<boost::asio::strand<boost::asio::io_context::executor_type>>()) {
      return io_strand->get_inner_executor();
    } else {
      break;
    }
  }
  return inner;
}

}  // namespace agent_async
