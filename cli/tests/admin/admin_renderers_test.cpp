// The text layouts of the administrator commands on fixed records: the cases the program's own
// records do not reach (a ciphertext too short for a fingerprint, times on a whole second) and
// columns of values longer than their width.

#include "admin/admin_renderers.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace agent_cli::admin {
namespace {

using agent_storage::llm_endpoints::LlmEndpointRecord;

// Whole seconds plus nanoseconds since the epoch; at(1'700'000'000) renders as
// 2023-11-14T22:13:20+00:00 in the expectations below.
agent_proto::time::Timestamp at(std::int64_t seconds, std::int64_t nanoseconds = 0) {
  return agent_proto::time::Timestamp(std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanoseconds));
}

// A fixed record in which only the ciphertext varies. updated_at is 120 ms after created_at, so
// one time prints without a fraction and the other with ".120".
LlmEndpointRecord endpoint(std::vector<std::uint8_t> ciphertext) {
  LlmEndpointRecord record;
  record.id = "id-1";
  record.org_id = "org-1";
  record.name = "fast";
  record.provider = "openai";
  record.model = "gpt";
  record.envelope.ciphertext = std::move(ciphertext);
  record.default_params = agent_proto::Json::object();
  record.created_at = at(1'700'000'000);
  record.updated_at = at(1'700'000'000, 120'000'000);
  return record;
}

TEST(AdminRenderersTest, ShowsAnEndpointsFingerprintAndTimes) {
  struct Case {
    std::string name;
    std::vector<std::uint8_t> ciphertext;
    std::string fingerprint;
  };
  // A fingerprint needs eight bytes, first four and last four, so seven show "-". At exactly eight
  // the halves meet with nothing dropped. At thirteen, the five middle bytes are left out.
  const std::vector<Case> cases = {
      {"SevenBytes", {1, 2, 3, 4, 5, 6, 7}, "-"},
      {"EightBytes", {0x00, 0x0f, 0xa0, 0xff, 0x10, 0x20, 0x30, 0x40}, "000fa0ff...10203040"},
      {"Longer", {0xde, 0xad, 0xbe, 0xef, 9, 9, 9, 9, 9, 0xca, 0xfe, 0xba, 0xbe}, "deadbeef...cafebabe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render_llm_show_text(endpoint(c.ciphertext)),
              "LLM endpoint\n"
              "  id:         id-1\n"
              "  name:       fast\n"
              "  provider:   openai\n"
              "  model:      gpt\n"
              "  tags:       -\n"
              "  params:     {}\n"
              "  created_at: 2023-11-14T22:13:20+00:00\n"
              "  updated_at: 2023-11-14T22:13:20.120+00:00\n"
              "  fingerprint: " +
                  c.fingerprint + "    (first/last 4 hex of ciphertext; plaintext is never printed)\n");
  }
}

TEST(AdminRenderersTest, AValueLongerThanItsColumnPushesTheLineOn) {
  // The list layout prints no fingerprint, so an empty ciphertext does not matter here.
  LlmEndpointRecord record = endpoint({});
  // Nineteen characters against an 18-character NAME column. The name overruns it and is followed
  // by two spaces, so PROVIDER starts three characters later than in the header.
  record.name = "a-name-of-seventeen";
  // Five characters but seven bytes; it is padded to the 16-character PROVIDER column with eleven
  // spaces, so padding counts characters.
  record.provider = "ñandú";
  // Tags are joined with a bare comma, and the space inside "b c" is kept.
  record.tags = {"a", "b c"};
  EXPECT_EQ(render_llm_list_text(std::vector<LlmEndpointRecord>{record}),
            "ID                                    NAME              PROVIDER        MODEL                         TAGS\n"
            "id-1                                  a-name-of-seventeen  ñandú           gpt                           a,b c\n");
  // An empty list prints a single message line and no header.
  EXPECT_EQ(render_llm_list_text({}), "No LLM endpoints configured.\n");
  EXPECT_EQ(render_orgs_list_text({}), "No orgs configured.\n");
}

}  // namespace
}  // namespace agent_cli::admin
