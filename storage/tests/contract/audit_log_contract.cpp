// Contract: the audit log. Appended records read back unchanged; listings stay within the
// organisation, oldest first, strictly after the cursor and at most the limit; pruning spans
// every organisation and keeps a record stamped exactly at the cut-off; a cursor skips every
// record of its exact time; times are stored in the written form; an unreadable time fails the
// listing.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "contract/suites.hpp"

namespace agent_storage::contract {
namespace {

using audit_log::AppendAuditLogRequest;
using audit_log::AuditLogRecord;

// Uses a fixed principal, handle, summary, status "ok" and latency 12. Only the organisation and
// the method vary, so tests tell records apart by method.
AppendAuditLogRequest make_entry(std::string org_id, std::string method) {
  return AppendAuditLogRequest{std::move(org_id), "principal", "ext-handle", std::move(method),
                               R"({"a":1})",       "ok",        12};
}

// Maps records to their methods, so that order and membership can be checked in one vector
// comparison.
std::vector<std::string> methods(const std::vector<AuditLogRecord>& records) {
  std::vector<std::string> out;
  for (const auto& record : records) {
    out.push_back(record.rpc_method);
  }
  return out;
}

}  // namespace

// Appends records with missing optional fields, a summary that is not JSON, a negative latency and
// the largest int64. Each returned record and the whole listing must match the requests exactly.
TEST_P(AuditLogContractTest, AppendedRecordsReadBackUnchanged) {
  auto org = await(store().default_org_id());
  ASSERT_TRUE(org.has_value());
  struct Case {
    std::string name;
    AppendAuditLogRequest request;
  };
  const std::vector<Case> cases = {
      {"Full", make_entry(*org, "runs.submit")},
      {"NoPrincipalOrHandle", {*org, std::nullopt, std::nullopt, "health", "{}", "ok", 0}},
      {"SummaryThatIsNotJson", {*org, "p", std::nullopt, "m", "not json {", "error", -7}},
      {"LargestLatency", {*org, std::nullopt, "h", "m", "", "ok", INT64_MAX}},
  };
  std::vector<AuditLogRecord> appended;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto record = await(store().append_audit_log(c.request));
    ASSERT_TRUE(record.has_value()) << record.error().diagnostic();
    EXPECT_EQ(record->id.size(), 36U);
    // The expected record copies every request field and takes only id and created_at from what
    // the store generated.
    const AuditLogRecord expected{record->id,
                                  c.request.org_id,
                                  c.request.principal_id,
                                  c.request.extension_handle,
                                  c.request.rpc_method,
                                  c.request.request_summary,
                                  c.request.response_status,
                                  c.request.latency_ms,
                                  record->created_at};
    EXPECT_EQ(*record, expected);
    appended.push_back(*record);
  }
  auto listed = await(store().list_audit_log(*org, std::nullopt, 100));
  ASSERT_TRUE(listed.has_value()) << listed.error().diagnostic();
  // The listing must equal the appended records in append order.
  EXPECT_EQ(*listed, appended);
}

// Appends four records to each of two organisations, interleaved, then lists the default
// organisation under several limits. Records of the other organisation must never appear.
TEST_P(AuditLogContractTest, ListingIsOldestFirstWithinTheOrganisationAndTheLimit) {
  auto org = await(store().default_org_id());
  auto other = await(store().create_org("other"));
  ASSERT_TRUE(org.has_value() && other.has_value());
  for (const char* method : {"a", "b", "c", "d"}) {
    ASSERT_TRUE(await(store().append_audit_log(make_entry(*org, method))).has_value());
    ASSERT_TRUE(await(store().append_audit_log(make_entry(other->id, std::string("other-") + method))).has_value());
  }
  struct Case {
    std::string name;
    std::int64_t limit;
    std::vector<std::string> expected;
  };
  // Any limit of zero or below, down to INT64_MIN, yields an empty list rather than an error or an
  // unbounded listing. A limit above the stored count returns everything.
  const std::vector<Case> cases = {
      {"Zero", 0, {}},
      {"Negative", -5, {}},
      {"SmallestNegative", INT64_MIN, {}},
      {"Two", 2, {"a", "b"}},
      {"MoreThanStored", 50, {"a", "b", "c", "d"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto listed = await(store().list_audit_log(*org, std::nullopt, c.limit));
    ASSERT_TRUE(listed.has_value());
    EXPECT_EQ(methods(*listed), c.expected);
  }
}

// Takes the second record's time as the cursor and checks that records at exactly that time are
// excluded while later ones are included. It then pages through the log one record at a time.
TEST_P(AuditLogContractTest, TheCursorIsExclusive) {
  auto org = await(store().default_org_id());
  ASSERT_TRUE(org.has_value());
  for (const char* method : {"a", "b", "c"}) {
    ASSERT_TRUE(await(store().append_audit_log(make_entry(*org, method))).has_value());
  }
  auto all = await(store().list_audit_log(*org, std::nullopt, 10));
  ASSERT_TRUE(all.has_value() && all->size() == 3U);
  const auto second = (*all)[1].created_at;
  // With the cursor at b's time, b is excluded and only c remains.
  EXPECT_EQ(methods(await(store().list_audit_log(*org, second, 10)).value()), (std::vector<std::string>{"c"}));
  // One nanosecond before b's time, b is included; with a limit of 1, only b comes back.
  EXPECT_EQ(methods(await(store().list_audit_log(*org, second - std::chrono::nanoseconds(1), 10)).value()),
            (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(methods(await(store().list_audit_log(*org, second - std::chrono::nanoseconds(1), 1)).value()),
            (std::vector<std::string>{"b"}));
  // Each page asks for one record after the previous page's last time. Five rounds are more than
  // three records need, and an empty page ends the loop.
  std::vector<std::string> paged;
  std::optional<Timestamp> cursor;
  for (int page = 0; page < 5; ++page) {
    auto next = await(store().list_audit_log(*org, cursor, 1));
    ASSERT_TRUE(next.has_value());
    if (next->empty()) {
      break;
    }
    paged.push_back(next->front().rpc_method);
    cursor = next->back().created_at;
  }
  EXPECT_EQ(paged, (std::vector<std::string>{"a", "b", "c"})) << "paging by the last time returns every record once";
}

// Appends a, then b in the other organisation, then c, and prunes before c's time. a and b go, c
// stays because the cut-off is exclusive, and a second prune removes nothing.
TEST_P(AuditLogContractTest, PruningSpansOrganisationsAndKeepsTheCutOff) {
  auto org = await(store().default_org_id());
  auto other = await(store().create_org("other"));
  ASSERT_TRUE(org.has_value() && other.has_value());
  ASSERT_TRUE(await(store().append_audit_log(make_entry(*org, "a"))).has_value());
  ASSERT_TRUE(await(store().append_audit_log(make_entry(other->id, "b"))).has_value());
  auto kept = await(store().append_audit_log(make_entry(*org, "c")));
  ASSERT_TRUE(kept.has_value());
  auto pruned = await(store().prune_audit_log_before(kept->created_at));
  ASSERT_TRUE(pruned.has_value());
  // The count of 2 includes the other organisation's record, so pruning is not limited to one
  // organisation.
  EXPECT_EQ(*pruned, 2U);
  auto again = await(store().prune_audit_log_before(kept->created_at));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, 0U);
  EXPECT_EQ(methods(await(store().list_audit_log(*org, std::nullopt, 10)).value()), (std::vector<std::string>{"c"}));
  EXPECT_TRUE(await(store().list_audit_log(other->id, std::nullopt, 10)).value().empty());
}

// Appending for an organisation that does not exist fails as a constraint failure.
TEST_P(AuditLogContractTest, AnUnknownOrganisationIsRefused) {
  expect_constraint_failure(await(store().append_audit_log(make_entry("no-such-org", "m"))));
}

// Inserts four rows directly, two of which share the same fractional time. A cursor at that time
// must skip both twins, whatever text form the cursor is written in.
TEST_P(AuditLogContractTest, ACursorSkipsEveryRecordOfItsExactTime) {
  auto org = await(store().default_org_id());
  ASSERT_TRUE(org.has_value());
  direct().execute("INSERT INTO audit_log (id, org_id, rpc_method, response_status, latency_ms, created_at) VALUES "
                   "('1', $1, 'first', 'ok', 1, '2025-03-04T05:06:07.500+00:00'), "
                   "('2', $1, 'twin', 'ok', 1, '2025-03-04T05:06:07.500+00:00'), "
                   "('3', $1, 'later', 'ok', 1, '2025-03-04T05:06:08+00:00'), "
                   "('4', $1, 'earlier', 'ok', 1, '2025-03-04T05:06:07+00:00')",
                   {*org});
  // The cursor is written as ".5Z" while the rows store ".500+00:00", so the comparison must be
  // made on the time and not on the text.
  auto page = await(store().list_audit_log(*org, instant("2025-03-04T05:06:07.5Z"), 10));
  ASSERT_TRUE(page.has_value()) << page.error().diagnostic();
  EXPECT_EQ(methods(*page), (std::vector<std::string>{"later"}));
  // With the cursor on the whole second, "earlier" is skipped, and first, twin and later, all
  // after it, remain.
  auto after_whole = await(store().list_audit_log(*org, instant("2025-03-04T05:06:07Z"), 10));
  ASSERT_TRUE(after_whole.has_value());
  ASSERT_EQ(after_whole->size(), 3U) << "the record of the whole second is skipped, its fractions are not";
  EXPECT_EQ((*after_whole)[2].rpc_method, "later");
  auto all = await(store().list_audit_log(*org, std::nullopt, 10));
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 4U);
  EXPECT_EQ((*all)[0].rpc_method, "earlier") << "a whole second sorts before a later fraction of it";
  EXPECT_EQ((*all)[3].rpc_method, "later");
  EXPECT_EQ((*all)[0].request_summary, "{}") << "the column default of a row written without a summary";
}

// Checks that created_at is stored exactly as stored_form writes it, and that a missing principal
// or handle is stored as SQL NULL rather than as an empty text.
TEST_P(AuditLogContractTest, AppendedRecordsAreStoredInTheWrittenForm) {
  auto org = await(store().default_org_id());
  ASSERT_TRUE(org.has_value());
  auto named = await(store().append_audit_log({*org, "p", std::nullopt, "m", R"({"a":1})", "ok", 12}));
  auto anonymous = await(store().append_audit_log({*org, std::nullopt, std::nullopt, "m", "{}", "ok", 1}));
  ASSERT_TRUE(named.has_value() && anonymous.has_value());
  for (const auto& record : {*named, *anonymous}) {
    SCOPED_TRACE(record.id);
    EXPECT_EQ(direct().text_of("SELECT created_at AS t FROM audit_log WHERE id = $1", {record.id}),
              stored_form(record.created_at));
  }
  // A count of 1 means that the row with this id meets every condition in the query.
  EXPECT_EQ(direct().count("SELECT COUNT(*) AS n FROM audit_log WHERE id = $1 AND principal_id = 'p' AND "
                           "extension_handle IS NULL AND latency_ms = 12",
                           {named->id}),
            1);
  EXPECT_EQ(direct().count("SELECT COUNT(*) AS n FROM audit_log WHERE id = $1 AND principal_id IS NULL AND "
                           "extension_handle IS NULL",
                           {anonymous->id}),
            1);
}

// Both a well-formed but impossible month of 13 and a plain word must fail the listing, with the
// row id and the raw text in the details.
TEST_P(AuditLogContractTest, AnUnreadableTimeFailsTheListing) {
  auto org = await(store().default_org_id());
  ASSERT_TRUE(org.has_value());
  // Each case clears the table first, so the fixed id 'x' can be reused and only the bad row is
  // read.
  for (const std::string stored : {"2025-13-01T00:00:00+00:00", "later"}) {
    SCOPED_TRACE(stored);
    direct().execute("DELETE FROM audit_log");
    direct().execute("INSERT INTO audit_log (id, org_id, rpc_method, response_status, latency_ms, created_at) "
                     "VALUES ('x', $1, 'm', 'ok', 1, $2)",
                     {*org, stored});
    expect_error(await(store().list_audit_log(*org, std::nullopt, 10)), StorageErrorCode::InvariantViolation,
                 "timestamp column is not RFC3339", {{"id", "x"}, {"value", stored}});
  }
}

}  // namespace agent_storage::contract
