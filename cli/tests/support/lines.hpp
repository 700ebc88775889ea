#pragma once

// Test helper: the lines of a program's output.

#include <string>
#include <vector>

namespace quelmo::test_support {

// The lines of `text`, each without its "\n"; a final line without one counts too.
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

}  // namespace quelmo::test_support
