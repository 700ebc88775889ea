#include "agent_async/io_executor.hpp"

#include <memory>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/detail/scheduler.hpp>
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

namespace {

// The io_context of `executor` when it is an io_context's executor with the properties `Bits`,
// or null.
template <unsigned int Bits>
boost::asio::io_context* io_context_with(const boost::asio::any_io_executor& executor) {
  using Executor = boost::asio::io_context::basic_executor_type<std::allocator<void>, Bits>;
  const auto* target = executor.target<Executor>();
  return target == nullptr ? nullptr : &target->context();
}

// The io_context of `executor` when it is one of an io_context's executors (with any of the
// properties an executor can be given), or null.
template <unsigned int... Bits>
boost::asio::io_context* io_context_of(const boost::asio::any_io_executor& executor,
                                       std::integer_sequence<unsigned int, Bits...>) {
  boost::asio::io_context* found = nullptr;
  static_cast<void>(((found = io_context_with<Bits>(executor), found != nullptr) || ...));
  return found;
}

}  // namespace

bool runs_on_one_thread(const boost::asio::any_io_executor& executor) {
  boost::asio::io_context* io = io_context_of(io_executor_of(executor), std::make_integer_sequence<unsigned int, 8>());
  if (io == nullptr) return false;
  // The io_context keeps the hint in its scheduler, which it registered as a service when it was
  // made; no public call reads it back.
  return boost::asio::use_service<boost::asio::detail::scheduler>(*io).concurrency_hint() == 1;
}

boost::asio::any_io_executor serial_executor(const boost::asio::any_io_executor& executor) {
  boost::asio::any_io_executor inner = io_executor_of(executor);
  if (runs_on_one_thread(inner)) return inner;
  return boost::asio::make_strand(inner);
}

}  // namespace agent_async
