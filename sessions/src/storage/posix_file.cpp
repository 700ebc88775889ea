#include "posix_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

namespace agent_sessions::storage::posix {
namespace {

// Closes a descriptor once; close errors matter only where the caller asks for them.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }

  int get() const { return fd_; }
  // Closes now and returns the errno of close(2), or 0.
  int close() {
    const int result = ::close(fd_);
    fd_ = -1;
    return result == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

int open_retrying(const char* path, int flags, mode_t mode = 0) {
  int fd = -1;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

bool is_existing_directory(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

std::string os_error_text(int error) {
  if (error == kNotRegularFile) return "not a regular file";
  if (error == kFileTooLarge) return "file too large";
  return std::system_category().message(error);
}

std::expected<std::string, int> read_whole_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; only regular files are read,
  // so neither a FIFO nor a device such as /dev/zero can hold or flood the read.
  Descriptor fd(open_retrying(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return std::unexpected(errno);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(errno);
  if (S_ISDIR(info.st_mode)) return std::unexpected(EISDIR);
  if (!S_ISREG(info.st_mode)) return std::unexpected(kNotRegularFile);
  if (info.st_size > 0 && static_cast<std::uint64_t>(info.st_size) > max_bytes) return std::unexpected(kFileTooLarge);
  std::string content;
  if (info.st_size > 0) content.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[64 * 1024];
  while (true) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    content.append(buffer, static_cast<std::size_t>(n));
    // The file may have grown since its size was read.
    if (content.size() > max_bytes) return std::unexpected(kFileTooLarge);
  }
  return content;
}

std::expected<void, int> write_file_synced(const std::filesystem::path& path, std::string_view data) {
  Descriptor fd(open_retrying(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (fd.get() < 0) return std::unexpected(errno);
  while (!data.empty()) {
    const ssize_t n = ::write(fd.get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd.get()) != 0) return std::unexpected(errno);
  if (const int error = fd.close(); error != 0) return std::unexpected(error);
  return {};
}

std::expected<void, int> sync_directory(const std::filesystem::path& dir) {
  const std::filesystem::path target = dir.empty() ? std::filesystem::path(".") : dir;
  Descriptor fd(open_retrying(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(errno);
  // Some file systems have no way to sync a directory and say so with EINVAL; the rename is then
  // as durable as that file system makes it.
  if (::fsync(fd.get()) != 0 && errno != EINVAL) return std::unexpected(errno);
  return {};
}

std::expected<void, int> make_directories(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  // The missing directories from `dir` up to the first one that exists, created top down.
  std::vector<std::filesystem::path> missing;
  std::filesystem::path current = dir;
  while (true) {
    struct stat info {};
    if (::stat(current.c_str(), &info) == 0) {
      if (!S_ISDIR(info.st_mode)) return std::unexpected(missing.empty() ? EEXIST : ENOTDIR);
      break;
    }
    if (errno != ENOENT) return std::unexpected(errno);
    missing.push_back(current);
    std::filesystem::path parent = current.parent_path();
    if (parent.empty() || parent == current) break;
    current = std::move(parent);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // Another process may create the same directory at the same time; what exists is used.
    if (::mkdir(it->c_str(), 0700) != 0 && !(errno == EEXIST && is_existing_directory(*it))) return std::unexpected(errno);
  }
  return {};
}

}  // namespace agent_sessions::storage::posix
