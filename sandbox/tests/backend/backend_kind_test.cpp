/*
 * Checks that each of the six backend kinds has, as its number, its position in a fixed order, and
 * that name_of gives its expected name.
 */
#include "agent_sandbox/backend/backend_kind.hpp"

#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace agent_sandbox::backend {
namespace {

TEST(BackendKindTest, NamesInTheOrderOfTheNumbers) {
  const std::vector<std::pair<BackendKind, std::string_view>> kinds = {
      {BackendKind::seatbelt, "seatbelt"},     {BackendKind::landlock, "landlock"},
      {BackendKind::bubblewrap, "bubblewrap"}, {BackendKind::appcontainer, "appcontainer"},
      {BackendKind::docker, "docker"},         {BackendKind::unrestricted, "unrestricted"},
  };
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    // Names the kind under test in any failure.
    SCOPED_TRACE(kinds[i].second);
    EXPECT_EQ(static_cast<std::size_t>(kinds[i].first), i);
    EXPECT_EQ(name_of(kinds[i].first), kinds[i].second);
  }
  // The kind must fit in one byte.
  static_assert(sizeof(BackendKind) == 1);
}

}  // namespace
}  // namespace agent_sandbox::backend
