#pragma once

// Test helpers shared by the record tests: a table of inputs that must read to a value (and write
// back as expected), a table of inputs that must read and write back as a given text (for records
// without equality), a table of inputs that must fail with an exact text, and the round trip of a
// unit enumeration through its texts.

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "agent_proto/encoding/codec.hpp"
#include "agent_proto/encoding/unit_enum.hpp"
#include "agent_proto/json/exact_equal.hpp"
#include "agent_proto/json/text_writer.hpp"
#include "support/sources.hpp"

namespace agent_proto::test_support {

// An input that must read from `source` to `expected`; when `written` is given, the value read
// must also write back, as a JSON value, to exactly that text.
template <class T>
struct ReadCase {
  std::string_view name;
  Source source;
  std::string input;
  T expected;
  std::string_view written = {};
};

template <class T>
void expect_read(const std::vector<ReadCase<T>>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto value = read_from<T>(c.source, c.input);
    ASSERT_TRUE(value.has_value()) << value.error().text();
    EXPECT_EQ(*value, c.expected);
    if (!c.written.empty()) {
      EXPECT_EQ(json::dump(encoding::to_json(*value)), c.written);
    }
  }
}

// An input that must read from `source` and write back, as a JSON value, to exactly `written`;
// the written value must read again and write the same value.
struct WrittenCase {
  std::string_view name;
  Source source;
  std::string input;
  std::string_view written;
};

template <class T>
void expect_written_back(const std::vector<WrittenCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto value = read_from<T>(c.source, c.input);
    ASSERT_TRUE(value.has_value()) << value.error().text();
    const Json written = encoding::to_json(*value);
    EXPECT_EQ(json::dump(written), c.written);
    auto again = encoding::from_json<T>(written);
    ASSERT_TRUE(again.has_value()) << again.error().text();
    EXPECT_TRUE(json::exact_equal(encoding::to_json(*again), written));
  }
}

// An input that must fail to read from `source` with exactly `error` (the message, with its
// position when read from text).
struct ErrorCase {
  std::string_view name;
  Source source;
  std::string_view input;
  std::string_view error;
};

template <class T>
void expect_refused(const std::vector<ErrorCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto value = read_from<T>(c.source, c.input);
    ASSERT_FALSE(value.has_value()) << "read " << encoding::to_text(*value);
    EXPECT_EQ(value.error().text(), c.error);
  }
}

template <class E>
struct TextCase {
  E value;
  std::string_view text;
};

// Each value is written as its text alone, in both writers, and read back from the text (as a
// JSON value and as JSON text) and from the object that holds the text as its one key with null.
template <class E>
void expect_written_and_read_as_text(const std::vector<TextCase<E>>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string quoted = "\"" + std::string(c.text) + "\"";
    EXPECT_EQ(encoding::text_of(c.value), c.text);
    EXPECT_EQ(encoding::to_text(c.value), quoted);
    EXPECT_EQ(json::dump(encoding::to_json(c.value)), quoted);

    auto from_value = encoding::from_json<E>(Json(std::string(c.text)));
    ASSERT_TRUE(from_value.has_value()) << from_value.error().text();
    EXPECT_EQ(*from_value, c.value);
    auto from_text = encoding::from_text<E>(quoted);
    ASSERT_TRUE(from_text.has_value()) << from_text.error().text();
    EXPECT_EQ(*from_text, c.value);
    auto from_object = encoding::from_json<E>(parsed("{" + quoted + ":null}"));
    ASSERT_TRUE(from_object.has_value()) << from_object.error().text();
    EXPECT_EQ(*from_object, c.value);
    auto from_object_text = encoding::from_text<E>("{" + quoted + ": null}");
    ASSERT_TRUE(from_object_text.has_value()) << from_object_text.error().text();
    EXPECT_EQ(*from_object_text, c.value);
  }
}

}  // namespace agent_proto::test_support
