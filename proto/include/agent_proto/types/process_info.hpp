#pragma once

// What an extension tells the runtime about its process when it registers: its process id, the
// language it is written in and the version of its kit. The registry keeps it with the
// extension's entry. The texts are free text, checked against nothing.

#include <cstdint>
#include <string>

#include "agent_proto/encoding/record.hpp"

namespace agent_proto {

struct ProcessInfo {
  std::uint32_t pid = 0;
  std::string language;
  std::string sdk_version;

  friend bool operator==(const ProcessInfo&, const ProcessInfo&) = default;
};

// Every field required and always written; also read from the array [pid, language, sdk_version].
template <>
struct encoding::Codec<ProcessInfo> : encoding::RecordCodec<ProcessInfo> {};
extern template struct encoding::RecordCodec<ProcessInfo>;

}  // namespace agent_proto
