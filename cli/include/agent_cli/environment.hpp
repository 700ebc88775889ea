#pragma once

// How the program reads its environment variables: through a lookup handed down from the entry,
// so the command-line grammar and the colour choice read the real process environment while
// tests give a table of their own. It does not cache or change anything.

#include <functional>
#include <optional>
#include <string>

namespace quelmo {

// The value of the variable `name`, or nothing when it is not set. An empty value is a value.
using EnvironmentLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The lookup over the process environment as it is at each call. Safe to call from any thread
// as long as nothing changes the environment meanwhile.
[[nodiscard]] EnvironmentLookup process_environment();

}  // namespace quelmo
