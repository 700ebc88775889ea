/*
 * Manages the file of the runtime's Unix listening socket. Before binding, clear_stale_socket
 * removes a socket file that no peer answers on, and refuses when the path is not a socket or a
 * peer still accepts there. socket_file_id records which file was bound by its device and inode.
 * remove_bound_socket unlinks the path later only while it is still that same file, so a file that
 * has replaced it is left in place.
 */
#include "agent_runtime/server/socket_file.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <system_error>

namespace agent_runtime::server {
namespace {

using agent_proto::FrameworkError;
using agent_proto::FrameworkErrorCode;

FrameworkError socket_path_error(std::string message) {
  return FrameworkError(FrameworkErrorCode::InternalError, std::move(message));
}

FrameworkError cannot_inspect(const std::string& path, int error) {
  return socket_path_error(
      fmt::format("cannot inspect socket path '{}': {}", path, std::generic_category().message(error)));
}

// Whether a peer accepts connections at the socket `path`: true when one does, false when the
// connection is refused or the peer is gone; the errno of any other failure.
std::expected<bool, int> socket_answers(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address was zeroed and sun_path must keep a terminating zero, so a path exactly as long as
  // sun_path is refused.
  if (path.size() >= sizeof(address.sun_path)) return std::unexpected(ENAMETOOLONG);
  std::memcpy(address.sun_path, path.data(), path.size());
  // Non-blocking so that the probe never waits on a listener that is slow to accept.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(errno);
  const int connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  // errno is saved before close, which could overwrite it.
  const int error = connected == 0 ? 0 : errno;
  ::close(fd);
  // A listener whose backlog is full answers EAGAIN on a non-blocking connect: it is alive.
  if (connected == 0 || error == EAGAIN || error == EINPROGRESS) return true;
  // ENOENT here means the file vanished between the lstat and the connect.
  if (error == ECONNREFUSED || error == ENOENT) return false;
  return std::unexpected(error);
}

}  // namespace

std::expected<void, FrameworkError> clear_stale_socket(const std::string& path) {
  struct stat status {};
  // lstat judges a symbolic link at the path itself, not its target, so a link to a socket fails
  // the check below.
  if (::lstat(path.c_str(), &status) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(cannot_inspect(path, errno));
  }
  if (!S_ISSOCK(status.st_mode)) {
    return std::unexpected(socket_path_error(fmt::format("socket path '{}' exists and is not a socket", path)));
  }
  auto answers = socket_answers(path);
  if (!answers) return std::unexpected(cannot_inspect(path, answers.error()));
  if (*answers) {
    return std::unexpected(socket_path_error(fmt::format("socket path '{}' is in use by another runtime", path)));
  }
  // ENOENT means the file went away after the probe, which leaves the path clear as wanted.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(cannot_inspect(path, errno));
  return {};
}

std::optional<SocketFileId> socket_file_id(const std::string& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0 || !S_ISSOCK(status.st_mode)) return std::nullopt;
  return SocketFileId{status.st_dev, status.st_ino};
}

void remove_bound_socket(const std::string& path, SocketFileId bound) {
  // Compares device and inode; when the path is gone, is not a socket or is a different file,
  // nothing is unlinked. A failed unlink is ignored.
  if (socket_file_id(path) == bound) static_cast<void>(::unlink(path.c_str()));
}

}  // namespace agent_runtime::server
