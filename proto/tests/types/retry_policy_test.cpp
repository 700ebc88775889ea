/*
 * Checks RetryPolicy, which holds a u32 attempt count, a u64 backoff in milliseconds, a double
 * multiplier and an optional list of FrameworkErrorCode values. It reads from an object with keys
 * in any order, or from a positional array of three or four elements. Writing drops an absent
 * list, keeps an empty one and writes a non-finite multiplier as null. The last test pins
 * should_retry: with no list it follows the error's own retryable flag, and with a list only
 * membership counts.
 */
#include "agent_proto/types/retry_policy.hpp"

#include <limits>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "agent_proto/encoding/codec.hpp"
#include "agent_proto/json/text_writer.hpp"
#include "support/cases.hpp"
#include "support/sources.hpp"

namespace agent_proto {

// Lets Google Test print a failing policy as its JSON text.
[[maybe_unused]] static void PrintTo(const RetryPolicy& policy, std::ostream* os) { *os << encoding::to_text(policy); }

namespace {

using test_support::expect_read;
using test_support::expect_refused;
using test_support::Source;

// Builds a policy positionally. Leaving retry_on out gives an absent list, which is treated
// differently from an empty one.
RetryPolicy policy(std::uint32_t attempts, std::uint64_t backoff, double multiplier,
                   std::optional<std::vector<FrameworkErrorCode>> retry_on = std::nullopt) {
  return RetryPolicy{attempts, backoff, multiplier, std::move(retry_on)};
}

// An integer multiplier such as 2 is read as 2.0 and written back as 2.0. A null retry_on reads
// the same as no key, while [] is kept and written. The u32 and u64 maxima survive unchanged, and
// a fourth array element is taken as retry_on.
TEST(RetryPolicyTest, ReadsAndWritesBack) {
  expect_read<RetryPolicy>({
      {"IntegerMultiplierBecomesFloat", Source::value, R"({"max_attempts":3,"backoff_ms":500,"backoff_multiplier":2})",
       policy(3, 500, 2.0), R"({"backoff_ms":500,"backoff_multiplier":2.0,"max_attempts":3})"},
      {"RetryOnNullIsAbsent", Source::value,
       R"({"max_attempts":3,"backoff_ms":100,"backoff_multiplier":2,"retry_on":null})", policy(3, 100, 2.0),
       R"({"backoff_ms":100,"backoff_multiplier":2.0,"max_attempts":3})"},
      {"EmptyRetryOnStaysAList", Source::value,
       R"({"max_attempts":1,"backoff_ms":0,"backoff_multiplier":1.5,"retry_on":[]})",
       policy(1, 0, 1.5, std::vector<FrameworkErrorCode>{}),
       R"({"backoff_ms":0,"backoff_multiplier":1.5,"max_attempts":1,"retry_on":[]})"},
      {"RetryOnCodes", Source::text,
       R"({"retry_on":["WORKER_TIMEOUT","INTERNAL_ERROR"],"backoff_multiplier":1.0,"backoff_ms":10,"max_attempts":2})",
       policy(2, 10, 1.0, std::vector{FrameworkErrorCode::WorkerTimeout, FrameworkErrorCode::InternalError}),
       R"({"backoff_ms":10,"backoff_multiplier":1.0,"max_attempts":2,"retry_on":["WORKER_TIMEOUT","INTERNAL_ERROR"]})"},
      {"UnknownKeyIgnored", Source::value, R"({"max_attempts":3,"backoff_ms":1,"backoff_multiplier":1,"jitter":true})",
       policy(3, 1, 1.0)},
      {"LargestValues", Source::value,
       R"({"max_attempts":4294967295,"backoff_ms":18446744073709551615,"backoff_multiplier":0.5})",
       policy(4294967295U, std::numeric_limits<std::uint64_t>::max(), 0.5)},
      {"ArrayOfThree", Source::value, "[3,100,2]", policy(3, 100, 2.0)},
      {"ArrayOfFour", Source::value, R"([3,100,2,["WORKER_TIMEOUT"]])",
       policy(3, 100, 2.0, std::vector{FrameworkErrorCode::WorkerTimeout})},
  });
}

// Missing fields are reported in field order, so {} names max_attempts and {"max_attempts":3}
// names backoff_ms. Column 32 is the end of the second "max_attempts" key, where the repeat is
// seen. The array message asks for 4 elements even though 3 are accepted, because the trailing
// retry_on may be left out.
TEST(RetryPolicyTest, RefusesWithExactTexts) {
  expect_refused<RetryPolicy>({
      {"MissingMultiplier", Source::value, R"({"max_attempts":3,"backoff_ms":100})",
       "missing field `backoff_multiplier`"},
      {"MissingAllReportsFirst", Source::value, "{}", "missing field `max_attempts`"},
      {"MissingBackoffBeforeMultiplier", Source::value, R"({"max_attempts":3})", "missing field `backoff_ms`"},
      {"NegativeAttempts", Source::value, R"({"max_attempts":-1,"backoff_ms":1,"backoff_multiplier":1})",
       "invalid value: integer `-1`, expected u32"},
      {"AttemptsTooLarge", Source::value, R"({"max_attempts":4294967296,"backoff_ms":1,"backoff_multiplier":1})",
       "invalid value: integer `4294967296`, expected u32"},
      {"NegativeBackoff", Source::value, R"({"max_attempts":1,"backoff_ms":-5,"backoff_multiplier":1})",
       "invalid value: integer `-5`, expected u64"},
      {"FractionalBackoff", Source::value, R"({"max_attempts":1,"backoff_ms":1.5,"backoff_multiplier":1})",
       "invalid type: floating point `1.5`, expected u64"},
      {"DuplicateInText", Source::text, R"({"max_attempts":1,"max_attempts":2})",
       "duplicate field `max_attempts` at line 1 column 32"},
      {"ArrayOfTwo", Source::value, "[3,100]", "invalid length 2, expected struct RetryPolicy with 4 elements"},
      {"ArrayOfFive", Source::value, "[3,100,2,null,1]", "invalid length 5, expected fewer elements in array"},
      {"Text", Source::value, R"("retry")", R"(invalid type: string "retry", expected struct RetryPolicy)"},
  });
}

// One unknown code fails the whole policy. Codes must match exactly in upper case with
// underscores, so "worker_timeout" and "WorkerTimeout" are refused too. Only the start and end of
// the listed codes are checked, so adding codes between them keeps this test passing.
TEST(RetryPolicyTest, UnknownErrorCodeFailsTheWholeRecordListingEveryCode) {
  for (std::string_view code : {"TIMEOUT", "worker_timeout", "WorkerTimeout"}) {
    SCOPED_TRACE(code);
    // The bad code follows a valid one, which shows a failure anywhere in the list refuses the
    // record.
    const std::string input =
        R"({"max_attempts":1,"backoff_ms":1,"backoff_multiplier":1,"retry_on":["WORKER_TIMEOUT",")" +
        std::string(code) + R"("]})";
    auto read = encoding::from_json<RetryPolicy>(test_support::parsed(input));
    ASSERT_FALSE(read.has_value());
    const std::string& message = read.error().message();
    EXPECT_TRUE(message.starts_with("unknown variant `" + std::string(code) +
                                    "`, expected one of `PROTO_MALFORMED_MESSAGE`, `PROTO_UNKNOWN_TYPE`, "))
        << message;
    EXPECT_TRUE(message.ends_with(", `INTERNAL_ERROR`")) << message;
  }
}

// to_json writes the infinite multiplier as null rather than as a number.
TEST(RetryPolicyTest, WritesNonFiniteMultiplierAsNull) {
  EXPECT_EQ(json::dump(encoding::to_json(policy(1, 1, std::numeric_limits<double>::infinity()))),
            R"({"backoff_ms":1,"backoff_multiplier":null,"max_attempts":1})");
}

TEST(RetryPolicyTest, ShouldRetryFollowsTheListOrTheErrorsOwnFlag) {
  FrameworkError timeout(FrameworkErrorCode::WorkerTimeout, "slow");
  FrameworkError retryable_other(FrameworkErrorCode::WorkerExecutionError, "down");
  // retryable is set after construction. The timeout copy is made and flagged separately, so
  // timeout itself stays unflagged.
  retryable_other.retryable = true;
  FrameworkError timeout_retryable = timeout;
  timeout_retryable.retryable = true;
  struct Case {
    std::string_view name;
    RetryPolicy policy;
    FrameworkError error;
    bool retried;
  };
  // An absent list defers to error.retryable. A present list, even an empty one, ignores that
  // flag: a flagged timeout is not retried under [], and an unflagged timeout is retried when
  // WORKER_TIMEOUT is listed.
  const std::vector<Case> cases = {
      {"NoListRetryableError", policy(3, 1, 1), retryable_other, true},
      {"NoListNotRetryable", policy(3, 1, 1), timeout, false},
      {"ListedCodeNotMarkedRetryable", policy(3, 1, 1, std::vector{FrameworkErrorCode::WorkerTimeout}), timeout, true},
      {"UnlistedCodeMarkedRetryable", policy(3, 1, 1, std::vector{FrameworkErrorCode::WorkerTimeout}), retryable_other,
       false},
      {"EmptyListNeverRetries", policy(3, 1, 1, std::vector<FrameworkErrorCode>{}), timeout_retryable, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.policy.should_retry(c.error), c.retried);
  }
}

}  // namespace
}  // namespace agent_proto
