#pragma once

// Waiting, bounded, for a condition that another thread makes true (a clean-up that follows the
// end of a connection, a row a task writes).

#include <chrono>
#include <functional>
#include <thread>

namespace agent_runtime::test_support {

// Waits, bounded (30 s), until `holds` is true; false when it never became true.
inline bool eventually(const std::function<bool()>& holds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    if (holds()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return holds();
}

}  // namespace agent_runtime::test_support
