#include "agent_cli/run_command.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace agent_cli {
namespace {

TEST(RunCommandTest, WorkerNamesAreSplitAtEveryCommaAndTrimmed) {
  struct Case {
    std::string workers;
    std::vector<std::string> names;
  };
  const std::vector<Case> cases = {
      {"a", {"a"}},
      {"a,b", {"a", "b"}},
      {"a, b,", {"a", "b", ""}},
      {" a ,\tb\n", {"a", "b"}},
      {"a,,b", {"a", "", "b"}},
      {"", {""}},
      {",", {"", ""}},
      {"  ", {""}},
      // White space inside a name stays; Unicode white space at the ends goes.
      {"big worker,\u00A0c\u3000", {"big worker", "c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("'" + c.workers + "'");
    EXPECT_EQ(split_worker_names(c.workers), c.names);
  }
}

}  // namespace
}  // namespace agent_cli
