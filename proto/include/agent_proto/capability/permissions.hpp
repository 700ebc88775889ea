#pragma once

// The permissions an extension asks for when it registers: the file-system paths, network
// destinations and environment variables it wants to use. The server records them per extension
// and the permission checks read them; this record only carries the three lists, in the order
// declared, duplicates kept. It says nothing about whether a grant is allowed.

#include <string>
#include <vector>

#include "agent_proto/encoding/record.hpp"

namespace agent_proto {

struct Permissions {
  std::vector<std::string> fs_paths;
  std::vector<std::string> network;
  std::vector<std::string> env_vars;

  friend bool operator==(const Permissions&, const Permissions&) = default;
};

// Every list defaults to empty when absent and is left out when empty; also read from the array
// of up to three lists in declaration order. Errors name "struct Permissions".
template <>
struct encoding::Codec<Permissions> : encoding::RecordCodec<Permissions> {};
extern template struct encoding::RecordCodec<Permissions>;

}  // namespace agent_proto
