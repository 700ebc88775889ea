/*
 * Tests EventEnvelope writing in two key orders: declaration order for text, and sorted order for
 * a JSON value. Empty optional texts are left out, while scope is always written. Also tests
 * EventScope reading from an object or a short array, where missing or empty texts become empty
 * and are omitted when written back. Refusals must name the exact type or length error.
 */
#include "agent_proto/types/event_envelope.hpp"

#include <ostream>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "agent_proto/encoding/codec.hpp"
#include "agent_proto/json/text_writer.hpp"
#include "support/cases.hpp"
#include "support/sources.hpp"

namespace agent_proto {

[[maybe_unused]] static void PrintTo(const EventScope& scope, std::ostream* os) { *os << encoding::to_text(scope); }

namespace {

using test_support::Source;
using test_support::expect_refused;
using test_support::parsed;
using test_support::expect_read;

// Fixes the id, name and emitted_at, so each case differs only in its payload and in whatever the
// test sets afterwards. tenant_id and idempotency_key stay empty.
EventEnvelope envelope(Json payload) {
  EventEnvelope e;
  e.id = "evt-0b6f1a52-3c4d-4e5f-8a9b-0c1d2e3f4a5b";
  e.name = "order.shipped";
  e.payload = std::move(payload);
  e.emitted_at = "2026-01-02T03:04:05.123Z";
  return e;
}

TEST(EventEnvelopeTest, WritesWhatItHolds) {
  struct Case {
    std::string_view name;
    EventEnvelope envelope;
    std::string_view value;  // as a JSON value: sorted keys
  };
  EventEnvelope full = envelope(parsed(R"({"order":7})"));
  full.tenant_id = "acme";
  full.idempotency_key = "k-7";
  // Positional order is extension_name, worker_name, dag_id, as the written output maps shop,
  // packer and run-1.
  full.scope = EventScope{"shop", "packer", "run-1"};
  // With empty tenant_id and idempotency_key, both keys are omitted entirely, while scope is still
  // written as {}. A null payload is kept and written as null.
  const std::vector<Case> cases = {
      {"EmptyTextsAndScope", envelope(parsed(R"({"order":7})")),
       R"({"emitted_at":"2026-01-02T03:04:05.123Z","id":"evt-0b6f1a52-3c4d-4e5f-8a9b-0c1d2e3f4a5b",)"
       R"("name":"order.shipped","payload":{"order":7},"scope":{}})"},
      {"NullPayload", envelope(Json(nullptr)),
       R"({"emitted_at":"2026-01-02T03:04:05.123Z","id":"evt-0b6f1a52-3c4d-4e5f-8a9b-0c1d2e3f4a5b",)"
       R"("name":"order.shipped","payload":null,"scope":{}})"},
      {"EveryField", full,
       R"({"emitted_at":"2026-01-02T03:04:05.123Z","id":"evt-0b6f1a52-3c4d-4e5f-8a9b-0c1d2e3f4a5b",)"
       R"("idempotency_key":"k-7","name":"order.shipped","payload":{"order":7},)"
       R"("scope":{"dag_id":"run-1","extension_name":"shop","worker_name":"packer"},"tenant_id":"acme"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json::dump(encoding::to_json(c.envelope)), c.value);
  }
  // Text output follows field order: id, name, payload, tenant_id, idempotency_key, emitted_at,
  // scope. Inside scope the order is extension_name, worker_name, dag_id.
  EXPECT_EQ(encoding::to_text(full),
            R"({"id":"evt-0b6f1a52-3c4d-4e5f-8a9b-0c1d2e3f4a5b","name":"order.shipped","payload":{"order":7},)"
            R"("tenant_id":"acme","idempotency_key":"k-7","emitted_at":"2026-01-02T03:04:05.123Z",)"
            R"("scope":{"extension_name":"shop","worker_name":"packer","dag_id":"run-1"}})");
}

// Missing keys read as empty strings and unknown keys such as "x" are ignored. Explicit empty
// strings equal the default and are left out when written. An array fills the fields by position,
// so ["e"] sets only extension_name, and [] gives an empty scope.
TEST(EventScopeTest, ReadsMissingTextsAsEmpty) {
  expect_read<EventScope>({
      {"EmptyObject", Source::value, "{}", EventScope{}, "{}"},
      {"OnlyWorker", Source::value, R"({"worker_name":"packer"})", EventScope{"", "packer", ""},
       R"({"worker_name":"packer"})"},
      {"EveryTextAndUnknownKey", Source::text, R"({"dag_id":"r","x":null,"extension_name":"e","worker_name":"w"})",
       EventScope{"e", "w", "r"}, R"({"dag_id":"r","extension_name":"e","worker_name":"w"})"},
      {"EmptyTextsLeftOut", Source::value, R"({"extension_name":"","worker_name":"","dag_id":""})", EventScope{}, "{}"},
      {"ArrayOfOne", Source::value, R"(["e"])", EventScope{"e", "", ""}, R"({"extension_name":"e"})"},
      {"EmptyArray", Source::value, "[]", EventScope{}, "{}"},
      {"ArrayOfThree", Source::text, R"(["e","w","r"])", EventScope{"e", "w", "r"},
       R"({"dag_id":"r","extension_name":"e","worker_name":"w"})"},
  });
}

// Null is not taken as empty, and a number is a type error. Up to three array elements are
// accepted, so four is refused. Only the text source reports duplicate keys with a position:
// column 22 is the closing quote of the repeated key.
TEST(EventScopeTest, RefusesInvalidInput) {
  expect_refused<EventScope>({
      {"NullDagId", Source::value, R"({"dag_id":null})", "invalid type: null, expected a string"},
      {"NumberWorker", Source::value, R"({"worker_name":3})", "invalid type: integer `3`, expected a string"},
      {"Text", Source::value, R"("shop")", R"(invalid type: string "shop", expected struct EventScope)"},
      {"ArrayOfFour", Source::value, R"(["a","b","c","d"])", "invalid length 4, expected fewer elements in array"},
      {"RepeatedKeyInText", Source::text, R"({"dag_id":"a","dag_id":"b"})", "duplicate field `dag_id` at line 1 column 22"},
  });
}

}  // namespace
}  // namespace agent_proto
