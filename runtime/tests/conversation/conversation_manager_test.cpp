// The conversation manager's rooms map, lookups and their error, the storage slot, turn and
// conversation identifiers on a manual clock, and the room descriptor.

#include "agent_runtime/conversation/conversation_manager.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "agent_async/blocking_pool.hpp"
#include "agent_async/manual_clock.hpp"
#include "agent_proto/encoding/codec.hpp"
#include "agent_proto/json/exact_equal.hpp"
#include "agent_proto/json/text_reader.hpp"
#include "agent_proto/json/text_writer.hpp"
#include "support/run_task.hpp"
#include "support/test_databases.hpp"

namespace agent_runtime::conversation {
namespace {

using agent_async::ManualClock;
using agent_async::WallTime;
using agent_proto::IdScheme;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// Builds a UTC wall time from a calendar date plus an offset past midnight; sys_days counts days
// from the Unix epoch, so kStart is midnight of 2026-01-01 plus 123 ms.
WallTime utc(std::chrono::year_month_day day, nanoseconds since_midnight = nanoseconds(0)) {
  return WallTime(std::chrono::sys_days(day).time_since_epoch()) + since_midnight;
}

// The fixture clock starts here, so the NewYear2026 ULID case expects this instant's millisecond
// count as its prefix.
const WallTime kStart = utc(std::chrono::year{2026} / 1 / 1, milliseconds(123));

// True only when every character is a digit or a through f, so an uppercase hex digit fails the
// check.
bool is_lower_hex(std::string_view text) {
  return text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Holds `room` under ("acme", "race") in `manager`, which outlives the task; whether it won.
agent_async::Task<bool> insert_race_room(ConversationManager* manager, RoomHandle room) {
  // Wraps insert_if_absent in a Task so that run_concurrently can schedule many inserts at once;
  // every call uses the same key, so all of them race for one slot.
  co_return manager->insert_if_absent(ConversationManager::key("acme", "race"), std::move(room));
}

// A manager over a manual clock, with a room factory.
class ConversationManagerTest : public testing::Test {
 protected:
  // Small capacities are enough because no test in this file reads telemetry events.
  static observability::TelemetryBus bus() {
    auto bus = observability::TelemetryBus::new_with_capacities(16, 16);
    if (!bus) ADD_FAILURE() << bus.error().text();
    return std::move(*bus);
  }

  // A new room of `name` in `tenant_id`, not yet held.
  static RoomHandle new_room(std::string tenant_id, std::string name) {
    // The room carries only its tenant and name, and it is not inserted, so it can serve as a
    // competitor in a race or as a stranger handle with equal contents.
    Room room;
    room.config.tenant_id = std::move(tenant_id);
    room.config.name = std::move(name);
    return std::make_shared<GuardedRoom>(std::move(room));
  }

  // Holds a new room under (tenant_id, name) and returns it.
  RoomHandle hold(std::string tenant_id, std::string name) {
    // EXPECT_TRUE turns an insert of a key that is already held into a test failure instead of a
    // silent no-op; the new handle is returned either way.
    RoomHandle room = new_room(tenant_id, name);
    EXPECT_TRUE(manager_.insert_if_absent(ConversationManager::key(tenant_id, name), room));
    return room;
  }

  // clock_ is declared before manager_, so it is constructed first and can be passed to the
  // manager; set_wall and advance then change the time that next_id reads.
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(kStart);
  ConversationManager manager_{observability::MetricsHandle::create(), bus(), clock_};
};

// Lookups need an exact match on both tenant and name, with no fallback to "default", no case
// folding and no trimming.
TEST_F(ConversationManagerTest, FindsARoomOnlyUnderItsTenantAndName) {
  const RoomHandle acme = hold("acme", "review");
  const RoomHandle other = hold("globex", "review");
  const RoomHandle named_default = hold("default", "standup");
  EXPECT_NE(acme, other);

  struct Case {
    std::string_view name;
    std::string tenant_id;
    std::string room;
    RoomHandle expected;  // null: not found
  };
  // When expected is null, the case checks the not-found error instead of a handle.
  const std::vector<Case> cases = {
      {"HeldRoom", "acme", "review", acme},
      {"SameNameOtherTenant", "globex", "review", other},
      {"TenantWithoutThatName", "initech", "review", nullptr},
      {"EmptyTenantIsNotDefault", "", "standup", nullptr},
      {"DefaultTenant", "default", "standup", named_default},
      {"NamesCompareByteForByte", "acme", "Review", nullptr},
      {"NoTrimmingHere", "acme ", "review", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // rooms_contains and expect_room must agree on every case.
    EXPECT_EQ(manager_.rooms_contains(ConversationManager::key(c.tenant_id, c.room)), c.expected != nullptr);
    auto found = manager_.expect_room(c.tenant_id, c.room);
    if (c.expected) {
      ASSERT_TRUE(found.has_value()) << found.error().text();
      EXPECT_EQ(*found, c.expected);
      continue;
    }
    ASSERT_FALSE(found.has_value());
    EXPECT_EQ(found.error().code, agent_proto::FrameworkErrorCode::ConversationNotFound);
    // The message quotes both texts verbatim, for example "conversation 'review' not found for
    // tenant 'initech'".
    EXPECT_EQ(found.error().message, "conversation '" + c.room + "' not found for tenant '" + c.tenant_id + "'");
    // The details must be exactly an object with name and tenant_id, because exact_equal rejects
    // extra or differently typed fields.
    agent_proto::Json details = agent_proto::Json::object();
    details["name"] = c.room;
    details["tenant_id"] = c.tenant_id;
    ASSERT_TRUE(found.error().details.has_value());
    EXPECT_TRUE(agent_proto::json::exact_equal(*found.error().details, details))
        << agent_proto::json::dump(*found.error().details);
    // A missing conversation is reported as not retryable.
    EXPECT_FALSE(found.error().retryable);
  }
}

// The empty tenant and "default" are separate keys, so holding ("default", "standup") leaves ("",
// "standup") free to insert.
TEST_F(ConversationManagerTest, TheEmptyTenantHoldsRoomsOfItsOwn) {
  const RoomHandle named_default = hold("default", "standup");
  EXPECT_FALSE(manager_.rooms_contains(ConversationManager::key("", "standup")));
  const RoomHandle empty = new_room("", "standup");
  EXPECT_TRUE(manager_.insert_if_absent(ConversationManager::key("", "standup"), empty));
  EXPECT_EQ(manager_.expect_room("", "standup").value(), empty);
  EXPECT_EQ(manager_.expect_room("default", "standup").value(), named_default);
}

// ("ab", "c") and ("a", "bc") both concatenate to "abc"; the key must keep the two texts apart,
// and RoomKeyHash must give them different hashes.
TEST_F(ConversationManagerTest, KeysHoldBothTextsApart) {
  const RoomHandle first = hold("ab", "c");
  EXPECT_FALSE(manager_.rooms_contains(ConversationManager::key("a", "bc")));
  const RoomHandle second = hold("a", "bc");
  EXPECT_EQ(manager_.expect_room("ab", "c").value(), first);
  EXPECT_EQ(manager_.expect_room("a", "bc").value(), second);
  EXPECT_NE(RoomKeyHash{}(ConversationManager::key("ab", "c")), RoomKeyHash{}(ConversationManager::key("a", "bc")));
}

// Each of the 64 tasks offers a different handle under one key; exactly one insert may report
// true, and the stored handle must be that winner's.
TEST_F(ConversationManagerTest, OfSixtyFourConcurrentInsertsOfOneKeyExactlyOneWins) {
  constexpr std::size_t kTasks = 64;
  std::vector<RoomHandle> rooms;
  std::vector<agent_async::Task<bool>> tasks;
  for (std::size_t i = 0; i < kTasks; ++i) {
    rooms.push_back(new_room("acme", "race"));
    tasks.push_back(insert_race_room(&manager_, rooms.back()));
  }
  const auto inserted = test_support::run_concurrently(std::move(tasks), 8);
  std::size_t winners = 0;
  RoomHandle winner;
  for (std::size_t i = 0; i < kTasks; ++i) {
    // Every task must complete without error before its bool result is read.
    ASSERT_TRUE(inserted[i].has_value());
    if (*inserted[i]) {
      ++winners;
      // Keeps the winning handle so it can be compared with what the manager stores.
      winner = rooms[i];
    }
  }
  EXPECT_EQ(winners, 1u);
  EXPECT_EQ(manager_.expect_room("acme", "race").value(), winner);
  // A snapshot size of one shows that no losing insert left a second entry behind.
  EXPECT_EQ(manager_.snapshot().size(), 1u);
}

// remove_if_same removes only when the stored handle is the same pointer: a stranger with equal
// contents, or the right handle under a different key, removes nothing, and a second removal fails
// once the key is gone.
TEST_F(ConversationManagerTest, RemovesARoomOnlyThroughItsOwnHandle) {
  const RoomHandle held = hold("acme", "review");
  const RoomHandle stranger = new_room("acme", "review");
  const RoomKey key = ConversationManager::key("acme", "review");
  EXPECT_FALSE(manager_.remove_if_same(key, stranger));
  EXPECT_EQ(manager_.expect_room("acme", "review").value(), held);
  EXPECT_FALSE(manager_.remove_if_same(ConversationManager::key("globex", "review"), held));
  EXPECT_TRUE(manager_.remove_if_same(key, held));
  EXPECT_FALSE(manager_.rooms_contains(key));
  EXPECT_FALSE(manager_.remove_if_same(key, held));
  // Once the key is freed, a different handle can take it.
  EXPECT_TRUE(manager_.insert_if_absent(key, stranger));
  EXPECT_EQ(manager_.expect_room("acme", "review").value(), stranger);
}

// Forty rooms alternate between the empty tenant and "acme"; the snapshot must list every (tenant,
// name) pair once, each with the handle that a lookup returns.
TEST_F(ConversationManagerTest, SnapshotCopiesEveryKeyWithItsHandle) {
  EXPECT_TRUE(manager_.snapshot().empty());
  std::set<std::pair<std::string, std::string>> expected;
  std::vector<RoomHandle> held;
  for (int i = 0; i < 40; ++i) {
    const std::string tenant = i % 2 == 0 ? "" : "acme";
    const std::string name = "room-" + std::to_string(i);
    held.push_back(hold(tenant, name));
    expected.emplace(tenant, name);
  }
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& [key, room] : manager_.snapshot()) {
    seen.emplace(key.tenant_id, key.name);
    EXPECT_EQ(room, manager_.expect_room(key.tenant_id, key.name).value());
    // Each handle's own configuration name must match the key it is stored under.
    EXPECT_EQ(room->room.config.name, key.name);
  }
  EXPECT_EQ(seen, expected);
}

// The storage slot reads as null until something is installed, and each install replaces the
// handle that was there before.
TEST_F(ConversationManagerTest, StorageSlotStartsEmptyAndHoldsWhatIsInstalled) {
  EXPECT_EQ(test_support::run_task(manager_.storage_handle()).value_or(nullptr), nullptr);
  auto blocking = std::make_shared<agent_async::BlockingPool>(1);
  test_support::SqliteTestDatabase database(blocking);
  // Two storages opened on one database differ only by pointer, which is enough to show that the
  // second install replaced the first.
  const std::shared_ptr<agent_storage::Storage> first = database.open_storage();
  const std::shared_ptr<agent_storage::Storage> second = database.open_storage();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  ASSERT_TRUE(test_support::run_void_task(manager_.install_storage(first)));
  EXPECT_EQ(test_support::run_task(manager_.storage_handle()).value_or(nullptr), first);
  ASSERT_TRUE(test_support::run_void_task(manager_.install_storage(second)));
  EXPECT_EQ(test_support::run_task(manager_.storage_handle()).value_or(nullptr), second);
}

// An empty tenant gives the bare name; any other tenant gives tenant + ':' + name with no
// escaping, so a tenant of " " gives " :r" and colons inside the name are kept.
TEST(ConversationIdTest, IsTheNameAloneForTheEmptyTenant) {
  struct Case {
    std::string_view tenant_id;
    std::string_view name;
    std::string_view id;
  };
  const std::vector<Case> cases = {
      {"", "review", "review"},
      {"default", "review", "default:review"},
      {"acme", "design: v2", "acme:design: v2"},
      {" ", "r", " :r"},
      {"acme", "", "acme:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tenant_id) + "|" + std::string(c.name));
    EXPECT_EQ(ConversationManager::conversation_id(c.tenant_id, c.name), c.id);
  }
}

// A ULID id is 32 lowercase hex digits; the first 16 are the wall time's whole milliseconds since
// the Unix epoch, zero-padded (one second is 1000 = 0x3e8), 999999 ns truncates to 0, and any time
// before the epoch gives an all-zero prefix.
TEST_F(ConversationManagerTest, UlidTurnIdsBeginWithTheirMillisecond) {
  struct Case {
    std::string_view name;
    WallTime wall;
    std::string_view prefix;
  };
  const WallTime epoch{};
  const std::vector<Case> cases = {
      {"Epoch", epoch, "0000000000000000"},
      {"JustBeforeTheFirstMillisecond", epoch + nanoseconds(999999), "0000000000000000"},
      {"FirstMillisecond", epoch + milliseconds(1), "0000000000000001"},
      {"OneSecond", epoch + std::chrono::seconds(1), "00000000000003e8"},
      {"NewYear2026", kStart, "0000019b76daa87b"},
      {"LastInstant", WallTime(nanoseconds(std::numeric_limits<std::int64_t>::max())), "000008637bd05af6"},
      {"JustBeforeTheEpoch", epoch - nanoseconds(1), "0000000000000000"},
      {"Year1969", utc(std::chrono::year{1969} / 7 / 20), "0000000000000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The wall time is set before each id, because next_id reads the clock when it is called.
    clock_->set_wall(c.wall);
    auto id = manager_.next_id(IdScheme::ulid);
    ASSERT_TRUE(id.has_value()) << id.error().text();
    ASSERT_EQ(id->size(), 32u);
    EXPECT_TRUE(is_lower_hex(*id)) << *id;
    EXPECT_EQ(id->substr(0, 16), c.prefix);
    // The random half is the start of a version-4 UUID.
    EXPECT_EQ((*id)[16 + 12], '4') << *id;
  }
}

// With 16 fixed-width lowercase hex digits, string order equals numeric order; the 0xff step moves
// the prefix's low digits from 87f to 97e, crossing a carry.
TEST_F(ConversationManagerTest, UlidTurnIdsOfLaterMillisecondsSortAfterEarlierOnes) {
  // Ten ids in each of twenty milliseconds; one step crosses a carry of the low hex digits.
  struct Made {
    int millisecond;
    std::string id;
  };
  std::vector<Made> made;
  for (int step = 0; step < 20; ++step) {
    for (int i = 0; i < 10; ++i) {
      auto id = manager_.next_id(IdScheme::ulid);
      ASSERT_TRUE(id.has_value()) << id.error().text();
      made.push_back({step, std::move(*id)});
    }
    // The clock moves only after each batch of ten, so each batch shares one millisecond.
    clock_->advance(step == 4 ? milliseconds(0xff) : milliseconds(1));
  }
  std::set<std::string> distinct;
  for (const auto& later : made) {
    distinct.insert(later.id);
    for (const auto& earlier : made) {
      if (earlier.millisecond < later.millisecond) {
        EXPECT_LT(earlier.id, later.id);
      } else if (earlier.millisecond == later.millisecond) {
        EXPECT_EQ(earlier.id.substr(0, 16), later.id.substr(0, 16));
      }
    }
  }
  // All 200 ids must differ, so the random half separates ids made in the same millisecond.
  EXPECT_EQ(distinct.size(), made.size());
}

// A UUID id is 36 characters in the 8-4-4-4-12 layout, with hyphens at 8, 13, 18 and 23 and the
// version digit 4 at 14; twenty calls must give twenty distinct ids.
TEST_F(ConversationManagerTest, UuidTurnIdsAreHyphenatedVersionFour) {
  std::set<std::string> ids;
  for (int i = 0; i < 20; ++i) {
    auto id = manager_.next_id(IdScheme::uuid);
    ASSERT_TRUE(id.has_value()) << id.error().text();
    ASSERT_EQ(id->size(), 36u) << *id;
    for (const std::size_t hyphen : {8u, 13u, 18u, 23u}) EXPECT_EQ((*id)[hyphen], '-') << *id;
    std::string digits = *id;
    // Removing the hyphens leaves the 32 digits, which must all be lowercase hex.
    std::erase(digits, '-');
    EXPECT_EQ(digits.size(), 32u);
    EXPECT_TRUE(is_lower_hex(digits)) << *id;
    EXPECT_EQ((*id)[14], '4') << *id;
    ids.insert(std::move(*id));
  }
  EXPECT_EQ(ids.size(), 20u);
}

// The descriptor reports the transcript length (7) and not turns_recorded (10), leaves out
// observers, and gives a termination reason only for a terminated room.
TEST(DescriptorFromRoomTest, SummarisesTheRoomWithItsTranscriptLength) {
  struct Case {
    std::string_view name;
    Room room;
    agent_proto::ConversationDescriptor expected;
  };
  Room resumed;
  resumed.config.name = "review";
  resumed.config.tenant_id = "acme";
  resumed.config.shape = agent_proto::ConversationShape::brainstorm;
  resumed.config.participants = {"planner", "critic", "late joiner"};
  resumed.config.observers = {"auditor"};
  resumed.transcript.resize(7);
  resumed.turns_recorded = 10;
  // Here 50 ms formats as ".050"; the open room's 1500 ns needs nine fractional digits and formats
  // as ".000001500".
  resumed.created_at = utc(std::chrono::year{2026} / 2 / 3, std::chrono::hours(4) + milliseconds(50));
  resumed.terminated = true;
  resumed.terminated_at = resumed.created_at + std::chrono::minutes(5);
  resumed.termination_reason = agent_proto::TerminationReason::turn_cap;

  Room open;
  open.config.name = "standup";
  open.config.shape = agent_proto::ConversationShape::status_sync;
  open.config.participants = {"a"};
  open.created_at = utc(std::chrono::year{2026} / 2 / 3, nanoseconds(1500));

  const std::vector<Case> cases = {
      {"ResumedWithFewerTurnsThanCounted", resumed,
       {"review", "acme", agent_proto::ConversationShape::brainstorm, {"planner", "critic", "late joiner"}, 7,
        "2026-02-03T04:00:00.050+00:00", true, agent_proto::TerminationReason::turn_cap}},
      {"OpenRoomOfTheEmptyTenant", open,
       {"standup", "", agent_proto::ConversationShape::status_sync, {"a"}, 0, "2026-02-03T00:00:00.000001500+00:00",
        false, std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const agent_proto::ConversationDescriptor descriptor = ConversationManager::descriptor_from_room(c.room);
    // Descriptors are compared with ==, and both sides are printed as encoded text when they
    // differ.
    EXPECT_TRUE(descriptor == c.expected) << agent_proto::encoding::to_text(descriptor) << "\nexpected "
                                          << agent_proto::encoding::to_text(c.expected);
  }
}

}  // namespace
}  // namespace agent_runtime::conversation
