/*
 * Tests the readers that turn a conversation.create request into a ConversationConfig. These are
 * the small field readers (expect_string, expect_object, string_array) and the parse_* functions
 * for each enumerated or structured member. read_create_params runs them in a fixed order, fills
 * defaults for members left out and stamps created_at from the time it is given. Failures come
 * back as FrameworkError values whose text() reads "[Code] message"; the tests compare that text
 * whole and check that these errors are not retryable and carry no details.
 */
#include "agent_proto/conversation/create_params.hpp"

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "agent_proto/encoding/codec.hpp"
#include "agent_proto/json/text_writer.hpp"
#include "support/sources.hpp"

namespace agent_proto {

// GoogleTest finds PrintTo by argument-dependent lookup and uses it to show a policy in failure
// messages as its encoded text.
[[maybe_unused]] static void PrintTo(const ConversationPolicy& policy, std::ostream* os) {
  *os << encoding::to_text(policy);
}
// The same for whole configs, so a mismatch shows every member.
[[maybe_unused]] static void PrintTo(const ConversationConfig& config, std::ostream* os) {
  *os << encoding::to_text(config);
}

namespace conversation {
namespace {

using test_support::parsed;

using std::chrono::nanoseconds;
using std::chrono::sys_days;

// A fixed instant in whole seconds, so created_at prints without a fraction; the 120000000 ns
// added later shows up as .120.
const time::Timestamp kNow = time::Timestamp(sys_days(std::chrono::year{2026} / 1 / 2).time_since_epoch()) +
                             std::chrono::hours(3) + std::chrono::minutes(4) + std::chrono::seconds(5);

// Tail shared by every policy refusal; the tests put "policy '" and the value in front. It names
// only hyphenated forms, though underscore forms are also accepted.
constexpr std::string_view kBadPolicy =
    "' is not one of round-robin / least-active / address-by-name / free-for-all";
// Tail of a turn-type refusal, after "turn type '" and the value.
constexpr std::string_view kBadTurnType = "' is not one of speak / address / reply / pushback / agree / pass";

// An error's code and message, compared together.
std::string describe(const FrameworkError& error) { return error.text(); }

// The error text of a read that must fail, or a text that says it did not.
template <class T>
std::string failure_of(const std::expected<T, FrameworkError>& read) {
  // Returns a marker instead of calling error() on a success, so a parser that wrongly accepts
  // shows as a plain text mismatch.
  return read.has_value() ? "(read without error)" : describe(read.error());
}

// Trimming covers Unicode spaces such as no-break, ideographic and line separator, not only ASCII.
// A value blank after trimming, an empty string, a non-string, null and an absent key all give one
// ProtoMalformedMessage naming the key and the method.
TEST(ExpectStringTest, TrimsUnicodeWhiteSpaceAndRefusesBlank) {
  struct Case {
    std::string_view name;
    std::string_view params;
    std::optional<std::string_view> expected;  // none: refused
  };
  const std::vector<Case> cases = {
      {"Plain", R"({"name":"room"})", "room"},
      {"SurroundingSpaces", R"({"name":"  room one \t\n"})", "room one"},
      {"NoBreakAndIdeographicSpaces", "{\"name\":\"\u00a0\u3000room\u2028\"}", "room"},
      {"SpacesOnly", R"({"name":"   "})", std::nullopt},
      {"Empty", R"({"name":""})", std::nullopt},
      {"Number", R"({"name":5})", std::nullopt},
      {"Null", R"({"name":null})", std::nullopt},
      {"Absent", R"({"title":"room"})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The third argument names the method in the error text.
    auto text = expect_string(parsed(c.params), "name", "conversation.create");
    if (c.expected) {
      ASSERT_TRUE(text.has_value()) << describe(text.error());
      EXPECT_EQ(*text, *c.expected);
    } else {
      ASSERT_FALSE(text.has_value());
      EXPECT_EQ(describe(text.error()),
                "[ProtoMalformedMessage] conversation.create requires a non-empty 'name' string");
      EXPECT_FALSE(text.error().retryable);
      EXPECT_FALSE(text.error().details.has_value());
    }
  }
}

// Arrays, null, strings and numbers are all refused. On success the reader returns a pointer to
// the very Json passed in, not to a copy.
TEST(ExpectObjectTest, RefusesEverythingButAnObject) {
  for (const auto* input : {"[]", "null", "\"x\"", "1"}) {
    SCOPED_TRACE(input);
    auto object = expect_object(parsed(input), "conversation.speak");
    ASSERT_FALSE(object.has_value());
    EXPECT_EQ(describe(object.error()), "[ProtoMalformedMessage] conversation.speak requires a JSON object payload");
  }
  const Json params = parsed("{}");
  auto object = expect_object(params, "conversation.speak");
  ASSERT_TRUE(object.has_value());
  EXPECT_EQ(*object, &params);
}

// Non-string elements are skipped without error, a non-array or absent member gives an empty list,
// and duplicates stay in place.
TEST(StringArrayTest, KeepsTextElementsInOrder) {
  struct Case {
    std::string_view name;
    std::string_view params;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"MixedElements", R"({"participants":["a",1,null,"b",{"c":1}]})", {"a", "b"}},
      {"SingleText", R"({"participants":"a"})", {}},
      {"Absent", R"({})", {}},
      {"Duplicates", R"({"participants":["a","a"]})", {"a", "a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(string_array(parsed(c.params), "participants"), c.expected);
  }
}

// Names must match in lowercase, with status_sync also accepted. The refusal quotes the input as
// given, so an empty text shows as ''.
TEST(ParseShapeTest, ReadsEachShapeText) {
  struct Case {
    std::string_view text;
    std::optional<ConversationShape> expected;  // none: refused
  };
  const std::vector<Case> cases = {
      {"decision", ConversationShape::decision},     {"brainstorm", ConversationShape::brainstorm},
      {"status-sync", ConversationShape::status_sync}, {"status_sync", ConversationShape::status_sync},
      {"freeform", ConversationShape::freeform},     {"custom", ConversationShape::custom},
      {"Decision", std::nullopt},                    {"statussync", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto shape = parse_shape(c.text);
    if (c.expected) {
      ASSERT_TRUE(shape.has_value()) << describe(shape.error());
      EXPECT_EQ(*shape, *c.expected);
    } else {
      ASSERT_FALSE(shape.has_value());
      EXPECT_EQ(describe(shape.error()), "[ConversationConfigInvalid] shape '" + std::string(c.text) +
                                             "' is not one of decision / brainstorm / status-sync / freeform / custom");
    }
  }
}

// An absent member (nullptr) and JSON null both give no policy, leaving the choice to the caller.
// Texts accept hyphen or underscore. An object's kind chooses the policy, and only custom reads
// name: it falls back to "default" when name is missing or not a string, but an empty string is
// kept.
TEST(ParsePolicyTest, ReadsTextsAndObjects) {
  struct Case {
    std::string_view name;
    std::optional<std::string_view> input;  // none: the key is absent
    std::optional<ConversationPolicy> expected;
  };
  const std::vector<Case> cases = {
      {"Absent", std::nullopt, std::nullopt},
      {"Null", "null", std::nullopt},
      {"RoundRobin", R"("round-robin")", ConversationPolicy::RoundRobin{}},
      {"RoundRobinUnderscore", R"("round_robin")", ConversationPolicy::RoundRobin{}},
      {"LeastActive", R"("least-active")", ConversationPolicy::LeastActive{}},
      {"AddressByNameUnderscore", R"("address_by_name")", ConversationPolicy::AddressByName{}},
      {"FreeForAll", R"("free-for-all")", ConversationPolicy::FreeForAll{}},
      {"FreeForAllUnderscore", R"("free_for_all")", ConversationPolicy::FreeForAll{}},
      {"CustomWithoutName", R"({"kind":"custom"})", ConversationPolicy::Custom{"default"}},
      {"CustomWithNumberName", R"({"kind":"custom","name":7})", ConversationPolicy::Custom{"default"}},
      {"CustomWithEmptyName", R"({"kind":"custom","name":""})", ConversationPolicy::Custom{""}},
      {"CustomWithName", R"({"kind":"custom","name":"chair-picks"})", ConversationPolicy::Custom{"chair-picks"}},
      {"ObjectKindLeastActiveIgnoresName", R"({"kind":"least_active","name":"x"})", ConversationPolicy::LeastActive{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // value is only a placeholder when the case has no input, since nullptr is passed then.
    const Json value = c.input ? parsed(*c.input) : Json();
    auto policy = parse_policy(c.input ? &value : nullptr);
    ASSERT_TRUE(policy.has_value()) << describe(policy.error());
    EXPECT_EQ(*policy, c.expected);
  }
}

// Bare "custom" is refused because a custom policy needs the object form, and case matters. An
// unknown object kind is quoted in the same message as an unknown text, and a missing or
// non-string kind has its own message. Every other JSON kind, an array included, gets the general
// message.
TEST(ParsePolicyTest, RefusesOtherValues) {
  struct Case {
    std::string_view name;
    std::string_view input;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"CustomText", R"("custom")", "policy 'custom" + std::string(kBadPolicy)},
      {"UnknownText", R"("random")", "policy 'random" + std::string(kBadPolicy)},
      {"OtherCase", R"("Round-Robin")", "policy 'Round-Robin" + std::string(kBadPolicy)},
      {"ObjectWithUnknownKind", R"({"kind":"lottery"})", "policy 'lottery" + std::string(kBadPolicy)},
      {"ObjectWithoutKind", R"({"name":"x"})", "policy object requires 'kind'"},
      {"ObjectWithNumberKind", R"({"kind":1})", "policy object requires 'kind'"},
      {"Number", "3", "policy must be a string or {kind, name?} object"},
      {"Boolean", "true", "policy must be a string or {kind, name?} object"},
      {"Array", R"(["round-robin"])", "policy must be a string or {kind, name?} object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json value = parsed(c.input);
    auto policy = parse_policy(&value);
    ASSERT_FALSE(policy.has_value());
    EXPECT_EQ(describe(policy.error()), "[ConversationConfigInvalid] " + c.message);
  }
}

// Absent gives an empty list, and order and duplicates are kept as sent.
TEST(ParseAllowedTurnTypesTest, ReadsAnArrayOfTexts) {
  struct Case {
    std::string_view name;
    std::optional<std::string_view> input;  // none: the key is absent
    std::vector<TurnType> expected;
  };
  const std::vector<Case> cases = {
      {"Absent", std::nullopt, {}},
      {"Empty", "[]", {}},
      {"InOrderWithDuplicates", R"(["pass","speak","pass"])", {TurnType::pass, TurnType::speak, TurnType::pass}},
      {"AllSix", R"(["speak","address","reply","pushback","agree","pass"])",
       {TurnType::speak, TurnType::address, TurnType::reply, TurnType::pushback, TurnType::agree, TurnType::pass}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json value = c.input ? parsed(*c.input) : Json();
    auto types = parse_allowed_turn_types(c.input ? &value : nullptr);
    ASSERT_TRUE(types.has_value()) << describe(types.error());
    EXPECT_EQ(*types, c.expected);
  }
}

// Unlike policy, null is refused here. Elements are checked left to right and the first bad one
// decides. In ["speak",1,"shout"] the number at index 1 is reported before the unknown text after
// it, while in ["shout",1] the unknown text comes first.
TEST(ParseAllowedTurnTypesTest, RefusesAtTheFirstBadElement) {
  struct Case {
    std::string_view name;
    std::string_view input;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"Null", "null", "allowed_turn_types must be a list of strings"},
      {"Text", R"("speak")", "allowed_turn_types must be a list of strings"},
      {"Object", R"({"speak":null})", "allowed_turn_types must be a list of strings"},
      {"CapitalisedSecond", R"(["speak","Speak"])", "turn type 'Speak" + std::string(kBadTurnType)},
      {"NumberElement", R"(["speak",1,"shout"])", "allowed_turn_types entries must be strings"},
      {"UnknownBeforeNumber", R"(["shout",1])", "turn type 'shout" + std::string(kBadTurnType)},
      {"NullElement", R"([null])", "allowed_turn_types entries must be strings"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json value = parsed(c.input);
    auto types = parse_allowed_turn_types(&value);
    ASSERT_FALSE(types.has_value());
    EXPECT_EQ(describe(types.error()), "[ConversationConfigInvalid] " + c.message);
  }
}

// Absent and null both yield default criteria, and unknown members such as rounds are ignored. On
// a mismatch the reader's own message follows the fixed prefix "terminate_on schema mismatch:".
TEST(ParseTerminateOnTest, ReadsCriteriaOrReportsTheReadersMessage) {
  auto absent = parse_terminate_on(nullptr);
  ASSERT_TRUE(absent.has_value());
  EXPECT_EQ(*absent, TerminationCriteria{});
  const Json null_value;
  auto null_criteria = parse_terminate_on(&null_value);
  ASSERT_TRUE(null_criteria.has_value());
  EXPECT_EQ(*null_criteria, TerminationCriteria{});

  const Json with_unknown = parsed(R"({"turn_cap":10,"rounds":3})");
  auto read = parse_terminate_on(&with_unknown);
  ASSERT_TRUE(read.has_value()) << describe(read.error());
  TerminationCriteria expected;
  expected.turn_cap = 10;
  EXPECT_EQ(*read, expected);

  struct Case {
    std::string_view name;
    std::string_view input;
    std::string_view message;
  };
  const std::vector<Case> cases = {
      {"TextTurnCap", R"({"turn_cap":"10"})",
       R"(terminate_on schema mismatch: invalid type: string "10", expected u32)"},
      {"Text", R"("soon")", R"(terminate_on schema mismatch: invalid type: string "soon", expected struct TerminationCriteria)"},
      {"Number", "5", "terminate_on schema mismatch: invalid type: integer `5`, expected struct TerminationCriteria"},
      {"NegativeTokenCap", R"({"token_cap":-5})", "terminate_on schema mismatch: invalid value: integer `-5`, expected u64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json value = parsed(c.input);
    auto criteria = parse_terminate_on(&value);
    ASSERT_FALSE(criteria.has_value());
    EXPECT_EQ(describe(criteria.error()), "[ConversationConfigInvalid] " + std::string(c.message));
  }
}

// Each text parser takes only its exact lowercase spellings. The refusal names the member and
// quotes the rejected text, even an empty one.
TEST(TextParsersTest, ReadTheirTextsAndNameTheRejectedOne) {
  EXPECT_EQ(parse_crash_policy("auto_pass"), ParticipantCrashPolicy::auto_pass);
  EXPECT_EQ(parse_crash_policy("wait"), ParticipantCrashPolicy::wait);
  EXPECT_EQ(parse_crash_policy("terminate"), ParticipantCrashPolicy::terminate);
  EXPECT_EQ(parse_persist("memory"), ConversationPersist::memory);
  EXPECT_EQ(parse_persist("db"), ConversationPersist::db);
  EXPECT_EQ(parse_id_scheme("ulid"), IdScheme::ulid);
  EXPECT_EQ(parse_id_scheme("uuid"), IdScheme::uuid);

  struct Case {
    std::string_view name;
    std::string error;
    std::string_view text;
  };
  // error holds the actual refusal computed here, and text holds the expected message.
  const std::vector<Case> cases = {
      {"CrashPolicyHyphen", failure_of(parse_crash_policy("auto-pass")),
       "[ConversationConfigInvalid] participant_crash_policy 'auto-pass' is not one of auto_pass / wait / terminate"},
      {"PersistDatabase", failure_of(parse_persist("database")),
       "[ConversationConfigInvalid] transcript_persist 'database' is not one of memory / db"},
      {"PersistEmpty", failure_of(parse_persist("")),
       "[ConversationConfigInvalid] transcript_persist '' is not one of memory / db"},
      {"IdSchemeUpperCase", failure_of(parse_id_scheme("ULID")),
       "[ConversationConfigInvalid] id_scheme 'ULID' is not one of ulid / uuid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error, c.text);
  }
}

// Only name and participants are given, and name is trimmed. The expected dump lists members in
// key order. moderator and observers do not appear when left out, and the policy follows the
// default freeform shape.
TEST(ReadCreateParamsTest, FillsEveryLeftOutParameter) {
  auto config = read_create_params(parsed(R"({"name":" standup ","participants":["alice","bob"]})"), kNow);
  ASSERT_TRUE(config.has_value()) << describe(config.error());
  EXPECT_EQ(json::dump(encoding::to_json(*config)),
            R"({"allow_late_join":true,"allowed_turn_types":[],"created_at":"2026-01-02T03:04:05+00:00",)"
            R"("id_scheme":"ulid","idempotency_required":false,"name":"standup","participant_crash_policy":"auto_pass",)"
            R"("participants":["alice","bob"],"policy":{"kind":"free-for-all"},"publish_to_bus":false,)"
            R"("shape":"freeform","tenant_id":"default","terminate_on":{},"transcript_persist":"memory",)"
            R"("turn_timeout_ms":90000})");
}

// Every member is set. The unknown member is ignored, the number 1 in participants is dropped, and
// cost_cap_usd is written back as 2.0. The expected text has no tenant_id member for the empty
// tenant. created_at carries the extra 120 ms as .120, and to_text keeps member declaration order,
// unlike json::dump.
TEST(ReadCreateParamsTest, TakesEveryGivenParameter) {
  const Json params = parsed(R"({
    "name": "decide", "tenant_id": "", "participants": ["a", 1, "b"], "observers": ["o"],
    "shape": "decision", "moderator": "m", "policy": {"kind": "custom", "name": "chair"},
    "allowed_turn_types": ["speak", "agree"], "terminate_on": {"turn_cap": 10, "cost_cap_usd": 2},
    "turn_timeout_ms": 0, "allow_late_join": false, "idempotency_required": true,
    "participant_crash_policy": "terminate", "id_scheme": "uuid", "transcript_persist": "db",
    "publish_to_bus": true, "unknown": [1, 2]
  })");
  auto config = read_create_params(params, kNow + nanoseconds(120000000));
  ASSERT_TRUE(config.has_value()) << describe(config.error());
  EXPECT_EQ(encoding::to_text(*config),
            R"({"name":"decide","participants":["a","b"],"observers":["o"],"shape":"decision","moderator":"m",)"
            R"("policy":{"kind":"custom","name":"chair"},"terminate_on":{"turn_cap":10,"cost_cap_usd":2.0},)"
            R"("allowed_turn_types":["speak","agree"],"turn_timeout_ms":0,"allow_late_join":false,)"
            R"("idempotency_required":true,"participant_crash_policy":"terminate","id_scheme":"uuid",)"
            R"("transcript_persist":"db","publish_to_bus":true,"created_at":"2026-01-02T03:04:05.120+00:00"})");
}

// A member of the wrong JSON kind falls back to its default instead of failing, while a text of
// the right kind but an unknown value is refused (see RefusesInStepOrder). turn_timeout_ms needs a
// non-negative integer: 5.0, 1.5 and -1 fall back, while 0 and the largest unsigned 64-bit value
// are kept. An empty written value means the member is missing from the output.
TEST(ReadCreateParamsTest, ValuesOfTheWrongKindTakeTheDefault) {
  struct Case {
    std::string_view name;
    std::string_view extra;  // members added to a valid request
    std::string_view key;
    std::string_view written;  // the member as the answer shows it
  };
  const std::vector<Case> cases = {
      {"TenantNumber", R"("tenant_id":5)", "tenant_id", R"("default")"},
      {"ShapeNumber", R"("shape":3)", "shape", R"("freeform")"},
      {"ShapeUnderscore", R"("shape":"status_sync")", "shape", R"("status-sync")"},
      {"TimeoutNegative", R"("turn_timeout_ms":-1)", "turn_timeout_ms", "90000"},
      {"TimeoutFraction", R"("turn_timeout_ms":1.5)", "turn_timeout_ms", "90000"},
      {"TimeoutWholeFloat", R"("turn_timeout_ms":5.0)", "turn_timeout_ms", "90000"},
      {"TimeoutText", R"("turn_timeout_ms":"5")", "turn_timeout_ms", "90000"},
      {"TimeoutZero", R"("turn_timeout_ms":0)", "turn_timeout_ms", "0"},
      {"TimeoutLargest", R"("turn_timeout_ms":18446744073709551615)", "turn_timeout_ms", "18446744073709551615"},
      {"LateJoinText", R"("allow_late_join":"no")", "allow_late_join", "true"},
      {"IdempotencyNumber", R"("idempotency_required":1)", "idempotency_required", "false"},
      {"CrashPolicyNumber", R"("participant_crash_policy":1)", "participant_crash_policy", R"("auto_pass")"},
      {"IdSchemeNull", R"("id_scheme":null)", "id_scheme", R"("ulid")"},
      {"PersistArray", R"("transcript_persist":["db"])", "transcript_persist", R"("memory")"},
      {"PublishText", R"("publish_to_bus":"true")", "publish_to_bus", "false"},
      {"TerminateOnNull", R"("terminate_on":null)", "terminate_on", "{}"},
      {"PolicyNull", R"("policy":null)", "policy", R"({"kind":"free-for-all"})"},
      {"ModeratorNumber", R"("moderator":1)", "moderator", ""},
      {"ObserversText", R"("observers":"o")", "observers", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case adds its member to a request that is otherwise valid, so only that member can
    // differ.
    const std::string input = R"({"name":"r","participants":["a"],)" + std::string(c.extra) + "}";
    auto config = read_create_params(parsed(input), kNow);
    ASSERT_TRUE(config.has_value()) << describe(config.error());
    const Json written = encoding::to_json(*config);
    const std::string key(c.key);
    if (c.written.empty()) {
      EXPECT_FALSE(written.contains(key));
    } else {
      ASSERT_TRUE(written.contains(key));
      EXPECT_EQ(json::dump(written.at(key)), c.written);
    }
  }
}

// With no policy given, decision takes address-by-name, status-sync takes round-robin, and the
// other shapes take free-for-all.
TEST(ReadCreateParamsTest, PolicyDefaultsToTheShapes) {
  struct Case {
    std::string_view shape;
    std::string_view policy;
  };
  const std::vector<Case> cases = {
      {"decision", R"({"kind":"address-by-name"})"}, {"brainstorm", R"({"kind":"free-for-all"})"},
      {"status-sync", R"({"kind":"round-robin"})"},   {"freeform", R"({"kind":"free-for-all"})"},
      {"custom", R"({"kind":"free-for-all"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shape);
    const std::string input = R"({"name":"r","participants":["a"],"shape":")" + std::string(c.shape) + "\"}";
    auto config = read_create_params(parsed(input), kNow);
    ASSERT_TRUE(config.has_value()) << describe(config.error());
    EXPECT_EQ(json::dump(encoding::to_json(config->policy)), c.policy);
  }
}

// Each request carries two faults where it can, so the one reported shows which check runs first.
// The order is object, name, participants, shape, policy, allowed_turn_types, terminate_on, crash
// policy, id_scheme, then transcript_persist. Payload and name faults are ProtoMalformedMessage
// and the rest are ConversationConfigInvalid; a participants list with no text element counts as
// empty.
TEST(ReadCreateParamsTest, RefusesInStepOrder) {
  struct Case {
    std::string_view name;
    std::string_view input;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"NotAnObject", "[]", "[ProtoMalformedMessage] conversation.create requires a JSON object payload"},
      {"NameBeforeParticipants", R"({"participants":[]})",
       "[ProtoMalformedMessage] conversation.create requires a non-empty 'name' string"},
      {"BlankName", R"({"name":" \t","participants":["a"]})",
       "[ProtoMalformedMessage] conversation.create requires a non-empty 'name' string"},
      {"NoParticipantsBeforeBadShape", R"({"name":"r","shape":"bogus","policy":5})",
       "[ConversationConfigInvalid] conversation.create requires 'participants' (non-empty list)"},
      {"EmptyParticipants", R"({"name":"r","participants":[]})",
       "[ConversationConfigInvalid] conversation.create requires 'participants' (non-empty list)"},
      {"NoTextParticipant", R"({"name":"r","participants":[1,null]})",
       "[ConversationConfigInvalid] conversation.create requires 'participants' (non-empty list)"},
      {"ShapeBeforePolicy", R"({"name":"r","participants":["a"],"shape":"Decision","policy":5})",
       "[ConversationConfigInvalid] shape 'Decision' is not one of decision / brainstorm / status-sync / freeform / custom"},
      {"PolicyBeforeTurnTypes", R"({"name":"r","participants":["a"],"policy":5,"allowed_turn_types":null})",
       "[ConversationConfigInvalid] policy must be a string or {kind, name?} object"},
      {"TurnTypesNull", R"({"name":"r","participants":["a"],"allowed_turn_types":null,"terminate_on":1})",
       "[ConversationConfigInvalid] allowed_turn_types must be a list of strings"},
      {"TerminateOnBeforeCrashPolicy",
       R"({"name":"r","participants":["a"],"terminate_on":{"turn_cap":"x"},"participant_crash_policy":"x"})",
       R"([ConversationConfigInvalid] terminate_on schema mismatch: invalid type: string "x", expected u32)"},
      {"CrashPolicyBeforeIdScheme",
       R"({"name":"r","participants":["a"],"participant_crash_policy":"x","id_scheme":"y"})",
       "[ConversationConfigInvalid] participant_crash_policy 'x' is not one of auto_pass / wait / terminate"},
      {"IdSchemeBeforePersist", R"({"name":"r","participants":["a"],"id_scheme":"y","transcript_persist":"z"})",
       "[ConversationConfigInvalid] id_scheme 'y' is not one of ulid / uuid"},
      {"Persist", R"({"name":"r","participants":["a"],"transcript_persist":"z"})",
       "[ConversationConfigInvalid] transcript_persist 'z' is not one of memory / db"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = read_create_params(parsed(c.input), kNow);
    // The streamed text is built only when the assertion fails, that is when a config was read, so
    // the dereference never meets a missing value.
    ASSERT_FALSE(config.has_value()) << encoding::to_text(*config);
    EXPECT_EQ(describe(config.error()), c.error);
    EXPECT_FALSE(config.error().retryable);
    EXPECT_FALSE(config.error().details.has_value());
  }
}

}  // namespace
}  // namespace conversation
}  // namespace agent_proto
