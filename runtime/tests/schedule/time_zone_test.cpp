/*
 * Checks TimeZone::find against the time zone database. Listed names are found and report the name
 * exactly as given, aliases such as US/Eastern included. Anything the database does not list finds
 * nothing, including near spellings, paths and the files stored beside the zone data.
 */
#include "agent_runtime/schedule/time_zone.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace agent_runtime::schedule {
namespace {

TEST(TimeZoneTest, FindsNamesTheDatabaseLists) {
  const std::vector<std::string_view> names = {"UTC", "Etc/UTC", "Europe/Berlin", "Asia/Tokyo",
                                               "America/Sao_Paulo", "Pacific/Apia", "US/Eastern"};
  for (const auto name : names) {
    SCOPED_TRACE(name);
    const auto tz = TimeZone::find(name);
    ASSERT_TRUE(tz.has_value());
    // name() returns the name that was passed in, not a canonical form of it.
    EXPECT_EQ(tz->name(), name);
  }
}

TEST(TimeZoneTest, RefusesNamesTheDatabaseDoesNotList) {
  const std::vector<std::string> names = {
      "",
      "Europe/Atlantis",
      "europe/berlin",
      "EUROPE/BERLIN",
      " UTC",
      "UTC ",
      "Europe/Berlin/",
      "/usr/share/zoneinfo/UTC",
      "../zoneinfo/UTC",
      "Europe/../UTC",
      "./UTC",
      "Europe",
      "zone.tab",
      "tzdata.zi",
      "leapseconds",
      "posix/UTC",
      "right/UTC",
      "localtime",
      "../../../../etc/passwd",
      std::string("UTC\0/x", 6),
  };
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    // The last name holds an embedded NUL, so a lookup that stopped at that byte would find UTC.
    EXPECT_FALSE(TimeZone::find(name).has_value());
  }
}

}  // namespace
}  // namespace agent_runtime::schedule
