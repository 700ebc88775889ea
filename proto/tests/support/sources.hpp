#pragma once

// Test helpers: read one value from each place the record codec reads from, and turn a JSON text
// written in a test into a value.

#include <cstdint>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include "agent_proto/encoding/codec.hpp"
#include "agent_proto/json/text_reader.hpp"

namespace agent_proto::test_support {

// Where a value is read from: a JSON value parsed beforehand (a message payload), the same value
// as buffered content, JSON text read straight, or JSON text read as buffered content.
enum class Source : std::uint8_t { value, buffered, text, buffered_text };

template <class T>
json::Result<T> read_from(Source source, std::string_view text) {
  switch (source) {
    case Source::text:
      return encoding::from_text<T>(text);
    case Source::buffered_text:
      return encoding::from_buffered_text<T>(text);
    case Source::value:
    case Source::buffered:
      break;
  }
  auto value = json::parse(text);
  if (!value) return std::unexpected(std::move(value).error());
  return source == Source::value ? encoding::from_json<T>(*value) : encoding::from_buffered<T>(*value);
}

// The JSON value of `text`; a text that does not parse fails the calling test and gives null.
inline Json parsed(std::string_view text) {
  auto value = json::parse(text);
  if (!value) {
    ADD_FAILURE() << "test input does not parse: " << value.error().text();
    return Json();
  }
  return std::move(*value);
}

}  // namespace agent_proto::test_support
