// The stored form of a room's configuration: the fixed column texts, configurations written
// through a real store and read back unchanged on SQLite and PostgreSQL, counts beyond the
// signed columns, and stored columns that do not read, each falling back on its own while the
// other columns come back whole.

#include "agent_runtime/conversation/stored_config.hpp"

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "agent_async/blocking_pool.hpp"
#include "agent_proto/encoding/codec.hpp"
#include "agent_proto/json/exact_equal.hpp"
#include "agent_proto/json/text_reader.hpp"
#include "agent_proto/json/text_writer.hpp"
#include "agent_proto/time/timestamp.hpp"
#include "agent_storage/storage.hpp"
#include "support/run_task.hpp"
#include "support/test_databases.hpp"

namespace agent_runtime::conversation {
namespace {

using agent_proto::ConversationConfig;
using agent_proto::ConversationPersist;
using agent_proto::ConversationPolicy;
using agent_proto::ConversationShape;
using agent_proto::IdScheme;
using agent_proto::ParticipantCrashPolicy;
using agent_proto::TerminationCriteria;
using agent_proto::TurnType;
using agent_storage::conversations::ConversationData;
using test_support::DatabaseKind;
using test_support::run_task;

// Counts are unsigned but their columns are signed 64-bit, so these two extremes mark where a
// stored count stops fitting: anything above kLargestSigned is stored as kLargestSigned.
constexpr std::uint64_t kLargestUnsigned = std::numeric_limits<std::uint64_t>::max();
constexpr std::int64_t kLargestSigned = std::numeric_limits<std::int64_t>::max();

// A configuration with every field away from its default.
ConversationConfig every_field_set() {
  ConversationConfig config;
  config.name = "design review";
  config.tenant_id = "acme";
  config.participants = {"planner", "critic", "r\u00e9dacteur"};
  config.observers = {"auditor"};
  config.shape = ConversationShape::decision;
  config.moderator = "chair";
  config.policy = ConversationPolicy::AddressByName{};
  config.terminate_on.turn_cap = 12;
  config.terminate_on.consecutive_passes = 2;
  config.terminate_on.convergence_count = 3;
  config.terminate_on.silent_for_ms = 120000;
  config.terminate_on.all_have_spoken_once = true;
  config.terminate_on.manual_only = false;
  // 0.1 + 0.2 as a double is 0.30000000000000004, so the criteria text must carry every
  // significant digit for the cap to read back equal under the exact comparisons below.
  config.terminate_on.cost_cap_usd = 0.1 + 0.2;
  config.terminate_on.token_cap = 50000;
  config.terminate_on.predicate = "agree >= 2";
  config.terminate_on.quorum_pass = 2;
  // The repeated agree is kept: the stored list is expected to hold both entries in order, not a
  // set of distinct types.
  config.allowed_turn_types = {TurnType::speak, TurnType::agree, TurnType::agree, TurnType::pass};
  config.turn_timeout_ms = 0;
  config.allow_late_join = false;
  config.idempotency_required = true;
  config.participant_crash_policy = ParticipantCrashPolicy::wait;
  config.id_scheme = IdScheme::uuid;
  config.transcript_persist = ConversationPersist::db;
  config.publish_to_bus = true;
  return config;
}

// `config` with `change` applied.
ConversationConfig changed(ConversationConfig config, const std::function<void(ConversationConfig&)>& change) {
  // The configuration is taken by value, so `change` edits a copy and a shared base such as
  // every_field_set() stays the same across cases.
  change(config);
  return config;
}

// The configurations compared field by field, shown as JSON on a difference.
void expect_same_config(const ConversationConfig& actual, const ConversationConfig& expected) {
  // operator== alone decides the result. The two JSON texts are built only for the failure
  // message, so a difference shows both whole configurations side by side.
  EXPECT_TRUE(actual == expected) << "read back: " << agent_proto::encoding::to_text(actual)
                                  << "\nexpected:  " << agent_proto::encoding::to_text(expected);
}

agent_proto::Json parsed_json(std::string_view text) {
  auto value = agent_proto::json::parse(text);
  // Text that does not parse records a failure and yields a default Json, so the caller's
  // comparison still runs instead of dereferencing an empty result.
  if (!value) {
    ADD_FAILURE() << "not JSON: " << text;
    return agent_proto::Json();
  }
  return std::move(*value);
}

// A stored JSON text against the JSON it must hold, whatever its key order.
void expect_json_column(std::string_view column, std::string_view expected) {
  EXPECT_TRUE(agent_proto::json::exact_equal(parsed_json(column), parsed_json(expected)))
      << column << " against " << expected;
}

// Each enum value maps to one fixed lowercase column text. The status-sync shape is written with
// no separator as "statussync". policy_callable is filled only for a custom policy, where it
// carries the rule's name.
TEST(SerialiseDataTest, WritesTheFixedColumnTexts) {
  struct Case {
    std::string_view name;
    ConversationConfig config;
    std::string_view shape;
    std::string_view policy_kind;
    std::optional<std::string> policy_callable;
    std::string_view crash_policy;
    std::string_view id_scheme;
    std::string_view persist;
  };
  // Every case starts from the same fully set base, so only the fields its lambda changes differ
  // from the first case.
  const ConversationConfig base = every_field_set();
  const std::vector<Case> cases = {
      {"Decision", base, "decision", "address-by-name", std::nullopt, "wait", "uuid", "db"},
      {"StatusSyncWithoutSeparator",
       changed(base,
               [](ConversationConfig& c) {
                 c.shape = ConversationShape::status_sync;
                 c.policy = ConversationPolicy::RoundRobin{};
                 c.participant_crash_policy = ParticipantCrashPolicy::auto_pass;
                 c.id_scheme = IdScheme::ulid;
                 c.transcript_persist = ConversationPersist::memory;
               }),
       "statussync", "round-robin", std::nullopt, "auto_pass", "ulid", "memory"},
      {"Brainstorm",
       changed(base,
               [](ConversationConfig& c) {
                 c.shape = ConversationShape::brainstorm;
                 c.policy = ConversationPolicy::LeastActive{};
                 c.participant_crash_policy = ParticipantCrashPolicy::terminate;
               }),
       "brainstorm", "least-active", std::nullopt, "terminate", "uuid", "db"},
      {"Freeform",
       changed(base,
               [](ConversationConfig& c) {
                 c.shape = ConversationShape::freeform;
                 c.policy = ConversationPolicy::FreeForAll{};
               }),
       "freeform", "free-for-all", std::nullopt, "wait", "uuid", "db"},
      {"CustomWithItsRule",
       changed(base,
               [](ConversationConfig& c) {
                 c.shape = ConversationShape::custom;
                 c.policy = ConversationPolicy::Custom{"my_rule"};
               }),
       "custom", "custom", "my_rule", "wait", "uuid", "db"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ConversationData data = serialise_data(c.config);
    EXPECT_EQ(data.shape, c.shape);
    EXPECT_EQ(data.policy_kind, c.policy_kind);
    EXPECT_EQ(data.policy_callable, c.policy_callable);
    EXPECT_EQ(data.participant_crash_policy, c.crash_policy);
    EXPECT_EQ(data.id_scheme, c.id_scheme);
    EXPECT_EQ(data.transcript_persist, c.persist);
  }
}

// The list and criteria columns hold JSON text and are compared by value. The moderator, timeout,
// caps and the three flags are copied into their own columns, and the caps are also kept inside
// the criteria text.
TEST(SerialiseDataTest, WritesListsCriteriaAndCopiedColumns) {
  const ConversationData data = serialise_data(every_field_set());
  expect_json_column(data.participants_json, R"(["planner","critic","r\u00e9dacteur"])");
  expect_json_column(data.observers_json, R"(["auditor"])");
  expect_json_column(data.allowed_turn_types_json, R"(["speak","agree","agree","pass"])");
  expect_json_column(data.terminate_on_json,
                     R"({"turn_cap":12,"consecutive_passes":2,"convergence_count":3,"silent_for_ms":120000,)"
                     R"("all_have_spoken_once":true,"manual_only":false,"cost_cap_usd":0.30000000000000004,)"
                     R"("token_cap":50000,"predicate":"agree >= 2","quorum_pass":2})");
  EXPECT_EQ(data.moderator, "chair");
  EXPECT_EQ(data.turn_timeout_ms, 0);
  // This is an exact double comparison: the cap column holds the same 0.1 + 0.2 value, not a
  // rounded one.
  EXPECT_EQ(data.cost_cap_usd, 0.1 + 0.2);
  EXPECT_EQ(data.token_cap, 50000);
  EXPECT_FALSE(data.allow_late_join);
  EXPECT_TRUE(data.idempotency_required);
  EXPECT_TRUE(data.publish_to_bus);

  // A default configuration gives "[]" for its lists and "{}" for its criteria. The optional
  // columns are left without a value, as the unset moderator and caps show.
  const ConversationData bare = serialise_data(ConversationConfig{});
  EXPECT_EQ(bare.participants_json, "[]");
  EXPECT_EQ(bare.terminate_on_json, "{}");
  EXPECT_EQ(bare.moderator, std::nullopt);
  EXPECT_EQ(bare.cost_cap_usd, std::nullopt);
  EXPECT_EQ(bare.token_cap, std::nullopt);
}

// Every case is clamped to the signed column's largest value. For example, one beyond it
// (9223372036854775808) is stored as 9223372036854775807, and so is the largest unsigned value.
TEST(SerialiseDataTest, PinsCountsBeyondTheSignedColumns) {
  struct Case {
    std::string_view name;
    std::uint64_t value;
    std::int64_t column;
  };
  const std::vector<Case> cases = {
      {"LargestSigned", static_cast<std::uint64_t>(kLargestSigned), kLargestSigned},
      {"OneBeyond", static_cast<std::uint64_t>(kLargestSigned) + 1, kLargestSigned},
      {"LargestUnsigned", kLargestUnsigned, kLargestSigned},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both counts take the same value, so one case checks the timeout column and the token cap
    // column together.
    const ConversationData data = serialise_data(changed(every_field_set(), [&](ConversationConfig& config) {
      config.turn_timeout_ms = c.value;
      config.terminate_on.token_cap = c.value;
    }));
    EXPECT_EQ(data.turn_timeout_ms, c.column);
    EXPECT_EQ(data.token_cap, c.column);
    // The criteria's own text keeps the whole count.
    EXPECT_EQ(agent_proto::encoding::from_text<TerminationCriteria>(data.terminate_on_json)->token_cap, c.value);
  }
}

// A list or criteria text that cannot be written falls back to its empty JSON form on its own. The
// observers list, which is unaffected, is still written in full.
TEST(SerialiseDataTest, AListWhoseTextIsNotUtf8IsStoredEmpty) {
  const ConversationData data = serialise_data(changed(every_field_set(), [](ConversationConfig& c) {
    c.participants = {"planner", "bad\xff"};
    c.terminate_on.predicate = "\xc3";
  }));
  EXPECT_EQ(data.participants_json, "[]");
  EXPECT_EQ(data.terminate_on_json, "{}");
  expect_json_column(data.observers_json, R"(["auditor"])");
}

// The match is exact and case-sensitive, with no trimming. "Pass", " pass", the empty text and
// unknown names all read as speak rather than failing.
TEST(ParseTurnTypeTest, ReadsTheSixTextsAndSpeakForAnyOther) {
  struct Case {
    std::string_view text;
    TurnType expected;
  };
  const std::vector<Case> cases = {
      {"speak", TurnType::speak},   {"address", TurnType::address}, {"reply", TurnType::reply},
      {"pushback", TurnType::pushback}, {"agree", TurnType::agree}, {"pass", TurnType::pass},
      {"Pass", TurnType::speak},    {"", TurnType::speak},          {" pass", TurnType::speak},
      {"shout", TurnType::speak},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_turn_type(c.text), c.expected);
  }
}

// Name and tenant come from the arguments, not the stored data, and an empty tenant stays empty.
// The creation time shows a fraction only when it is nonzero: 120 ms adds ".120" and 7 ns adds
// ".000000007", and every case carries a "+00:00" mark.
TEST(ConfigFromDataTest, TakesNameTenantAndCreationTimeFromTheRow) {
  using std::chrono::milliseconds;
  using std::chrono::nanoseconds;
  // This is a whole-second timestamp, so the three cases differ only in the fraction added to it.
  const agent_proto::time::Timestamp whole =
      agent_proto::time::Timestamp(std::chrono::sys_days(std::chrono::year{2026} / 3 / 4).time_since_epoch()) +
      std::chrono::hours(5);
  struct Case {
    std::string_view name;
    agent_proto::time::Timestamp created_at;
    std::string_view text;
  };
  const std::vector<Case> cases = {
      {"WholeSecond", whole, "2026-03-04T05:00:00+00:00"},
      {"Milliseconds", whole + milliseconds(120), "2026-03-04T05:00:00.120+00:00"},
      {"Nanoseconds", whole + nanoseconds(7), "2026-03-04T05:00:00.000000007+00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The stored data is the same in every case; only the creation time varies.
    const ConversationConfig config = config_from_data("room", "", serialise_data(every_field_set()), c.created_at);
    EXPECT_EQ(config.name, "room");
    EXPECT_EQ(config.tenant_id, "");
    EXPECT_EQ(config.created_at, c.text);
  }
}

// A database of each test backend per case, skipped where the backend is not available.
class StoredConfigDatabaseTest : public testing::TestWithParam<DatabaseKind> {
 protected:
  // A backend that cannot be reached skips the test with its reason rather than failing. Every
  // test makes its own database through `make`.
  void SetUp() override {
    if (auto reason = GetParam().unavailable()) GTEST_SKIP() << *reason;
    database_ = GetParam().make(blocking_);
    storage_ = database_->open_storage();
    // An assertion in SetUp stops the test before any body can use a null storage.
    ASSERT_NE(storage_, nullptr);
  }

  void TearDown() override {
    // The storage is released first, before the database it was opened from.
    storage_.reset();
    database_.reset();
  }

  // Stores `data` as the room `name` of `tenant_id` and reads the row back; none after a test
  // failure.
  std::optional<agent_storage::conversations::ConversationRecord> store_and_read(std::string tenant_id,
                                                                                 std::string name,
                                                                                 ConversationData data) {
    // The row is created and then read back through the storage calls, so what returns is what the
    // backend kept, not the data passed in.
    auto created = run_task(storage_->create_conversation({name, tenant_id, std::move(data)}));
    if (!created || !created->has_value()) {
      // Either the task gave no result or the storage returned an error. A diagnostic is appended
      // only when there is an error to show.
      ADD_FAILURE() << "the room was not stored" << (created ? ": " + created->error().diagnostic() : "");
      return std::nullopt;
    }
    auto read = run_task(storage_->get_conversation(std::move(tenant_id), std::move(name)));
    // Three layers are checked in turn: the task's result, the storage call's success, and whether
    // the row exists.
    if (!read || !read->has_value() || !read->value()) {
      ADD_FAILURE() << "the room cannot be read back";
      return std::nullopt;
    }
    // All three layers were checked above, so the triple dereference reaches the record.
    return std::move(***read);
  }

  // `config` stored by its own name and tenant and read back into a configuration; `record`
  // receives the row.
  std::optional<ConversationConfig> round_trip(const ConversationConfig& config,
                                               agent_storage::conversations::ConversationRecord& record) {
    // The row's name and tenant come from the configuration itself. The record is copied out so
    // callers can check its columns and creation time.
    auto row = store_and_read(config.tenant_id, config.name, serialise_data(config));
    if (!row) return std::nullopt;
    record = *row;
    // The configuration is rebuilt from the row's fields rather than from `config`, so any change
    // made by the backend shows in the result.
    return config_from_data(row->name, row->tenant_id, row->data, row->created_at);
  }

  // The creation time of `record` as a configuration holds it.
  static std::string created_text(const agent_storage::conversations::ConversationRecord& record) {
    // Expectations set created_at from this text and compare configurations with operator==. If it
    // formatted the time differently from config_from_data, every round trip would fail.
    return agent_proto::time::format_rfc3339(record.created_at, agent_proto::time::Fraction::when_nonzero,
                                             agent_proto::time::UtcMark::plus_zero);
  }

  // The pool is passed to the database maker in SetUp, and the fixture holds a share of it for the
  // whole test.
  std::shared_ptr<agent_async::BlockingPool> blocking_ = std::make_shared<agent_async::BlockingPool>(2);
  std::unique_ptr<test_support::TestDatabase> database_;
  std::shared_ptr<agent_storage::Storage> storage_;
};

// Each configuration must come back equal except for created_at, which the row assigns; the
// expectation copies that from the record.
TEST_P(StoredConfigDatabaseTest, EveryConfigurationReadsBackAsWritten) {
  struct Case {
    std::string_view name;
    ConversationConfig config;
  };
  const ConversationConfig base = every_field_set();
  const std::vector<Case> cases = {
      {"EveryFieldSet", base},
      {"StatusSyncOfTheEmptyTenant", changed(base,
                                             [](ConversationConfig& c) {
                                               c.name = "standup";
                                               c.tenant_id = "";
                                               c.shape = ConversationShape::status_sync;
                                               c.policy = ConversationPolicy::RoundRobin{};
                                               c.id_scheme = IdScheme::ulid;
                                             })},
      {"BrainstormLeastActive", changed(base,
                                        [](ConversationConfig& c) {
                                          c.name = "ideas";
                                          c.shape = ConversationShape::brainstorm;
                                          c.policy = ConversationPolicy::LeastActive{};
                                          c.participant_crash_policy = ParticipantCrashPolicy::terminate;
                                          c.transcript_persist = ConversationPersist::memory;
                                        })},
      {"CustomRule", changed(base,
                             [](ConversationConfig& c) {
                               c.name = "custom room";
                               c.shape = ConversationShape::custom;
                               c.policy = ConversationPolicy::Custom{"weighted vote"};
                             })},
      {"CustomRuleWithTheEmptyName", changed(base,
                                             [](ConversationConfig& c) {
                                               c.name = "custom unnamed";
                                               // An empty custom rule name reads back as empty.
                                               // This differs from a missing callable, which the
                                               // fallback test reads as "default".
                                               c.policy = ConversationPolicy::Custom{""};
                                             })},
      {"NothingOptionalSet", changed(base,
                                     [](ConversationConfig& c) {
                                       c.name = "plain";
                                       c.shape = ConversationShape::freeform;
                                       c.policy = ConversationPolicy::FreeForAll{};
                                       c.observers.clear();
                                       c.moderator.reset();
                                       c.terminate_on = TerminationCriteria{};
                                       c.allowed_turn_types.clear();
                                       c.turn_timeout_ms = 90000;
                                       c.participant_crash_policy = ParticipantCrashPolicy::auto_pass;
                                     })},
      {"LargestSignedCounts", changed(base,
                                      [](ConversationConfig& c) {
                                        c.name = "signed";
                                        c.turn_timeout_ms = static_cast<std::uint64_t>(kLargestSigned);
                                        // Token cap and silence are read back from the criteria
                                        // JSON, so even the largest unsigned value returns whole.
                                        // The timeout, at the largest signed value, still fits its
                                        // column.
                                        c.terminate_on.token_cap = kLargestUnsigned;
                                        c.terminate_on.silent_for_ms = kLargestUnsigned;
                                      })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    agent_storage::conversations::ConversationRecord record;
    auto read = round_trip(c.config, record);
    ASSERT_TRUE(read.has_value());
    expect_same_config(*read, changed(c.config, [&](ConversationConfig& x) { x.created_at = created_text(record); }));
  }
}

// The timeout column is pinned at the largest signed value and reads back as that. The token cap
// column is pinned too, but the cap is read from the criteria text, so it returns whole; only
// turn_timeout_ms changes in the expectation.
TEST_P(StoredConfigDatabaseTest, ATimeoutBeyondTheSignedColumnReadsBackAsItsLargest) {
  const ConversationConfig config = changed(every_field_set(), [](ConversationConfig& c) {
    c.turn_timeout_ms = kLargestUnsigned;
    c.terminate_on.token_cap = kLargestUnsigned;
  });
  agent_storage::conversations::ConversationRecord record;
  auto read = round_trip(config, record);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(record.data.turn_timeout_ms, kLargestSigned);
  EXPECT_EQ(record.data.token_cap, kLargestSigned);
  expect_same_config(*read, changed(config, [&](ConversationConfig& c) {
                       c.turn_timeout_ms = static_cast<std::uint64_t>(kLargestSigned);
                       c.created_at = created_text(record);
                     }));
}

// Each case alters stored columns and sets only the fields that read differently, and every other
// field must still match the base. Lists must be JSON arrays of strings, with white space around
// them allowed. An unreadable text, a non-array or any non-string element empties the whole list.
// An unknown turn-type name becomes speak, and the object form {"pass":null} reads as pass.
TEST_P(StoredConfigDatabaseTest, ColumnsThatDoNotReadFallBackAndTheOthersReadWhole) {
  struct Case {
    std::string_view name;
    std::function<void(ConversationData&)> stored;
    std::function<void(ConversationConfig&)> read;
  };
  // The shape reads three spellings of status sync, and unknown or capitalised shapes become
  // custom. Unknown policy kinds become free-for-all, unknown crash policies auto_pass, unknown id
  // schemes ulid, and empty persistence db. A negative timeout reads as 0.
  const std::vector<Case> cases = {
      {"StatusSyncWithoutSeparator", [](ConversationData& d) { d.shape = "statussync"; },
       [](ConversationConfig& c) { c.shape = ConversationShape::status_sync; }},
      {"StatusSyncWithHyphen", [](ConversationData& d) { d.shape = "status-sync"; },
       [](ConversationConfig& c) { c.shape = ConversationShape::status_sync; }},
      {"StatusSyncWithUnderscore", [](ConversationData& d) { d.shape = "status_sync"; },
       [](ConversationConfig& c) { c.shape = ConversationShape::status_sync; }},
      {"UnknownShapeIsCustom", [](ConversationData& d) { d.shape = "roundtable"; },
       [](ConversationConfig& c) { c.shape = ConversationShape::custom; }},
      {"CapitalisedShapeIsCustom", [](ConversationData& d) { d.shape = "Brainstorm"; },
       [](ConversationConfig& c) { c.shape = ConversationShape::custom; }},
      {"PolicyWithUnderscoresIsFreeForAll", [](ConversationData& d) { d.policy_kind = "round_robin"; },
       [](ConversationConfig& c) { c.policy = ConversationPolicy::FreeForAll{}; }},
      {"CustomPolicyWithoutCallable",
       [](ConversationData& d) {
         // With the custom kind and no callable, the policy reads back as Custom{"default"}.
         d.policy_kind = "custom";
         d.policy_callable.reset();
       },
       [](ConversationConfig& c) { c.policy = ConversationPolicy::Custom{"default"}; }},
      {"CallableOfAnotherPolicyIsIgnored",
       [](ConversationData& d) {
         // The stray callable is dropped because the kind is not custom.
         d.policy_kind = "least-active";
         d.policy_callable = "stray";
       },
       [](ConversationConfig& c) { c.policy = ConversationPolicy::LeastActive{}; }},
      {"EmptyPersistenceIsDb",
       [](ConversationData& d) { d.transcript_persist = ""; },
       [](ConversationConfig& c) { c.transcript_persist = ConversationPersist::db; }},
      {"MemoryPersistence", [](ConversationData& d) { d.transcript_persist = "memory"; },
       [](ConversationConfig& c) { c.transcript_persist = ConversationPersist::memory; }},
      {"UnknownCrashPolicyIsAutoPass", [](ConversationData& d) { d.participant_crash_policy = "Wait"; },
       [](ConversationConfig& c) { c.participant_crash_policy = ParticipantCrashPolicy::auto_pass; }},
      {"CrashPolicyTerminate", [](ConversationData& d) { d.participant_crash_policy = "terminate"; },
       [](ConversationConfig& c) { c.participant_crash_policy = ParticipantCrashPolicy::terminate; }},
      {"UnknownIdSchemeIsUlid", [](ConversationData& d) { d.id_scheme = "UUID"; },
       [](ConversationConfig& c) { c.id_scheme = IdScheme::ulid; }},
      {"UnknownTurnTypeIsSpeak", [](ConversationData& d) { d.allowed_turn_types_json = R"(["speak","shout"])"; },
       [](ConversationConfig& c) { c.allowed_turn_types = {TurnType::speak, TurnType::speak}; }},
      {"TurnTypesInTheirObjectForm",
       [](ConversationData& d) { d.allowed_turn_types_json = R"([{"pass":null},"agree"])"; },
       [](ConversationConfig& c) { c.allowed_turn_types = {TurnType::pass, TurnType::agree}; }},
      {"TurnTypeNumberGivesNone", [](ConversationData& d) { d.allowed_turn_types_json = R"(["speak",3])"; },
       [](ConversationConfig& c) { c.allowed_turn_types.clear(); }},
      {"TurnTypesNotAList", [](ConversationData& d) { d.allowed_turn_types_json = R"("speak")"; },
       [](ConversationConfig& c) { c.allowed_turn_types.clear(); }},
      {"UnreadableParticipants", [](ConversationData& d) { d.participants_json = "planner, critic"; },
       [](ConversationConfig& c) { c.participants.clear(); }},
      {"ParticipantsWithANumber", [](ConversationData& d) { d.participants_json = R"(["planner",1])"; },
       [](ConversationConfig& c) { c.participants.clear(); }},
      {"ObserversAnObject", [](ConversationData& d) { d.observers_json = R"({"auditor":true})"; },
       [](ConversationConfig& c) { c.observers.clear(); }},
      {"ParticipantsWithWhiteSpaceAround", [](ConversationData& d) { d.participants_json = " [\"a\"]\n"; },
       [](ConversationConfig& c) { c.participants = {"a"}; }},
      {"CriteriaFollowedByText", [](ConversationData& d) { d.terminate_on_json = R"({"turn_cap":3} x)"; },
       [](ConversationConfig& c) { c.terminate_on = TerminationCriteria{}; }},
      {"CriteriaOfTheWrongType", [](ConversationData& d) { d.terminate_on_json = R"({"turn_cap":"3"})"; },
       [](ConversationConfig& c) { c.terminate_on = TerminationCriteria{}; }},
      {"CriteriaWithAKeyTheyDoNotDefine",
       [](ConversationData& d) { d.terminate_on_json = R"({"turn_cap":3,"loudness":11})"; },
       [](ConversationConfig& c) {
         // An unknown key is ignored while the known turn_cap is still read. By contrast, a wrong
         // value type or trailing text discards the whole criteria and gives the defaults.
         c.terminate_on = TerminationCriteria{};
         c.terminate_on.turn_cap = 3;
       }},
      {"NegativeTimeoutIsNone", [](ConversationData& d) { d.turn_timeout_ms = -5; },
       [](ConversationConfig& c) { c.turn_timeout_ms = 0; }},
      {"CapColumnsAreNotRead",
       [](ConversationData& d) {
         // The cap columns are not read. The caps come back from the criteria JSON as the base's
         // 0.1 + 0.2 and 50000, so the expectation is unchanged.
         d.cost_cap_usd = 99.0;
         d.token_cap = 7;
       },
       [](ConversationConfig&) {}},
  };
  const ConversationConfig base = every_field_set();
  // Each case stores under its own name, so rows from earlier cases in the same database never
  // share a tenant and name.
  int room = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "room " + std::to_string(++room);
    // The base is serialised normally first, so each case edits only the columns it is about.
    ConversationData data = serialise_data(base);
    c.stored(data);
    auto row = store_and_read(base.tenant_id, name, data);
    ASSERT_TRUE(row.has_value());
    // The backend must keep even malformed texts exactly as written, so each fallback comes from
    // config_from_data and not from the store.
    EXPECT_EQ(row->data, data);
    const ConversationConfig read = config_from_data(row->name, row->tenant_id, row->data, row->created_at);
    // Name and created_at follow the row, then the case's own change is applied on top.
    expect_same_config(read, changed(base, [&](ConversationConfig& expected) {
                         expected.name = name;
                         expected.created_at = created_text(*row);
                         c.read(expected);
                       }));
  }
}

// Each TEST_P runs once against SQLite and once against PostgreSQL and is named by the backend's
// name. A backend that is not available skips in SetUp.
INSTANTIATE_TEST_SUITE_P(Backends, StoredConfigDatabaseTest,
                         testing::Values(test_support::sqlite_database(), test_support::postgres_database()),
                         [](const testing::TestParamInfo<DatabaseKind>& info) { return info.param.name; });

}  // namespace
}  // namespace agent_runtime::conversation
