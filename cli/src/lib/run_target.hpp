#pragma once

// What a webhook or a schedule starts, as the listings show it: one target (a worker or a team),
// or the workers of a list. Shared by the text layouts of both.

#include <string>

#include "agent_proto/json/json.hpp"

namespace agent_cli {

// The "target" of `entry` when it is a string (an empty one stays empty); otherwise, when
// "worker_list" is an array, its string elements joined with "," (no space; an array without
// strings gives an empty text); otherwise "?". Pure; never fails.
[[nodiscard]] std::string run_target_text(const agent_proto::Json& entry);

}  // namespace agent_cli
