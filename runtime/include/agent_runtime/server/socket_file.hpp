#pragma once

// The file of the runtime's Unix socket. Before binding, a file already at the path is removed
// only when it is a socket that nobody answers (left by a runtime that died); a socket that
// answers belongs to a live runtime and any other file belongs to someone else, and both are
// refused and left as they were. After binding, the socket file is identified by device and
// inode, so that at shutdown the runtime removes the path only while it still names the socket
// it bound, never a file put there since.

#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>

#include "agent_proto/error/framework_error.hpp"

namespace agent_runtime::server {

// The identity of a bound socket file.
struct SocketFileId {
  dev_t device = 0;
  ino_t inode = 0;

  friend bool operator==(const SocketFileId&, const SocketFileId&) = default;
};

// Makes `path` free for binding. Nothing at the path: success. A socket on which a connection
// is refused (or whose peer is gone): removed, success. Errors, all INTERNAL_ERROR, the path
// untouched: "socket path '{path}' is in use by another runtime" when a connection succeeds,
// "socket path '{path}' exists and is not a socket" for any other kind of file, and "cannot
// inspect socket path '{path}': {system error}" when the file cannot be examined or removed.
// Does not follow a symbolic link at the path (it is "not a socket"). Never waits for a peer.
[[nodiscard]] std::expected<void, agent_proto::FrameworkError> clear_stale_socket(const std::string& path);

// The identity of the socket file at `path`; none when there is no socket there.
[[nodiscard]] std::optional<SocketFileId> socket_file_id(const std::string& path);

// Removes `path` when it is still the socket file `bound`; anything else there stays. Failures
// are ignored.
void remove_bound_socket(const std::string& path, SocketFileId bound);

}  // namespace agent_runtime::server
