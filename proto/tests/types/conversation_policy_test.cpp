/*
 * Checks that each ConversationPolicy variant encodes as a JSON object tagged by a "kind" string,
 * with Custom also carrying its "name". Every case is checked twice: once written straight to text
 * and once built as a JSON value and dumped with sorted keys.
 */
#include "agent_proto/types/conversation_policy.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "agent_proto/encoding/codec.hpp"
#include "agent_proto/json/text_writer.hpp"

namespace agent_proto {
namespace {

TEST(ConversationPolicyTest, WritesKindFirstAndCustomName) {
  struct Case {
    std::string_view name;
    ConversationPolicy policy;
    std::string_view text;   // straight to text: "kind" first
    std::string_view value;  // as a JSON value: sorted keys
  };
  // The unit variants produce only the kind. Custom always writes "name", even when it is empty,
  // so an empty name is not dropped.
  const std::vector<Case> cases = {
      {"RoundRobin", ConversationPolicy::RoundRobin{}, R"({"kind":"round-robin"})", R"({"kind":"round-robin"})"},
      {"LeastActive", ConversationPolicy::LeastActive{}, R"({"kind":"least-active"})", R"({"kind":"least-active"})"},
      {"AddressByName", ConversationPolicy::AddressByName{}, R"({"kind":"address-by-name"})",
       R"({"kind":"address-by-name"})"},
      {"FreeForAll", ConversationPolicy::FreeForAll{}, R"({"kind":"free-for-all"})", R"({"kind":"free-for-all"})"},
      {"CustomDefault", ConversationPolicy::Custom{"default"}, R"({"kind":"custom","name":"default"})",
       R"({"kind":"custom","name":"default"})"},
      {"CustomEmptyName", ConversationPolicy::Custom{""}, R"({"kind":"custom","name":""})",
       R"({"kind":"custom","name":""})"},
      {"CustomNameBeforeKindWhenSorted", ConversationPolicy::Custom{"a"}, R"({"kind":"custom","name":"a"})",
       R"({"kind":"custom","name":"a"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Because "kind" already sorts before "name", the text path and the sorted value path give the
    // same string for every case here.
    EXPECT_EQ(encoding::to_text(c.policy), c.text);
    EXPECT_EQ(json::dump(encoding::to_json(c.policy)), c.value);
  }
}

}  // namespace
}  // namespace agent_proto
