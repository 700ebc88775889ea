// The libpq wrapper against the test server: values bound and read back in binary form with
// their exact types, strict column reads, the SQLSTATE and constraint of a failure,
// transactions that roll back when dropped, and the time-out and keepalive parameters every
// connection gets unless its URL gives its own.

#include "postgres/connection.hpp"

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "postgres/pg_schema_fixture.hpp"

namespace agent_storage::postgres {
namespace {

// Adds no members; it gives the connection tests their own suite name on top of the PgSchemaTest
// fixture.
class PgConnectionTest : public PgSchemaTest {};

// Each value is bound, sent through a server expression and read back. The read must give back the
// exact value with its C++ type: both int64 limits, a negative zero, infinity, empty and
// multi-byte text, bytes with zero and high bits, and a SQL null.
TEST_F(PgConnectionTest, ValuesRoundTripWithTheirTypes) {
  auto connection = raw();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  // 2^40 = 1099511627776 needs more than 32 bits, so a value cut down to INTEGER on the way would
  // not compare equal. The two limits test the sign and width at both ends.
  for (const std::int64_t number : {kMin, std::int64_t{-1}, std::int64_t{0}, std::int64_t{1} << 40, kMax}) {
    SCOPED_TRACE(number);
    // The t column reports the type the server gave the parameter, so the round trip is checked as
    // a bigint and not only by its printed digits.
    auto result = connection.query("SELECT $1::BIGINT AS v, pg_typeof($1)::TEXT AS t", {number});
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(result->row(0).int64("v").value_or(0), number);
    EXPECT_EQ(result->row(0).text("t").value_or(""), "bigint");
  }
  // -0.0 == 0.0 under ==, so the sign bit is checked separately. The values 1e308 and -2.5e-300
  // have near-maximal and tiny magnitudes, and infinity has no finite text form to fall back on.
  for (const double real : {0.1, -0.0, 1e308, -2.5e-300, std::numeric_limits<double>::infinity()}) {
    SCOPED_TRACE(real);
    auto result = connection.query("SELECT $1::FLOAT8 AS v", {real});
    ASSERT_TRUE(result.has_value()) << result.error().message;
    // -1 differs from every case, so a failed read cannot pass as a correct one.
    const double read = result->row(0).real("v").value_or(-1);
    EXPECT_EQ(read, real);
    // Only this check tells -0.0 from 0.0.
    EXPECT_EQ(std::signbit(read), std::signbit(real));
  }
  for (const bool flag : {true, false}) {
    // The server negates the flag, so the expected value !flag can only come from a boolean that
    // really arrived as that boolean.
    auto result = connection.query("SELECT NOT $1 AS v", {flag});
    ASSERT_TRUE(result.has_value());
    // The fallback is flag itself, which never equals !flag, so a failed read fails the check.
    EXPECT_EQ(result->row(0).boolean("v").value_or(flag), !flag);
  }
  // The cases are an empty string, text with multi-byte UTF-8 sequences, and 4096 bytes.
  for (const std::string& text :
       {std::string(), std::string("h\xC3\xA9llo \xF0\x9F\x98\x80"), std::string(4096, 'x')}) {
    // Concatenating '' makes the server produce a new text value instead of echoing the parameter.
    auto result = connection.query("SELECT $1 || '' AS v", {text});
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->row(0).text("v").value_or("<failed>"), text);
  }
  // The cases are an empty value, a single zero byte, and bytes on both sides of the 0x7F/0x80
  // boundary.
  for (const Bytes& bytes : {Bytes{}, Bytes{0x00}, Bytes{0xFF, 0x00, 0x7F, 0x80}}) {
    // The ''::BYTEA operand keeps the concatenation typed as bytea, so the result is read with
    // blob().
    auto result = connection.query("SELECT $1 || ''::BYTEA AS v, octet_length($1) AS n", {bytes});
    ASSERT_TRUE(result.has_value());
    // {1, 2, 3} is none of the cases, so only a successful read can match.
    EXPECT_EQ(result->row(0).blob("v").value_or(Bytes{1, 2, 3}), bytes);
  }
  // std::monostate binds as SQL NULL.
  auto null = connection.query("SELECT $1::TEXT AS v", {std::monostate{}});
  ASSERT_TRUE(null.has_value());
  // optional_text returns an outer success with an inner optional. The outer result must hold a
  // value, and the inner one must be empty for a null.
  auto read = null->row(0).optional_text("v");
  ASSERT_TRUE(read.has_value());
  EXPECT_FALSE(read->has_value());
}

// Each typed getter accepts only its own column type. INTEGER is not widened to BIGINT, numbers
// and text do not convert into each other, and the non-optional text() refuses a null.
TEST_F(PgConnectionTest, ColumnReadsAreStrict) {
  auto connection = raw();
  auto result = connection.query("SELECT 1::INTEGER AS four, 1::BIGINT AS eight, 'x'::TEXT AS word, NULL::TEXT AS "
                                 "nothing, 1.5::FLOAT8 AS real",
                                 {});
  ASSERT_TRUE(result.has_value());
  const Row row = result->row(0);
  struct Case {
    std::string name;
    std::expected<void, DriverError> read;
    std::string message;
  };
  // Keeps only success or the error, so reads of different value types fit the same Case field.
  const auto outcome = [](auto read) -> std::expected<void, DriverError> {
    if (!read) {
      return std::unexpected(read.error());
    }
    return {};
  };
  // Each message names the column and both SQL types. A FLOAT8 column is named DOUBLE PRECISION.
  const std::vector<Case> cases = {
      {"IntegerAsBigint", outcome(row.int64("four")),
       "mismatched types; column four holds INTEGER, BIGINT was asked for"},
      {"BigintAsInteger", outcome(row.int32("eight")),
       "mismatched types; column eight holds BIGINT, INTEGER was asked for"},
      {"TextAsNumber", outcome(row.int64("word")), "mismatched types; column word holds TEXT, BIGINT was asked for"},
      {"NumberAsText", outcome(row.text("eight")), "mismatched types; column eight holds BIGINT, TEXT was asked for"},
      {"RealAsBigint", outcome(row.int64("real")),
       "mismatched types; column real holds DOUBLE PRECISION, BIGINT was asked for"},
      {"NullAsText", outcome(row.text("nothing")), "unexpected null for column nothing"},
      {"UnknownColumn", outcome(row.text("missing")), "no column found for name: missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.read.has_value());
    // Every case is a column error reported by the "postgres" driver, whatever the cause.
    EXPECT_EQ(c.read.error().kind, DriverError::Kind::column);
    EXPECT_EQ(c.read.error().driver, "postgres");
    EXPECT_EQ(c.read.error().message, c.message);
  }
  // The INTEGER column still reads with its matching getter, so the refusals above come from the
  // type checks and not from a bad row.
  EXPECT_EQ(row.int32("four").value_or(0), 1);
}

// A refused write reports a database error carrying the server's SQLSTATE and constraint name.
// is_unique_violation() is true only for 23505.
TEST_F(PgConnectionTest, FailuresCarryTheirSqlstateAndConstraint) {
  auto connection = raw();
  // One table with a primary key, a NOT NULL and a CHECK lets one insert statement meet each kind
  // of refusal.
  ASSERT_TRUE(connection.execute_script("CREATE TABLE t (k TEXT PRIMARY KEY, v BIGINT NOT NULL CHECK (v > 0))"));
  ASSERT_TRUE(connection.execute("INSERT INTO t (k, v) VALUES ($1, $2)", {std::string("a"), std::int64_t{1}}));
  struct Case {
    std::string name;
    std::vector<Value> values;
    std::string sqlstate;
    std::string constraint;
    bool unique;
  };
  // The server names the key t_pkey and the check t_v_check by default. A not-null failure (23502)
  // carries no constraint name, so the expected constraint is empty.
  const std::vector<Case> cases = {
      {"Duplicate", {std::string("a"), std::int64_t{1}}, "23505", "t_pkey", true},
      {"Check", {std::string("b"), std::int64_t{0}}, "23514", "t_v_check", false},
      {"NotNull", {std::string("c"), std::monostate{}}, "23502", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto inserted = connection.execute("INSERT INTO t (k, v) VALUES ($1, $2)", c.values);
    ASSERT_FALSE(inserted.has_value());
    EXPECT_EQ(inserted.error().kind, DriverError::Kind::database);
    EXPECT_EQ(inserted.error().sqlstate, c.sqlstate);
    EXPECT_EQ(inserted.error().constraint, c.constraint);
    EXPECT_EQ(inserted.error().is_unique_violation(), c.unique);
  }
  // After three refused statements the connection still works. execute() returns the affected row
  // count: 1 for the single row "a".
  auto changed = connection.execute("UPDATE t SET v = v + 1 WHERE k = $1", {std::string("a")});
  ASSERT_TRUE(changed.has_value());
  EXPECT_EQ(*changed, 1);
}

TEST_F(PgConnectionTest, ATransactionRollsBackUnlessCommitted) {
  auto connection = raw();
  ASSERT_TRUE(connection.execute_script("CREATE TABLE t (k TEXT PRIMARY KEY)"));
  {
    // The transaction is bound to this connection. Leaving the block without commit() rolls it
    // back.
    auto transaction = Transaction::begin(connection);
    ASSERT_TRUE(transaction.has_value());
    ASSERT_TRUE(connection.execute("INSERT INTO t (k) VALUES ($1)", {std::string("dropped")}));
    // While a transaction is open, ping() reports false, as its message states.
    EXPECT_FALSE(connection.ping()) << "a connection inside a transaction is not handed out";
  }
  {
    auto transaction = Transaction::begin(connection);
    ASSERT_TRUE(transaction.has_value());
    ASSERT_TRUE(connection.execute("INSERT INTO t (k) VALUES ($1)", {std::string("kept")}));
    // The duplicate key fails inside the open transaction. Dropping the transaction then also
    // undoes the "kept" row that was inserted first, as the final read shows.
    ASSERT_FALSE(connection.execute("INSERT INTO t (k) VALUES ($1)", {std::string("kept")}).has_value());
  }
  {
    auto transaction = Transaction::begin(connection);
    ASSERT_TRUE(transaction.has_value());
    ASSERT_TRUE(connection.execute("INSERT INTO t (k) VALUES ($1)", {std::string("committed")}));
    // Only this block commits, so only "committed" should survive.
    ASSERT_TRUE(transaction->commit().has_value());
  }
  // With every transaction ended, ping() succeeds again.
  EXPECT_TRUE(connection.ping());
  auto result = connection.query("SELECT string_agg(k, ',') AS ks FROM t", {});
  ASSERT_TRUE(result.has_value());
  // string_agg joins every remaining key. The result "committed" alone shows that both uncommitted
  // blocks left nothing.
  EXPECT_EQ(result->row(0).text("ks").value_or(""), "committed");
}

TEST_F(PgConnectionTest, KeepalivesAndTimeOutsApplyUnlessTheUrlGivesItsOwn) {
  struct Case {
    std::string_view name;
    std::string query;  // parameters added to the URL
    std::map<std::string, std::string> parameters;
  };
  // The defaults are connect_timeout 30 s, keepalives on, 30 s idle, 10 s between probes, 3
  // probes, and tcp_user_timeout 60000 ms (60 s). Each URL case overrides only the keys it names;
  // the rest keep their defaults.
  const std::vector<Case> cases = {
      {"Defaults",
       "",
       {{"connect_timeout", "30"},
        {"keepalives", "1"},
        {"keepalives_idle", "30"},
        {"keepalives_interval", "10"},
        {"keepalives_count", "3"},
        {"tcp_user_timeout", "60000"}}},
      {"UrlSetsTheIdleTime",
       "keepalives_idle=7",
       {{"connect_timeout", "30"},
        {"keepalives", "1"},
        {"keepalives_idle", "7"},
        {"keepalives_interval", "10"},
        {"keepalives_count", "3"},
        {"tcp_user_timeout", "60000"}}},
      {"UrlTurnsKeepalivesOffAndSetsItsTimeOuts",
       "keepalives=0&tcp_user_timeout=5000&connect_timeout=4",
       {{"connect_timeout", "4"},
        {"keepalives", "0"},
        {"keepalives_idle", "30"},
        {"keepalives_interval", "10"},
        {"keepalives_count", "3"},
        {"tcp_user_timeout", "5000"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string url = store_url();
    if (!c.query.empty()) {
      // Starts the query with '?' or continues it with '&', depending on whether store_url()
      // already has one.
      url += (url.find('?') == std::string::npos ? "?" : "&") + c.query;
    }
    auto connection = Connection::open(url);
    ASSERT_TRUE(connection.has_value()) << connection.error().message;
    std::map<std::string, std::string> read;
    for (const auto& [keyword, value] : c.parameters) {
      // "<unset>" stands for a keyword the connection reports no value for, so the map comparison
      // shows it by name.
      read[keyword] = connection->parameter(keyword).value_or("<unset>");
    }
    EXPECT_EQ(read, c.parameters);
    // The connection still works with these settings.
    EXPECT_TRUE(connection->ping());
  }
}

}  // namespace
}  // namespace agent_storage::postgres
