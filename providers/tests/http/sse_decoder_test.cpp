#include "agent_providers/http/sse_decoder.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace agent_providers::http {
namespace {

using namespace std::string_literals;

constexpr std::size_t kLarge = 1 << 20;

// Feeds `input` in pieces cut at `cuts` and collects every event.
std::vector<SseEvent> decode_split(std::string_view input, const std::vector<std::size_t>& cuts) {
  SseDecoder decoder(kLarge);
  std::vector<SseEvent> events;
  std::size_t start = 0;
  auto feed = [&](std::string_view piece) {
    auto fed = decoder.feed(piece);
    EXPECT_TRUE(fed.has_value());
    while (auto event = decoder.next_event()) events.push_back(std::move(*event));
  };
  for (std::size_t cut : cuts) {
    feed(input.substr(start, cut - start));
    start = cut;
  }
  feed(input.substr(start));
  return events;
}

SseEvent message(std::string data, std::string id = "") { return SseEvent{"message", std::move(data), std::move(id)}; }

struct Case {
  std::string_view name;
  std::string input;
  std::vector<SseEvent> expected;
};

std::vector<Case> cases() {
  return {
      {"OneDataLine", "data: hello\n\n", {message("hello")}},
      {"NoSpaceAfterColon", "data:hello\n\n", {message("hello")}},
      {"OnlyOneLeadingSpaceRemoved", "data:  two\n\n", {message(" two")}},
      {"MultiLineDataJoinedWithLineFeed", "data: a\ndata: b\ndata\n\n", {message("a\nb\n")}},
      {"CommentsIgnored", ": keep-alive\ndata: x\n: more\n\n", {message("x")}},
      {"CarriageReturnLineFeed", "data: a\r\ndata: b\r\n\r\n", {message("a\nb")}},
      {"LoneCarriageReturns", "data: a\rdata: b\r\r", {message("a\nb")}},
      {"MixedLineEnds", "data: a\r\ndata: b\rdata: c\n\r\n", {message("a\nb\nc")}},
      {"EventTypeField", "event: ping\ndata: {}\n\n", {SseEvent{"ping", "{}", ""}}},
      {"EventTypeResetsAfterDispatch", "event: x\ndata: 1\n\ndata: 2\n\n", {SseEvent{"x", "1", ""}, message("2")}},
      {"EventWithoutDataIsNotDispatched", "event: x\n\ndata: 2\n\n", {message("2")}},
      {"EmptyDataLineDispatchesEmptyText", "data\n\n", {message("")}},
      {"IdKeptAcrossEvents", "id: 7\ndata: a\n\ndata: b\n\n", {message("a", "7"), message("b", "7")}},
      {"IdWithNulIgnored", "id: 1\ndata: a\n\nid: 2\0x\ndata: b\n\n"s, {message("a", "1"), message("b", "1")}},
      {"RetryAndUnknownFieldsIgnored", "retry: 100\nfoo: bar\ndata: a\n\n", {message("a")}},
      {"FieldNameIsWholeLineWithoutColon", "data\ndata: z\n\n", {message("\nz")}},
      {"LeadingByteOrderMarkIgnored",
       "\xEF\xBB\xBF"
       "data: a\n\n",
       {message("a")}},
      {"SecondByteOrderMarkKept",
       "\xEF\xBB\xBF\xEF\xBB\xBF"
       "data: a\n\n",
       {}},
      {"UnfinishedEventDiscarded", "data: a\n\ndata: b\n", {message("a")}},
      {"MalformedUtf8Replaced",
       "data: a\xFF"
       "b\n\n",
       {message("a\xEF\xBF\xBD"
                "b")}},
      {"ColonInValueKept", "data: {\"a\":1}\n\n", {message("{\"a\":1}")}},
  };
}

TEST(SseDecoderTest, DecodesWholeInput) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_split(c.input, {}), c.expected);
  }
}

// Every case again, split at every byte and at every pair of places.
TEST(SseDecoderTest, DecodesInputSplitAnywhere) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    for (std::size_t i = 0; i <= c.input.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(decode_split(c.input, {i}), c.expected);
      for (std::size_t j = i; j <= c.input.size(); ++j) {
        ASSERT_EQ(decode_split(c.input, {i, j}), c.expected) << "cuts " << i << " " << j;
      }
    }
    std::vector<std::size_t> every_byte;
    for (std::size_t i = 1; i < c.input.size(); ++i) every_byte.push_back(i);
    EXPECT_EQ(decode_split(c.input, every_byte), c.expected);
  }
}

TEST(SseDecoderTest, RefusesEventOverTheBound) {
  SseDecoder decoder(16);
  ASSERT_TRUE(decoder.feed("data: 0123456789\n").has_value());
  auto fed = decoder.feed("data: 0123456789\n\n");
  ASSERT_FALSE(fed.has_value());
  EXPECT_EQ(fed.error(), "event larger than 16 bytes");
  // The decoder is spent.
  auto again = decoder.feed("\n");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), "event larger than 16 bytes");
  EXPECT_FALSE(decoder.next_event().has_value());
}

TEST(SseDecoderTest, RefusesLongLineWithoutLineEnd) {
  SseDecoder decoder(8);
  ASSERT_TRUE(decoder.feed("data: 12").has_value());
  auto fed = decoder.feed("3");
  ASSERT_FALSE(fed.has_value());
  EXPECT_EQ(fed.error(), "event larger than 8 bytes");
}

TEST(SseDecoderTest, EventsWithinTheBoundPass) {
  SseDecoder decoder(16);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(decoder.feed("data: 0123456\n\n").has_value());
  int count = 0;
  while (auto event = decoder.next_event()) {
    EXPECT_EQ(event->data, "0123456");
    ++count;
  }
  EXPECT_EQ(count, 3);
}

}  // namespace
}  // namespace agent_providers::http
