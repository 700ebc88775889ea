#pragma once

// The target of the log lines that `quelmo start` writes itself: "quelmo", the program's own
// module, whatever file of the command writes them.

#include <string_view>

namespace quelmo::start {

inline constexpr std::string_view kLogTarget = "quelmo";

}  // namespace quelmo::start
