// Contract: chat sessions. The upsert keeps the first creation time, blobs come back byte for
// byte, listings hold only the organisation's sessions in id order, every look-up names the
// organisation as well as the id, the columns hold the request in their stored forms, and an
// unreadable time fails every read of its session.

#include <cstdint>
#include <string>
#include <vector>

#include "contract/suites.hpp"

namespace agent_storage::contract {
namespace {

using sessions::SessionMetaRow;
using sessions::UpsertSessionRequest;

// Returns a request with branch "main", node count 3, checkpoint count 1, a two-byte blob `{}`,
// and creation and update both set to the same current instant.
UpsertSessionRequest make_session(std::string id, std::string org_id) {
  const auto now = agent_proto::time::now();
  return UpsertSessionRequest{std::move(id), std::move(org_id), "main", 3, 1, {'{', '}'}, now, now};
}

// Copies every request field except the blob, giving the row that list_sessions is expected to
// return for that request.
SessionMetaRow meta_of(const UpsertSessionRequest& request) {
  return SessionMetaRow{request.id,         request.org_id,     request.active_branch, request.node_count,
                        request.checkpoint_count, request.created_at, request.updated_at};
}

}  // namespace

// The creation time has nonzero nanoseconds and the update time is one nanosecond later. Both the
// upsert's result and a later load must equal the request exactly, so no precision is lost.
TEST_P(SessionContractTest, UpsertOfANewIdReturnsTheRequest) {
  auto org = await(store().default_org_id());
  ASSERT_TRUE(org.has_value());
  auto request = make_session("s1", *org);
  request.created_at = Timestamp(std::chrono::nanoseconds(1741064767123456789));
  request.updated_at = request.created_at + std::chrono::nanoseconds(1);
  auto stored = await(store().upsert_session(request));
  ASSERT_TRUE(stored.has_value()) << stored.error().diagnostic();
  EXPECT_EQ(*stored, request) << "both times to the nanosecond";
  auto loaded = await(store().load_session(*org, "s1"));
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(*loaded, request);
}

TEST_P(SessionContractTest, AnAbsentBranchReadsBackAbsent) {
  auto org = await(store().default_org_id());
  ASSERT_TRUE(org.has_value());
  auto request = make_session("s1", *org);
  // With no branch, the upsert result and the listing must both report absence, not an empty or
  // default branch.
  request.active_branch.reset();
  auto stored = await(store().upsert_session(request));
  ASSERT_TRUE(stored.has_value());
  EXPECT_FALSE(stored->active_branch.has_value());
  auto listed = await(store().list_sessions(*org));
  ASSERT_TRUE(listed.has_value() && listed->size() == 1U);
  EXPECT_FALSE((*listed)[0].active_branch.has_value());
}

TEST_P(SessionContractTest, BlobsComeBackByteForByte) {
  auto org = await(store().default_org_id());
  ASSERT_TRUE(org.has_value());
  // Holds each of the 256 byte values once, from 255 down to 0.
  std::vector<std::uint8_t> every_byte;
  for (int b = 0; b < 256; ++b) {
    every_byte.push_back(static_cast<std::uint8_t>(255 - b));
  }
  // A mebibyte whose bytes do not repeat with any short period, so a chunk lost, repeated or
  // moved in transit shows.
  std::vector<std::uint8_t> mebibyte(std::size_t{1} << 20);
  // xorshift32 with shifts 13, 17 and 5 from a fixed nonzero seed, so every run makes the same
  // bytes. A zero state would stay zero. Each byte is the state's top eight bits.
  std::uint32_t state = 2463534242U;
  for (auto& byte : mebibyte) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    byte = static_cast<std::uint8_t>(state >> 24);
  }
  // "Empty" checks that a zero-length blob comes back as zero bytes. "NotUtf8" holds an invalid
  // two-byte sequence, a zero byte and 0xFF, so a blob handled as text or cut at a zero byte would
  // differ.
  const std::vector<std::pair<std::string, std::vector<std::uint8_t>>> cases = {
      {"EveryByte", every_byte},
      {"Empty", {}},
      {"NotUtf8", {0xC3, 0x28, 0x00, 0xFF}},
      {"OneMebibyte", mebibyte}};
  for (const auto& [name, blob] : cases) {
    SCOPED_TRACE(name);
    // The case name doubles as the session id, so each case writes its own row.
    auto request = make_session(name, *org);
    request.blob = blob;
    auto stored = await(store().upsert_session(request));
    ASSERT_TRUE(stored.has_value()) << stored.error().diagnostic();
    // Compared whole rather than printed: a mebibyte does not belong in a failure message.
    EXPECT_TRUE(stored->blob == blob) << "stored " << stored->blob.size() << " bytes of " << blob.size();
    auto loaded = await(store().load_session(*org, name));
    ASSERT_TRUE(loaded.has_value());
    EXPECT_TRUE(loaded->blob == blob) << "loaded " << loaded->blob.size() << " bytes of " << blob.size();
  }
}

TEST_P(SessionContractTest, ListingHoldsTheOrganisationsSessionsInIdOrder) {
  auto org = await(store().default_org_id());
  auto other = await(store().create_org("other"));
  ASSERT_TRUE(org.has_value() && other.has_value());
  std::vector<UpsertSessionRequest> mine;
  // The ids are inserted out of order. Ordering as text puts "S" before "a" (uppercase first) and
  // "s10" before "s9" ('1' before '9'), hence mine[3], mine[2], mine[1], mine[0].
  for (const char* id : {"s9", "s10", "a", "S"}) {
    mine.push_back(make_session(id, *org));
    ASSERT_TRUE(await(store().upsert_session(mine.back())).has_value());
  }
  // Session "s5" belongs to the other organisation and must not appear in the default
  // organisation's listing.
  ASSERT_TRUE(await(store().upsert_session(make_session("s5", other->id))).has_value());
  auto listed = await(store().list_sessions(*org));
  ASSERT_TRUE(listed.has_value());
  const std::vector<SessionMetaRow> expected = {meta_of(mine[3]), meta_of(mine[2]), meta_of(mine[1]),
                                                meta_of(mine[0])};
  EXPECT_EQ(*listed, expected) << "ids ordered as text: S, a, s10, s9";
  auto empty = await(store().list_sessions("no-such-org"));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

// Load and delete of an unknown id both fail with NotFound and details naming id and organisation.
// Once a stored session is deleted, loading it gives the same NotFound.
TEST_P(SessionContractTest, MissingSessionsAreNotFound) {
  auto org = await(store().default_org_id());
  ASSERT_TRUE(org.has_value());
  expect_error(await(store().load_session(*org, "missing")), StorageErrorCode::NotFound, "session not found",
               {{"id", "missing"}, {"org_id", *org}});
  expect_error(await(store().delete_session(*org, "missing")), StorageErrorCode::NotFound,
               "session not found for delete", {{"id", "missing"}, {"org_id", *org}});
  ASSERT_TRUE(await(store().upsert_session(make_session("s1", *org))).has_value());
  ASSERT_TRUE(await(store().delete_session(*org, "s1")).has_value());
  expect_error(await(store().load_session(*org, "s1")), StorageErrorCode::NotFound, "session not found",
               {{"id", "s1"}, {"org_id", *org}});
}

TEST_P(SessionContractTest, AnUnknownOrganisationStoresNothing) {
  auto org = await(store().default_org_id());
  ASSERT_TRUE(org.has_value());
  // The failed upsert for an unknown organisation leaves no row behind, so the same id can then be
  // stored under a real organisation.
  expect_constraint_failure(await(store().upsert_session(make_session("s1", "no-such-org"))));
  expect_error(await(store().load_session("no-such-org", "s1")), StorageErrorCode::NotFound, "session not found",
               {{"id", "s1"}, {"org_id", "no-such-org"}});
  ASSERT_TRUE(await(store().upsert_session(make_session("s1", *org))).has_value())
      << "the id is still free for an organisation that exists";
}

TEST_P(SessionContractTest, ASessionOfAnotherOrganisationIsNeitherReplacedNorShown) {
  auto org = await(store().default_org_id());
  auto other = await(store().create_org("other"));
  ASSERT_TRUE(org.has_value() && other.has_value());
  const auto original = make_session("s1", *org);
  ASSERT_TRUE(await(store().upsert_session(original)).has_value());
  // The intruder differs in its blob, so any change it made to the stored session would show in
  // the comparison below.
  auto intruder = make_session("s1", other->id);
  intruder.blob = {'x'};
  expect_error(await(store().upsert_session(intruder)), StorageErrorCode::Conflict,
               "session id belongs to another org", {{"id", "s1"}, {"org_id", other->id}});
  auto kept = await(store().load_session(*org, "s1"));
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(*kept, original) << "the refused upsert changed nothing";
  // The refused upsert also created no session under the other organisation.
  auto foreign_list = await(store().list_sessions(other->id));
  ASSERT_TRUE(foreign_list.has_value());
  EXPECT_TRUE(foreign_list->empty());
}

TEST_P(SessionContractTest, RemovingTheOrganisationRemovesItsSessions) {
  auto acme = await(store().create_org("acme"));
  ASSERT_TRUE(acme.has_value());
  ASSERT_TRUE(await(store().upsert_session(make_session("s1", acme->id))).has_value());
  ASSERT_TRUE(await(store().remove_org(acme->id)).has_value());
  expect_error(await(store().load_session(acme->id, "s1")), StorageErrorCode::NotFound, "session not found",
               {{"id", "s1"}, {"org_id", acme->id}});
}

// Times are stored as RFC3339 text with a `+00:00` offset. Fractions are kept in three-digit
// groups with trailing zeros dropped: 0.25 s becomes `.250`, 0.000250 s becomes `.000250`, and a
// whole second has no fraction. The blob is stored as bytes and a missing branch as NULL.
TEST_P(SessionContractTest, ColumnsHoldTheRequestInTheirStoredForms) {
  auto org = await(store().default_org_id());
  ASSERT_TRUE(org.has_value());
  const std::vector<std::uint8_t> blob = {0x00, 0x7B, 0xFF};
  UpsertSessionRequest request{"s1",   *org, std::nullopt, 7, 2, blob, instant("2025-03-04T05:06:07.25Z"),
                               instant("2025-03-04T05:06:07.000250Z")};
  ASSERT_TRUE(await(store().upsert_session(request)).has_value());
  EXPECT_EQ(direct().text_of("SELECT created_at || ' ' || updated_at AS t FROM sessions WHERE id = 's1'"),
            "2025-03-04T05:06:07.250+00:00 2025-03-04T05:06:07.000250+00:00");
  EXPECT_EQ(direct().bytes_of("SELECT blob AS b FROM sessions WHERE id = 's1'"), blob);
  EXPECT_EQ(direct().count("SELECT COUNT(*) AS n FROM sessions WHERE id = 's1' AND active_branch IS NULL AND "
                           "node_count = 7 AND checkpoint_count = 2"),
            1);
  // The replacement asks for a later creation time, but the stored one stays while the update time
  // is replaced.
  request.created_at = instant("2025-03-05T00:00:00Z");
  request.updated_at = instant("2025-03-04T05:06:08Z");
  ASSERT_TRUE(await(store().upsert_session(request)).has_value());
  EXPECT_EQ(direct().text_of("SELECT created_at || ' ' || updated_at AS t FROM sessions WHERE id = 's1'"),
            "2025-03-04T05:06:07.250+00:00 2025-03-04T05:06:08+00:00")
      << "a replacement keeps the stored creation time";
}

TEST_P(SessionContractTest, UnreadableTimesFailEveryRead) {
  struct Case {
    std::string column;
    std::string stored;
  };
  // The three values are not a time at all, a time with a space separator and no offset, and a
  // time with no offset. Every read fails with the session id and the offending text in its
  // details.
  const std::vector<Case> cases = {
      {"created_at", "earlier"}, {"created_at", "2025-03-04 05:06:07"}, {"updated_at", "2025-03-04T05:06:07"}};
  auto org = await(store().default_org_id());
  ASSERT_TRUE(org.has_value());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.column + " " + c.stored);
    // The UPDATE below has no WHERE clause, so the previous case's row is deleted first to leave
    // exactly one session.
    direct().execute("DELETE FROM sessions");
    ASSERT_TRUE(await(store().upsert_session(make_session("s1", *org))).has_value());
    direct().execute("UPDATE sessions SET " + c.column + " = $1", {c.stored});
    const Details details{{"id", "s1"}, {"value", c.stored}};
    expect_error(await(store().load_session(*org, "s1")), StorageErrorCode::InvariantViolation,
                 "timestamp column is not RFC3339", details);
    expect_error(await(store().list_sessions(*org)), StorageErrorCode::InvariantViolation,
                 "timestamp column is not RFC3339", details);
    auto upserted = await(store().upsert_session(make_session("s1", *org)));
    // An upsert fails when the stored creation time is unreadable, since a replacement keeps that
    // time. An unreadable update time is simply overwritten.
    if (c.column == "created_at") {
      expect_error(upserted, StorageErrorCode::InvariantViolation, "timestamp column is not RFC3339", details);
    } else {
      EXPECT_TRUE(upserted.has_value()) << "the upsert replaces the unreadable update time";
    }
  }
}

}  // namespace agent_storage::contract
