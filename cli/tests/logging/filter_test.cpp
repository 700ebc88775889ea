/*
 * Checks the log filter built from directive text such as "warn,agent_runtime=debug": whether a
 * filter lets an event through, how its highest verbosity is found, and how the strict and lenient
 * readers treat bad pieces. The strict reader yields either a Filter or the first error. The
 * lenient reader yields a filter together with a note for each piece it dropped.
 */
#include "agent_cli/logging/filter.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace agent_cli::logging {
namespace {

using agent_log::Level;

struct EnabledCase {
  std::string_view name;
  std::string_view filter;
  Level level;
  std::string_view target;
  bool passes;
};

// A target covers itself and the paths below it split at "::", never a plain prefix, so
// agent_runtime_x falls to the global level. Among the directives that cover a target, the deepest
// decides; the global level covers what no target does. With no global directive, an uncovered
// target passes nothing. For a repeated target, or a repeated global level, the later directive
// holds, and level names ignore case.
TEST(FilterTest, TheMostSpecificCoveringDirectiveDecides) {
  const std::vector<EnabledCase> cases = {
      {"GlobalLevelPassesItsLevel", "info", Level::info, "quelmo", true},
      {"GlobalLevelPassesLessVerbose", "info", Level::error, "quelmo", true},
      {"GlobalLevelHidesMoreVerbose", "info", Level::debug, "quelmo", false},
      {"TargetCoversItself", "warn,agent_runtime=debug", Level::debug, "agent_runtime", true},
      {"TargetCoversPathsBelow", "warn,agent_runtime=debug", Level::debug, "agent_runtime::process", true},
      {"TargetIsNotAPlainPrefix", "warn,agent_runtime=debug", Level::debug, "agent_runtime_x", false},
      {"OtherTargetsFollowTheGlobalLevel", "warn,agent_runtime=debug", Level::warn, "agent_storage", true},
      {"DeeperTargetWins", "agent_runtime=debug,agent_runtime::process=error", Level::warn, "agent_runtime::process::child", false},
      {"ShallowerTargetStillCoversSiblings", "agent_runtime=debug,agent_runtime::process=error", Level::debug, "agent_runtime::server", true},
      {"OffSilencesATarget", "trace,quelmo=off", Level::error, "quelmo", false},
      {"UncoveredTargetPassesNothing", "agent_runtime=trace", Level::error, "quelmo", false},
      {"LaterDirectiveForTheSameTargetHolds", "quelmo=error,quelmo=debug", Level::debug, "quelmo", true},
      {"LaterGlobalLevelHolds", "debug,error", Level::warn, "quelmo", false},
      {"LevelNamesInAnyCase", "WARN,Quelmo=Trace", Level::trace, "Quelmo", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto filter = parse_strict(c.filter);
    ASSERT_TRUE(filter.has_value()) << filter.error().reason;
    EXPECT_EQ(filter->enabled(c.level, c.target), c.passes);
  }
}

// The verbosity numbers in the directive lists below are 2 for warn, 3 for info, 4 for debug and 5
// for trace, and off gives 0. So "error,quelmo=debug" has a maximum of 4. A default Filter has no
// directives, so its maximum is 0 and it passes nothing.
TEST(FilterTest, MaximumVerbosityIsTheMostVerboseDirective) {
  EXPECT_EQ(parse_strict("error,quelmo=debug")->max_verbosity(), 4);
  EXPECT_EQ(parse_strict("off")->max_verbosity(), 0);
  EXPECT_EQ(Filter().max_verbosity(), 0);
  EXPECT_FALSE(Filter().enabled(Level::error, "quelmo"));
}

struct StrictCase {
  std::string_view name;
  std::string_view text;
  std::vector<Directive> directives;
  std::optional<DirectiveError> error;
};

// Pieces are split at commas and trimmed, and empty pieces are skipped. An error quotes the bad
// piece as written, or the whole text when no piece is left. A second '=' is reported as a bad
// level, not as a bad target. In the parsed list the target directive comes before the global one.
TEST(FilterTest, StrictReadingRefusesTheFirstBadPiece) {
  const std::vector<StrictCase> cases = {
      {"PiecesAreTrimmedAndEmptyOnesSkipped", " info ,, quelmo = debug ,", {{"quelmo", 4}, {"", 3}}, std::nullopt},
      {"UnknownLevel", "info,verbose", {}, DirectiveError{"verbose", "expected a level: off, error, warn, info, debug or trace"}},
      {"UnknownLevelOfATarget", "quelmo=loud,info", {}, DirectiveError{"quelmo=loud", "expected a level: off, error, warn, info, debug or trace"}},
      {"MissingTarget", "=debug", {}, DirectiveError{"=debug", "missing target before `=`"}},
      {"SpaceInsideATarget", "agent runtime=debug", {}, DirectiveError{"agent runtime=debug", "a target has no white space"}},
      {"SecondEquals", "a=b=debug", {}, DirectiveError{"a=b=debug", "expected a level: off, error, warn, info, debug or trace"}},
      {"NothingAtAll", "", {}, DirectiveError{"", "no directives"}},
      {"OnlyCommas", " , ", {}, DirectiveError{" , ", "no directives"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto filter = parse_strict(c.text);
    if (c.error) {
      ASSERT_FALSE(filter.has_value());
      EXPECT_EQ(filter.error(), *c.error);
    } else {
      ASSERT_TRUE(filter.has_value()) << filter.error().reason;
      EXPECT_EQ(filter->directives(), c.directives);
    }
  }
}

struct LenientCase {
  std::string_view name;
  std::string_view text;
  std::vector<Directive> directives;
  std::vector<std::string> notes;
};

// Each dropped piece adds the note "ignoring `piece`: reason", with the strict reader's reason,
// while the other pieces still parse. If nothing survives, the filter has no directives and passes
// nothing. Empty pieces add no note.
TEST(FilterTest, LenientReadingLeavesBadPiecesOutWithANote) {
  const std::vector<LenientCase> cases = {
      {"PlainLevel", "debug", {{"", 4}}, {}},
      {"DirectiveList", "warn,agent_runtime=trace", {{"agent_runtime", 5}, {"", 2}}, {}},
      {"BadPiecesAmongGoodOnes",
       "verbose,quelmo=debug,=info",
       {{"quelmo", 4}},
       {"ignoring `verbose`: expected a level: off, error, warn, info, debug or trace",
        "ignoring `=info`: missing target before `=`"}},
      {"NothingValidPassesNothing", "loud", {}, {"ignoring `loud`: expected a level: off, error, warn, info, debug or trace"}},
      {"EmptyPiecesAreSkippedSilently", ",,", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto lenient = parse_lenient(c.text);
    EXPECT_EQ(lenient.filter.directives(), c.directives);
    EXPECT_EQ(lenient.notes, c.notes);
  }
  EXPECT_FALSE(parse_lenient("loud").filter.enabled(Level::error, "quelmo"));
}

// The clone holds its own directives, so assigning a new filter to the original afterwards leaves
// the clone still passing debug for quelmo.
TEST(FilterTest, ADuplicateIsIndependentOfTheOriginal) {
  Filter original = *parse_strict("info,quelmo=debug");
  const Filter duplicate = original.clone_boxed_filter();
  original = *parse_strict("off");
  EXPECT_TRUE(duplicate.enabled(Level::debug, "quelmo"));
  EXPECT_FALSE(original.enabled(Level::error, "quelmo"));
}

}  // namespace
}  // namespace agent_cli::logging
