#pragma once

// How the program words a failure of the operating system: the system's text for the error
// number followed by the number, "No such file or directory (os error 2)".

#include <string>
#include <system_error>

namespace quelmo {

// "{the system's text for `error`} (os error {error})".
[[nodiscard]] inline std::string os_error_text(int error) {
  return std::system_category().message(error) + " (os error " + std::to_string(error) + ")";
}

}  // namespace quelmo
