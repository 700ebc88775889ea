#pragma once

// Contexts and options for the adapter tests, written as the JSON the runtime would read them
// from, so that a table row shows the conversation it sends.

#include <string_view>

#include <gtest/gtest.h>

#include "agent_proto/encoding/codec.hpp"
#include "agent_proto/json/text_reader.hpp"
#include "agent_proto/types/context.hpp"

namespace agent_providers::test_support {

// The context read from its JSON text; an unreadable text fails the test and gives the empty
// context.
inline agent_proto::Context context_from(std::string_view text) {
  auto context = agent_proto::encoding::from_text<agent_proto::Context>(text);
  EXPECT_TRUE(context.has_value()) << (context ? "" : context.error().text());
  return context ? std::move(*context) : agent_proto::Context{};
}

// A JSON value read from text; an unreadable text fails the test and gives null.
inline agent_proto::Json json_from(std::string_view text) {
  auto value = agent_proto::json::parse(text);
  EXPECT_TRUE(value.has_value()) << (value ? "" : value.error().text());
  return value ? std::move(*value) : agent_proto::Json();
}

}  // namespace agent_providers::test_support
