/*
 * Sends an extension's output pipes to the log. `start_forwarding` adopts the pipe descriptor into
 * an asio stream and spawns `forward` on the given executor. `forward` reads chunks into a fixed
 * buffer, cuts them into lines with `OutputLines`, and logs each line through `log_output_line`.
 * Standard output is logged at info level and standard error at warn level.
 */
#include "process/output_forwarding.hpp"

#include <array>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent_async/log_completion.hpp"
#include "agent_log/dispatch.hpp"
#include "agent_proto/text/utf8.hpp"
#include "process/output_lines.hpp"

namespace agent_runtime::process {
// Named rather than anonymous: a coroutine frame may not hold members of internal linkage.
namespace forwarding_detail {

namespace asio = boost::asio;

constexpr std::size_t kReadBufferBytes = 8192;
constexpr std::string_view kOutputForwardingLogTarget = "agent_runtime::process";

// The pipe and the name are taken by value, so the coroutine frame owns them after
// `start_forwarding` has returned.
agent_async::Task<void> forward(asio::posix::stream_descriptor pipe, std::string name, OutputStream stream) {
  std::array<char, kReadBufferBytes> buffer{};
  OutputLines lines;
  for (;;) {
    // `as_tuple` delivers errors as values rather than exceptions; the end of the stream arrives
    // as an error code.
    auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    // Bytes that came with the error are fed before `ec` is tested, so nothing from the final read
    // is dropped.
    for (const std::string& line : lines.feed(std::string_view(buffer.data(), n))) {
      log_output_line(name, stream, line);
    }
    if (ec) break;
  }
  // Logs a last line that had no line feed.
  if (auto last = lines.finish()) log_output_line(name, stream, *last);
}

}  // namespace forwarding_detail

void log_output_line(std::string_view name, OutputStream stream, std::string_view line) {
  const bool is_output = stream == OutputStream::standard_output;
  const auto level = is_output ? agent_log::Level::info : agent_log::Level::warn;
  const std::string_view target = forwarding_detail::kOutputForwardingLogTarget;
  // Testing the level first skips the UTF-8 conversion for filtered events.
  if (!agent_log::enabled(level, target)) return;
  agent_log::log(level, target, agent_proto::text::to_utf8_lossy(line),
                 {{"extension", name}, {"stream", is_output ? "stdout" : "stderr"}});
}

std::error_code start_forwarding(const boost::asio::any_io_executor& executor, agent_sandbox::process::OwnedFd pipe,
                                 std::string name, OutputStream stream) {
  namespace asio = boost::asio;
  asio::posix::stream_descriptor descriptor(executor);
  boost::system::error_code ec;
  // On failure `pipe` still owns the descriptor and closes it when it goes out of scope.
  descriptor.assign(pipe.get(), ec);
  if (ec) return ec;
  // Ownership is released only after `assign` succeeded, so from then on only `descriptor` closes
  // the descriptor.
  static_cast<void>(pipe.release());
  asio::co_spawn(executor, forwarding_detail::forward(std::move(descriptor), std::move(name), stream),
                 agent_async::LogCompletion{"extension output forwarding"});
  return {};
}

}  // namespace agent_runtime::process
