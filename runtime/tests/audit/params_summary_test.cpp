// The bounded parameter summary of the audit log: its limit, where a long text is cut, the
// redaction, and that stopping early gives the same summary as cutting the whole text.

#include "agent_runtime/audit/params_summary.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_proto/json/text_writer.hpp"
#include "agent_runtime/audit/secret_redaction.hpp"

namespace agent_runtime::audit {
namespace {

using agent_proto::Json;

// {"a":"<filler>"} with the filler made of `x` and `inserted` at byte `at` of the filler, of
// `total` bytes in all.
Json object_of_length(std::size_t total, std::string inserted = "", std::size_t at = 0) {
  // The 8 bytes are the rest of {"a":""}, so the whole text is `total` bytes long. `total` must be
  // at least 8 plus the inserted length.
  std::string filler(total - 8 - inserted.size(), 'x');
  filler.insert(at, inserted);
  return Json::object({{"a", filler}});
}

// The limit is max(max_bytes, 256). A cut text is (limit − 14) bytes of text plus the 14-byte
// "...<truncated>". For 257 that is the 6-byte {"a":" prefix, 237 x and the marker, 257 bytes in
// all. A limit of 20000 exceeds the 10000-byte text, which comes back whole.
TEST(ParamsSummaryTest, TheLimitIsTheLargerOfTheMaximumAnd256) {
  const Json params = object_of_length(10000);
  struct Case {
    std::uint64_t max_bytes;
    std::size_t length;
  };
  const std::vector<Case> cases = {{0, 256}, {100, 256}, {256, 256}, {257, 257}, {4096, 4096}, {20000, 10000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.max_bytes);
    const std::string summary = summarize_params(params, c.max_bytes);
    EXPECT_EQ(summary.size(), c.length);
    if (c.length < 10000) {
      EXPECT_EQ(summary, R"({"a":")" + std::string(c.length - 20, 'x') + "...<truncated>");
    }
  }
}

// With a limit of 256 the cut falls at text byte 242, which is filler byte 236. A two-byte
// character at filler 235 covers text 241–242, so the cut backs off to 241. A three-byte character
// at 234 covers 240–242, so the cut backs off to 240. A character at 233 ends at 241 and is kept
// whole.
TEST(ParamsSummaryTest, CutsALongTextAtTheStartOfACharacter) {
  struct Case {
    std::string name;
    Json params;
    std::string summary;
  };
  // Byte 242 of the text is byte 236 of the filler.
  const std::string x236(236, 'x');
  const std::vector<Case> cases = {
      {"Ascii", object_of_length(300), R"({"a":")" + x236 + "...<truncated>"},
      {"TwoByteCharacterAcrossTheCut", object_of_length(300, "\xC3\xA9", 235),
       R"({"a":")" + std::string(235, 'x') + "...<truncated>"},
      {"ThreeByteCharacterAcrossTheCut", object_of_length(300, "\xE2\x82\xAC", 234),
       R"({"a":")" + std::string(234, 'x') + "...<truncated>"},
      {"CharacterEndingBeforeTheCut", object_of_length(300, "\xE2\x82\xAC", 233),
       R"({"a":")" + std::string(233, 'x') + "\xE2\x82\xAC" + "...<truncated>"},
      {"ExactlyAtTheLimit", object_of_length(256), R"({"a":")" + std::string(248, 'x') + R"("})"},
      {"OneOverTheLimit", object_of_length(257), R"({"a":")" + x236 + "...<truncated>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(summarize_params(c.params, 256), c.summary);
  }
  // Backing off one byte leaves the summary one byte shorter than the limit.
  EXPECT_EQ(summarize_params(object_of_length(300, "\xC3\xA9", 235), 256).size(), 255U);
}

TEST(ParamsSummaryTest, SmallValuesAreWrittenWholeAndRedacted) {
  struct Case {
    Json params;
    std::string summary;
  };
  // Object keys come out sorted and string escapes are kept. Redaction reaches nested objects, and
  // the key "Password" with its capital is redacted too.
  const std::vector<Case> cases = {
      {Json(nullptr), "null"},
      {Json::object(), "{}"},
      {Json::array(), "[]"},
      {Json("a\"b\n"), R"("a\"b\n")"},
      {Json::parse(R"({"z":1,"b":[true,2.5,-3],"api_key":"sk-live","nested":{"Password":"p"}})"),
       R"({"api_key":"<redacted>","b":[true,2.5,-3],"nested":{"Password":"<redacted>"},"z":1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.summary);
    EXPECT_EQ(summarize_params(c.params, 4096), c.summary);
  }
}

// The summary as the whole text cut: what writing only the start of a large value must equal.
std::string cut_whole_text(const Json& params, std::size_t limit) {
  // This reference redacts the whole value and dumps it in full. The summary produced by stopping
  // early must match it byte for byte.
  std::string text = agent_proto::json::dump(redact_known_secret_keys(params));
  if (text.size() <= limit) return text;
  // 14 is the length of "...<truncated>". The loop moves the cut back while it sits on a UTF-8
  // continuation byte (top bits 10), so it lands on the start of a character.
  std::size_t cut = limit - 14;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut) + "...<truncated>";
}

TEST(ParamsSummaryTest, WritingStopsEarlyWithTheSummaryOfTheWholeText) {
  std::vector<std::pair<std::string, Json>> values;
  // The shifts of 0, 1 and 2 put the cut on each of the three byte positions of a three-byte
  // character.
  for (std::size_t shift = 0; shift < 3; ++shift) {
    std::string euros(shift, 'x');
    for (int i = 0; i < 2000; ++i) euros += "\xE2\x82\xAC";
    values.emplace_back("Euros" + std::to_string(shift), Json::object({{"text", euros}}));
  }
  std::string escapes;
  // Every 32nd character is a quote and the rest are control characters 1–31. Each is written as
  // an escape, so the text grows longer than the input.
  for (int i = 0; i < 3000; ++i) escapes += static_cast<char>(i % 32 == 0 ? '"' : i % 32);
  values.emplace_back("Escapes", Json::array({escapes}));
  values.emplace_back("LongKey", Json::object({{std::string(5000, 'k'), 1}}));
  Json many = Json::object();
  for (int i = 0; i < 2000; ++i) many["m" + std::to_string(i)] = i % 3 == 0 ? Json(i * 0.5) : Json(-i);
  values.emplace_back("ManyMembers", many);
  Json deep = Json::array({"leaf"});
  for (int i = 0; i < 100; ++i) deep = Json::array({deep, Json::object({{"secret", i}, {"token_count", i}})});
  values.emplace_back("Nested", deep);
  Json secrets = Json::array();
  // Each 100-byte secret is longer than its redaction. Stopping must count the redacted length,
  // not the raw one.
  for (int i = 0; i < 500; ++i) secrets.push_back(Json::object({{"api_key", std::string(100, 's')}, {"i", i}}));
  values.emplace_back("SecretsLongerThanTheirRedaction", secrets);
  values.emplace_back("Megabyte", Json::object({{"blob", std::string(1 << 20, 'b')}, {"a", "\xC3\xA9"}}));

  for (const auto& [name, params] : values) {
    // The limits 256–258 sit at the minimum. 100000 exceeds some texts, which must then come back
    // whole.
    for (const std::size_t limit : {256, 257, 258, 300, 1000, 4096, 100000}) {
      SCOPED_TRACE(name + " / " + std::to_string(limit));
      EXPECT_EQ(summarize_params(params, limit), cut_whole_text(params, limit));
    }
  }
}

}  // namespace
}  // namespace agent_runtime::audit
