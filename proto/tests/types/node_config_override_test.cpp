/*
 * Tests NodeConfigOverride, whose fields are all optional. Each field is written only when set,
 * nulls and unknown keys read as unset, and the array form must have exactly five positions. Also
 * checks exact refusals for ranges, policy spellings, nested retry errors and repeated keys, and
 * the ValidationPolicy texts.
 */
#include "agent_proto/types/node_config_override.hpp"

#include <ostream>
#include <vector>

#include <gtest/gtest.h>

#include "agent_proto/encoding/codec.hpp"
#include "agent_proto/json/text_writer.hpp"
#include "support/cases.hpp"
#include "support/sources.hpp"

namespace agent_proto {

[[maybe_unused]] static void PrintTo(const NodeConfigOverride& o, std::ostream* os) { *os << encoding::to_text(o); }

namespace {

using test_support::expect_read;
using test_support::expect_refused;
using test_support::expect_written_and_read_as_text;
using test_support::Source;

// Builds the value expected from the array form, where concurrency is the second of five
// positions.
NodeConfigOverride with_concurrency(std::uint32_t n) {
  NodeConfigOverride o;
  o.concurrency = n;
  return o;
}

TEST(NodeConfigOverrideTest, ReadsAndWritesOnlyWhatIsSet) {
  NodeConfigOverride timeout;
  timeout.timeout_ms = 5000;
  NodeConfigOverride policies;
  // A set but empty map differs from an unset one. It is kept and written as {}, while an unset
  // map is omitted.
  policies.validation_policies = std::map<std::string, ValidationPolicy>{{"age", ValidationPolicy::coerce}};
  NodeConfigOverride empty_policies;
  empty_policies.validation_policies = std::map<std::string, ValidationPolicy>{};
  NodeConfigOverride every;
  every.model = "claude-haiku";
  every.concurrency = 4;
  // The text input gives backoff_multiplier as 2. It reads as 2.0 and is written back as 2.0. The
  // fourth retry field is left unset and so is not written.
  every.retry = RetryPolicy{3, 100, 2.0, std::nullopt};
  every.timeout_ms = 60000;
  every.validation_policies =
      std::map<std::string, ValidationPolicy>{{"b", ValidationPolicy::drop_field}, {"a", ValidationPolicy::default_}};
  // Nulls read as unset, so {"retry":null,"model":null} equals an empty override. Map keys come
  // out sorted, a before b, whatever the input order. default_ is written as "default".
  expect_read<NodeConfigOverride>({
      {"Empty", Source::value, "{}", NodeConfigOverride{}, "{}"},
      {"NullsAreNone", Source::value, R"({"retry":null,"model":null})", NodeConfigOverride{}, "{}"},
      {"UnknownKeyDropped", Source::value, R"({"timeout_ms":5000,"extra":1})", timeout, R"({"timeout_ms":5000})"},
      {"PolicyMap", Source::value, R"({"validation_policies":{"age":"coerce"}})", policies,
       R"({"validation_policies":{"age":"coerce"}})"},
      {"EmptyPolicyMapKept", Source::value, R"({"validation_policies":{}})", empty_policies,
       R"({"validation_policies":{}})"},
      {"EveryField", Source::text,
       R"({"validation_policies":{"b":"drop_field","a":"default"},"timeout_ms":60000,)"
       R"("retry":{"max_attempts":3,"backoff_ms":100,"backoff_multiplier":2},"concurrency":4,"model":"claude-haiku"})",
       every,
       R"({"concurrency":4,"model":"claude-haiku","retry":{"backoff_ms":100,"backoff_multiplier":2.0,)"
       R"("max_attempts":3},"timeout_ms":60000,"validation_policies":{"a":"default","b":"drop_field"}})"},
      {"ArrayOfFive", Source::value, "[null,2,null,null,null]", with_concurrency(2)},
  });
}

// The array form needs exactly five elements. timeout_ms is checked as u64 and concurrency as u32.
// Policy texts are case-sensitive and use underscores. An incomplete retry object reports its
// first missing field, backoff_ms.
TEST(NodeConfigOverrideTest, RefusesWithExactTexts) {
  expect_refused<NodeConfigOverride>({
      {"ArrayOfFour", Source::value, "[null,2,null,null]",
       "invalid length 4, expected struct NodeConfigOverride with 5 elements"},
      {"ArrayOfSix", Source::value, "[null,2,null,null,null,null]",
       "invalid length 6, expected fewer elements in array"},
      {"NegativeTimeout", Source::value, R"({"timeout_ms":-1})", "invalid value: integer `-1`, expected u64"},
      {"ConcurrencyTooLarge", Source::value, R"({"concurrency":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {"PolicyOtherCase", Source::value, R"({"validation_policies":{"age":"Coerce"}})",
       "unknown variant `Coerce`, expected one of `fail`, `coerce`, `default`, `drop_field`"},
      {"PolicyHyphen", Source::value, R"({"validation_policies":{"age":"drop-field"}})",
       "unknown variant `drop-field`, expected one of `fail`, `coerce`, `default`, `drop_field`"},
      {"BadRetry", Source::value, R"({"retry":{"max_attempts":1}})", "missing field `backoff_ms`"},
      {"RepeatedInText", Source::text, R"({"model":"a","model":"b"})", "duplicate field `model` at line 1 column 20"},
      {"Text", Source::value, R"("fast")", R"(invalid type: string "fast", expected struct NodeConfigOverride)"},
  });
}

// The enumerator default_ carries a trailing underscore because default is a C++ keyword, while
// its wire text is plain "default".
TEST(NodeConfigOverrideTest, ValidationPolicyTexts) {
  expect_written_and_read_as_text<ValidationPolicy>({
      {ValidationPolicy::fail, "fail"},
      {ValidationPolicy::coerce, "coerce"},
      {ValidationPolicy::default_, "default"},
      {ValidationPolicy::drop_field, "drop_field"},
  });
}

}  // namespace
}  // namespace agent_proto
