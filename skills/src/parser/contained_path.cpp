#include "agent_skills/parser/contained_path.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <system_error>

#include "agent_proto/text/utf8.hpp"

namespace agent_skills::parser {
namespace {

namespace fs = std::filesystem;

// Both paths are resolved (absolute, no links, no "." or ".."), so a component-wise prefix test
// decides containment; "/a/bc" is not inside "/a/b".
bool is_within(const fs::path& resolved, const fs::path& root) {
  return std::mismatch(root.begin(), root.end(), resolved.begin(), resolved.end()).first == root.end();
}

std::string os_text(int error) { return std::generic_category().message(error); }

std::string too_large(const fs::path& path) {
  return path.string() + " is larger than " + std::to_string(kMaxTextFileBytes) + " bytes";
}

// Closes the descriptor when the read ends, however it ends.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::expected<fs::path, std::string> resolve_inside(const fs::path& root, const fs::path& path) {
  std::error_code ec;
  const fs::path resolved_root = fs::canonical(root, ec);
  if (ec) return std::unexpected(ec.message());
  fs::path resolved = fs::canonical(path, ec);
  if (ec) return std::unexpected(ec.message());
  if (!is_within(resolved, resolved_root)) return std::unexpected(std::string(kOutsideSkillDirectory));
  return resolved;
}

std::expected<std::string, std::string> read_text_inside(const fs::path& root, const fs::path& path) {
  auto resolved = resolve_inside(root, path);
  if (!resolved) return std::unexpected(std::move(resolved).error());
  // The resolved path has no links left; O_NOFOLLOW keeps its last component from being swapped
  // for one before the open, and O_NONBLOCK keeps a pipe from holding the open forever.
  Descriptor file(::open(resolved->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (file.get() < 0) return std::unexpected(os_text(errno));
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return std::unexpected(os_text(errno));
  if (S_ISDIR(info.st_mode)) return std::unexpected(os_text(EISDIR));
  if (!S_ISREG(info.st_mode)) return std::unexpected(std::string("not a regular file"));
  if (static_cast<std::uintmax_t>(info.st_size) > kMaxTextFileBytes) return std::unexpected(too_large(path));
  std::string content;
  char buffer[16384];
  // One byte past the limit is enough to tell a file that grew after the size check.
  while (content.size() <= kMaxTextFileBytes) {
    const std::size_t wanted = std::min(sizeof buffer, kMaxTextFileBytes + 1 - content.size());
    const ssize_t n = ::read(file.get(), buffer, wanted);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_text(errno));
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  if (content.size() > kMaxTextFileBytes) return std::unexpected(too_large(path));
  if (!agent_proto::text::is_valid_utf8(content)) return std::unexpected(std::string("file is not valid UTF-8"));
  return content;
}

}  // namespace agent_skills::parser
