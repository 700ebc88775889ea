/*
 * Checks that each of the four backend types, held behind a SharedBackend, reports its own class
 * name as debug text and the matching BackendKind.
 */
#include "agent_sandbox/backend/sandbox_backend.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_sandbox/backend/bubblewrap_backend.hpp"
#include "agent_sandbox/backend/docker_backend.hpp"
#include "agent_sandbox/backend/landlock_backend.hpp"
#include "agent_sandbox/backend/unrestricted_backend.hpp"
#include "support/sandbox_testing.hpp"

namespace agent_sandbox::backend {
namespace {

using test_support::debug_text;

TEST(SandboxBackendTest, EachBackendNamesItsTypeAndKind) {
  struct Case {
    SharedBackend backend;
    std::string debug;
    BackendKind kind;
  };
  // Every backend is default-constructed, and these expectations hold whatever the host has
  // installed.
  const std::vector<Case> cases = {
      {std::make_shared<const UnrestrictedBackend>(), "UnrestrictedBackend", BackendKind::unrestricted},
      {std::make_shared<const LinuxLandlockBackend>(), "LinuxLandlockBackend", BackendKind::landlock},
      {std::make_shared<const LinuxBubblewrapBackend>(), "LinuxBubblewrapBackend", BackendKind::bubblewrap},
      {std::make_shared<const DockerBackend>(), "DockerBackend", BackendKind::docker},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(debug_text(*c.backend), c.debug);
    EXPECT_EQ(c.backend->kind(), c.kind);
  }
}

}  // namespace
}  // namespace agent_sandbox::backend
