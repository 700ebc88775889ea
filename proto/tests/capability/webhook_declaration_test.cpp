/*
 * Reads WebhookDeclaration, where only name is required. The response mode defaults to async,
 * dedupe_ttl_secs to 86400 and worker_list to empty. In the JSON written back, keys are
 * alphabetical. dedupe_ttl_secs, name and response_mode are always written, while null optionals
 * and an empty worker_list are left out. The tests also check exact refusal texts and the text
 * form of WebhookResponseMode.
 */
#include "agent_proto/capability/webhook_declaration.hpp"

#include <ostream>
#include <vector>

#include <gtest/gtest.h>

#include "agent_proto/encoding/codec.hpp"
#include "agent_proto/json/text_writer.hpp"
#include "support/cases.hpp"
#include "support/sources.hpp"

namespace agent_proto {

// Lets gtest print a declaration as its encoded text when a check fails.
[[maybe_unused]] static void PrintTo(const WebhookDeclaration& d, std::ostream* os) { *os << encoding::to_text(d); }

namespace {

using test_support::expect_read;
using test_support::expect_refused;
using test_support::expect_written_and_read_as_text;
using test_support::Source;

// Gives a declaration whose members other than name all hold their defaults.
WebhookDeclaration named(std::string name) {
  WebhookDeclaration w;
  w.name = std::move(name);
  return w;
}

TEST(WebhookDeclarationTest, ReadsWithDefaultsAndWritesBack) {
  WebhookDeclaration sync = named("github");
  sync.worker_list = {"triage", "label"};
  sync.response_mode = WebhookResponseMode::sync;
  sync.timeout_ms = 30000;
  sync.dedupe_header = "X-GitHub-Delivery";
  // Zero is kept and written back as 0, so it stays distinct from the 86400 default.
  sync.dedupe_ttl_secs = 0;
  sync.description = "Issue events";
  WebhookDeclaration targeted = named("deploy");
  targeted.target = "release_team";
  // The array form needs all eight places, even though the object form needs only name. Unused
  // optionals are given as null, and the default ttl and mode are spelled out.
  expect_read<WebhookDeclaration>({
      {"OnlyName", Source::value, R"({"name":"hook"})", named("hook"),
       R"({"dedupe_ttl_secs":86400,"name":"hook","response_mode":"async"})"},
      {"NullOptionals", Source::value,
       R"({"name":"hook","target":null,"timeout_ms":null,"dedupe_header":null,"description":null})", named("hook")},
      {"Target", Source::value, R"({"name":"deploy","target":"release_team"})", targeted,
       R"({"dedupe_ttl_secs":86400,"name":"deploy","response_mode":"async","target":"release_team"})"},
      {"EveryField", Source::text,
       R"({"name":"github","worker_list":["triage","label"],"response_mode":"sync","timeout_ms":30000,)"
       R"("dedupe_header":"X-GitHub-Delivery","dedupe_ttl_secs":0,"description":"Issue events"})",
       sync,
       R"({"dedupe_header":"X-GitHub-Delivery","dedupe_ttl_secs":0,"description":"Issue events","name":"github",)"
       R"("response_mode":"sync","timeout_ms":30000,"worker_list":["triage","label"]})"},
      {"ArrayOfEight", Source::value, R"(["hook",null,[],"async",null,null,86400,null])", named("hook")},
  });
}

TEST(WebhookDeclarationTest, RefusesWithExactTexts) {
  // The ttl must be an unsigned 64-bit integer, so both null and -1 are refused. The mode text is
  // case-sensitive. Arrays are refused at seven elements or at one, with the full count of 8 named
  // in the message.
  expect_refused<WebhookDeclaration>({
      {"MissingName", Source::value, R"({"target":"t"})", "missing field `name`"},
      {"ModeUnknown", Source::value, R"({"name":"h","response_mode":"Sync"})",
       "unknown variant `Sync`, expected `async` or `sync`"},
      {"TtlNull", Source::value, R"({"name":"h","dedupe_ttl_secs":null})", "invalid type: null, expected u64"},
      {"TtlNegative", Source::value, R"({"name":"h","dedupe_ttl_secs":-1})",
       "invalid value: integer `-1`, expected u64"},
      {"WorkerListNull", Source::value, R"({"name":"h","worker_list":null})",
       "invalid type: null, expected a sequence"},
      {"ArrayOfSeven", Source::value, R"(["hook",null,[],"async",null,null,86400])",
       "invalid length 7, expected struct WebhookDeclaration with 8 elements"},
      {"ArrayOfName", Source::value, R"(["hook"])",
       "invalid length 1, expected struct WebhookDeclaration with 8 elements"},
      {"Text", Source::value, R"("hook")", R"(invalid type: string "hook", expected struct WebhookDeclaration)"},
  });
}

TEST(WebhookDeclarationTest, ResponseModeTexts) {
  // Each mode is written as its lowercase name and read back from that same text.
  expect_written_and_read_as_text<WebhookResponseMode>({
      {WebhookResponseMode::async, "async"},
      {WebhookResponseMode::sync, "sync"},
  });
}

}  // namespace
}  // namespace agent_proto
