/*
 * Gets an orchestrator's system prompt text and assembles the final prompt. read_system_prompt
 * returns inline text directly and refuses files named by a declaration. Files named by
 * configuration are read on the blocking pool. Every failure becomes a plan error carrying the
 * path and the I/O reason.
 */
#include "agent_runtime/orchestrator/system_prompt.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <system_error>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "agent_proto/json/text_writer.hpp"
#include "agent_proto/text/utf8.hpp"
#include "agent_runtime/orchestrator/plan_error.hpp"

namespace agent_runtime::orchestrator {

namespace {

// The whole of a regular file, or the text of why it cannot be had. Opened without waiting, so
// that a FIFO named by mistake cannot hold a thread of the blocking pool.
std::expected<std::string, std::string> read_prompt_file(const std::string& path) {
  int fd = -1;
  do {
    // The open is retried while it is interrupted by a signal.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(std::system_category().message(errno));
  // Closes the descriptor on every return after a successful open.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::unexpected(std::system_category().message(errno));
  // A directory gets the system's EISDIR text. A FIFO, device or socket is rejected by the check
  // below.
  if (S_ISDIR(info.st_mode)) return std::unexpected(std::system_category().message(EISDIR));
  if (!S_ISREG(info.st_mode)) return std::unexpected(std::string("not a regular file"));
  std::string content;
  char buffer[64 * 1024];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // Reading runs to end of file rather than trusting st_size, so the whole of a file that grows
    // during the read is taken.
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::system_category().message(errno));
    }
    content.append(buffer, static_cast<std::size_t>(n));
  }
  // The whole content is checked once at the end; invalid UTF-8 anywhere rejects the file.
  if (!agent_proto::text::is_valid_utf8(content)) {
    return std::unexpected(std::string("stream did not contain valid UTF-8"));
  }
  return content;
}

agent_proto::FrameworkError unreadable(const std::string& orchestrator, const std::string& path, std::string why) {
  return plan_error(orchestrator, kPromptUnreadableReason,
                    agent_proto::Json{{"path", path}, {"io_error", std::move(why)}});
}

}  // namespace

agent_async::Task<std::expected<std::string, agent_proto::FrameworkError>> read_system_prompt(
    SystemPromptSource source, std::string orchestrator, agent_async::BlockingPool& pool) {
  if (auto* text = std::get_if<Inline>(&source)) co_return std::move(text->text);
  const Path file = std::get<Path>(std::move(source));
  if (file.origin != PromptFileOrigin::configuration) {
    co_return std::unexpected(unreadable(orchestrator, file.path, std::string(kDeclaredPromptFileRefused)));
  }
  // The captured references stay valid because the coroutine awaits the pool's run before leaving
  // this scope.
  std::expected<std::string, std::string> content = std::unexpected(std::string());
  // A named std::function: GCC keeps a lambda temporary in the coroutine frame otherwise.
  std::function<void()> work = [&content, &file] { content = read_prompt_file(file.path); };
  co_await pool.run(std::move(work));
  if (!content) co_return std::unexpected(unreadable(orchestrator, file.path, std::move(content).error()));
  co_return std::move(*content);
}

std::string assemble_system_prompt(std::string_view preamble, std::string_view prompt,
                                   const agent_proto::Json& snapshot) {
  std::string out;
  // The layout is the preamble, a blank line, the prompt, a blank line, a heading, and then the
  // indented JSON snapshot.
  out.append(preamble).append("\n\n").append(prompt).append("\n\nAvailable capabilities:\n");
  out.append(agent_proto::json::dump_indented(snapshot));
  return out;
}

}  // namespace agent_runtime::orchestrator
