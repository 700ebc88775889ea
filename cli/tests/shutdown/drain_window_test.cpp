// Which source gives the drain window, and which values count.

#include "agent_cli/shutdown/drain_window.hpp"

#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/parse.hpp"

namespace agent_cli::shutdown {
namespace {

// Order of precedence: QUELMO_CLI_SHUTDOWN_DRAIN_MS, then QUELMO_SHUTDOWN_DRAIN_SECS, then the
// configured milliseconds. kConfigured 5000 gives {5, 0}; "1500" ms gives {1, 500000000}. The
// largest millisecond value is split rather than scaled: 18446744073709551615 ms is
// 18446744073709551 s and 615 ms, so nothing overflows. A refused value, as "abc", falls through
// to the next source, and blanks around a number, Unicode blanks included, are trimmed; a leading
// "+" is accepted.
TEST(DrainWindowTest, MillisecondsWinOverSecondsWhichWinOverTheConfiguration) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> environment;
    DrainWindow window;
  };
  constexpr std::uint64_t kConfigured = 5000;
  const std::vector<Case> cases = {
      {"NeitherSet", {}, {5, 0}},
      {"SecondsOnly", {{"QUELMO_SHUTDOWN_DRAIN_SECS", "7"}}, {7, 0}},
      {"MillisecondsOnly", {{"QUELMO_CLI_SHUTDOWN_DRAIN_MS", "1500"}}, {1, 500000000}},
      {"BothSet", {{"QUELMO_CLI_SHUTDOWN_DRAIN_MS", "250"}, {"QUELMO_SHUTDOWN_DRAIN_SECS", "9"}}, {0, 250000000}},
      {"MillisecondsZeroWins", {{"QUELMO_CLI_SHUTDOWN_DRAIN_MS", "0"}, {"QUELMO_SHUTDOWN_DRAIN_SECS", "9"}}, {0, 0}},
      {"SecondsZero", {{"QUELMO_SHUTDOWN_DRAIN_SECS", "0"}}, {0, 0}},
      {"LettersFallThroughToBlankedSeconds",
       {{"QUELMO_CLI_SHUTDOWN_DRAIN_MS", "abc"}, {"QUELMO_SHUTDOWN_DRAIN_SECS", " \t7 \n"}},
       {7, 0}},
      {"PlusSign", {{"QUELMO_SHUTDOWN_DRAIN_SECS", "+10"}}, {10, 0}},
      {"UnicodeBlanks", {{"QUELMO_SHUTDOWN_DRAIN_SECS", "\u00a08\u3000"}}, {8, 0}},
      {"LargestSeconds", {{"QUELMO_SHUTDOWN_DRAIN_SECS", "18446744073709551615"}}, {18446744073709551615ULL, 0}},
      {"LargestMilliseconds",
       {{"QUELMO_CLI_SHUTDOWN_DRAIN_MS", "18446744073709551615"}},
       {18446744073709551ULL, 615000000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resolve_drain_duration(kConfigured, quelmo::test_support::lookup(c.environment)), c.window);
  }
}

TEST(DrainWindowTest, ValuesThatAreNoUnsignedNumberCountAsUnset) {
  const std::vector<std::string> refused = {"",   " ",  "-1", "1.5", "10s", "+",  "-",
                                            "++1", "1 2", "0x10", "18446744073709551616", "\u0661"};
  for (const auto& value : refused) {
    SCOPED_TRACE(value);
    const auto seconds = quelmo::test_support::lookup({{"QUELMO_SHUTDOWN_DRAIN_SECS", value}});
    EXPECT_EQ(resolve_drain_duration(1234, seconds), DrainWindow::from_millis(1234));
    const auto millis = quelmo::test_support::lookup({{"QUELMO_CLI_SHUTDOWN_DRAIN_MS", value}, {"QUELMO_SHUTDOWN_DRAIN_SECS", "3"}});
    EXPECT_EQ(resolve_drain_duration(1234, millis), (DrainWindow{3, 0}));
  }
}

// A window converts only when its milliseconds fit the limit: {1, 500000000} is 1500 ms, kept
// under limit 1500 and refused under 1499. The largest seconds value times 1000 exceeds 64 bits,
// so it yields nothing even under the largest limit, while a window made from the largest
// millisecond count converts back exactly.
TEST(DrainWindowTest, MillisecondsUpToALimit) {
  struct Case {
    DrainWindow window;
    std::uint64_t limit;
    std::optional<std::uint64_t> millis;
  };
  const std::vector<Case> cases = {
      {{0, 0}, 10, 0},
      {{1, 500000000}, 1500, 1500},
      {{1, 500000000}, 1499, std::nullopt},
      {{std::numeric_limits<std::uint64_t>::max(), 0}, std::numeric_limits<std::uint64_t>::max(), std::nullopt},
      {DrainWindow::from_millis(std::numeric_limits<std::uint64_t>::max()), std::numeric_limits<std::uint64_t>::max(),
       std::numeric_limits<std::uint64_t>::max()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.window.seconds << "s " << c.window.nanoseconds << "ns");
    EXPECT_EQ(c.window.millis_up_to(c.limit), c.millis);
  }
}

}  // namespace
}  // namespace agent_cli::shutdown
