/*
 * Checks `parse_url` against two tables of connection URLs. Each accepted URL must give the
 * expected filename and the `in_memory`, `read_only` and `create` flags. Each refused URL must
 * fail with a `url`-kind driver error whose message matches exactly. `SCOPED_TRACE` tags every
 * failed expectation with the URL of its case.
 */
#include "sqlite/url_options.hpp"

#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace agent_storage::sqlite {
namespace {

TEST(SqliteUrlOptionsTest, ReadsPathsAndOptions) {
  struct Case {
    std::string_view url;
    std::string_view filename;
    bool in_memory;
    bool read_only;
    bool create;
  };
  // In this table `mode=ro` sets `read_only` but leaves `create` true, while `mode=rw` clears
  // `create` instead. `mode=memory` replaces whatever path was given with `:memory:`.
  const std::vector<Case> cases = {
      {"sqlite:/tmp/x.db", "/tmp/x.db", false, false, true},
      {"sqlite:///tmp/x.db", "/tmp/x.db", false, false, true},
      {"sqlite::memory:", ":memory:", true, false, true},
      {"sqlite://:memory:", ":memory:", true, false, true},
      {"sqlite:relative/x.db", "relative/x.db", false, false, true},
      {"sqlite:/tmp/with%20space.db", "/tmp/with space.db", false, false, true},
      {"sqlite:/tmp/x.db?mode=ro", "/tmp/x.db", false, true, true},
      {"sqlite:/tmp/x.db?mode=rw", "/tmp/x.db", false, false, false},
      {"sqlite:/tmp/x.db?mode=memory", ":memory:", true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto options = parse_url(c.url);
    ASSERT_TRUE(options.has_value()) << options.error().message;
    EXPECT_EQ(options->filename, c.filename);
    EXPECT_EQ(options->in_memory, c.in_memory);
    EXPECT_EQ(options->read_only, c.read_only);
    EXPECT_EQ(options->create, c.create);
  }
}

TEST(SqliteUrlOptionsTest, RefusesWhatItCannotRead) {
  struct Case {
    std::string_view url;
    std::string_view message;
  };
  // A non-hex escape (`%zz`) and an escape cut short at the end of the path (`%2`) give the same
  // message.
  const std::vector<Case> cases = {
      {"sqlite:/tmp/x.db?color=blue", "unknown query parameter `color` while parsing connection URL"},
      {"sqlite:/tmp/x.db?mode=fast", "unknown value \"fast\" for `mode`"},
      {"sqlite:", "the URL names no database"},
      {"sqlite:/tmp/bad%zz.db", "invalid percent-encoding in database path"},
      {"sqlite:/tmp/bad%2", "invalid percent-encoding in database path"},
      {"postgres://host/db", "the URL does not start with \"sqlite:\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto options = parse_url(c.url);
    ASSERT_FALSE(options.has_value());
    EXPECT_EQ(options.error().kind, sql::DriverError::Kind::url);
    EXPECT_EQ(options.error().message, c.message);
  }
}

}  // namespace
}  // namespace agent_storage::sqlite
