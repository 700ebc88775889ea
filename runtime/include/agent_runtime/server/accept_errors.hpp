#pragma once

// How a listener tells an accept that failed for a moment from one that failed for good. When
// the process runs out of descriptors (or the system of buffers or memory), every accept fails
// until a connection ends; a listener that retried at once would spin a core and log a line per
// turn, so it pauses for `kAcceptPause` first. Used by every listener of the runtime.

#include <chrono>

#include <boost/system/error_code.hpp>

namespace agent_runtime::server {

// How long accepting pauses after a transient failure; connections that end in the meantime
// free what the next accept needs.
inline constexpr std::chrono::milliseconds kAcceptPause{100};

// Whether an accept failure is the process or the system running short of resources for a
// moment: no descriptor left in the process (EMFILE) or the system (ENFILE), no buffer space, no
// memory.
[[nodiscard]] bool is_transient_accept_error(const boost::system::error_code& error);

}  // namespace agent_runtime::server
