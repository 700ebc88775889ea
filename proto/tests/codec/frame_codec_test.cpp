/*
 * Tests encode_to_bytes and decode_from_bytes, which frame an Envelope as a four-byte big-endian
 * length prefix followed by its compact JSON text. Encoding appends to the caller's buffer and
 * leaves it as it was when refused. Decoding yields an empty optional and takes nothing while the
 * buffer holds less than a whole frame; once a frame is whole, it removes that frame and returns
 * the envelope. Malformed text is removed and reported as ProtoMalformedMessage. A prefix over the
 * size limit is reported as ProtoCodecError and leaves the buffer unchanged. The default limit
 * applies to the text alone; tests using ScopedSizeLimit expect one byte over its value to be
 * refused.
 */
#include "agent_proto/codec/frame_codec.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "agent_proto/codec/message_size_limit.hpp"
#include "support/frames.hpp"
#include "support/size_limit.hpp"
#include "support/sources.hpp"

namespace agent_proto {

// Lets gtest print an Envelope as its text when a check fails.
[[maybe_unused]] static void PrintTo(const Envelope& envelope, std::ostream* os) {
  *os << test_support::text_of(envelope);
}

namespace codec {
namespace {

using test_support::envelope_of_length;
using test_support::frame_of;
using test_support::nested_arrays;
using test_support::parsed;
using test_support::prefix_of;
using test_support::ScopedSizeLimit;
using test_support::text_of;

// The params keys are given as b then a, with a non-ASCII value. The text below shows that payload
// keys come out sorted and the é is written as is. The envelope's own keys keep the order type,
// correlation_id, timestamp, source, payload.
const Envelope kRequest{"request", "c-1", "2024-05-06T07:08:09.010Z", "client",
                        Json::object({{"method", "tool.call"}, {"params", Json::object({{"b", 1}, {"a", "é"}})}})};

constexpr std::string_view kRequestText =
    R"({"type":"request","correlation_id":"c-1","timestamp":"2024-05-06T07:08:09.010Z","source":"client",)"
    R"("payload":{"method":"tool.call","params":{"a":"é","b":1}}})";

TEST(EncodeToBytesTest, AppendsPrefixAndCompactText) {
  // The buffer starts out non-empty, to show that encoding appends after what it holds.
  std::string buffer = "held";
  ASSERT_TRUE(encode_to_bytes(kRequest, buffer).has_value());
  EXPECT_EQ(buffer, "held" + frame_of(kRequestText));
  // The prefix is big-endian.
  const std::string prefix = buffer.substr(4, 4);
  // The text is shorter than 128 bytes, so the first three prefix bytes are zero and the fourth is
  // the whole length.
  EXPECT_EQ(prefix, std::string({'\0', '\0', '\0', static_cast<char>(kRequestText.size())}));
}

// Decoding a frame and encoding the result again reproduces the same bytes, so the written form is
// stable.
TEST(EncodeToBytesTest, FrameReadBackAndWrittenAgainGivesTheSameBytes) {
  std::string first;
  ASSERT_TRUE(encode_to_bytes(kRequest, first).has_value());
  std::string buffer = first;
  auto decoded = decode_from_bytes(buffer);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().text();
  ASSERT_TRUE(decoded->has_value());
  std::string second;
  ASSERT_TRUE(encode_to_bytes(**decoded, second).has_value());
  EXPECT_EQ(second, first);
}

TEST(DecodeFromBytesTest, NeedsTheWholeFrame) {
  const std::string frame = frame_of(kRequestText);
  // Every split point: nothing is taken until the last byte is there.
  std::string buffer;
  // At step i the buffer holds the first i bytes. Each decode succeeds with no envelope and leaves
  // those bytes in place.
  for (std::size_t i = 0; i < frame.size(); ++i) {
    SCOPED_TRACE(i);
    auto decoded = decode_from_bytes(buffer);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().text();
    EXPECT_FALSE(decoded->has_value());
    EXPECT_EQ(buffer, frame.substr(0, i));
    buffer.push_back(frame[i]);
  }
  // Only once the final byte has arrived does decoding yield the envelope and empty the buffer.
  auto decoded = decode_from_bytes(buffer);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().text();
  ASSERT_TRUE(decoded->has_value());
  EXPECT_EQ(**decoded, kRequest);
  EXPECT_TRUE(buffer.empty());
}

// With two frames in one buffer, each call takes only the first, leaving the second frame's bytes
// exactly as written.
TEST(DecodeFromBytesTest, TakesOneFrameAndLeavesTheRest) {
  const Envelope second{"shutdown", "c-2", "t", "s", parsed(R"({"reason":"r"})")};
  std::string buffer;
  ASSERT_TRUE(encode_to_bytes(kRequest, buffer).has_value());
  ASSERT_TRUE(encode_to_bytes(second, buffer).has_value());
  auto first = decode_from_bytes(buffer);
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_EQ(**first, kRequest);
  EXPECT_EQ(buffer, frame_of(text_of(second)));
  auto next = decode_from_bytes(buffer);
  ASSERT_TRUE(next.has_value() && next->has_value());
  EXPECT_EQ(**next, second);
  EXPECT_TRUE(buffer.empty());
}

// Each bad text is framed and followed by a good frame. The error gives the parse position, and
// the bad frame alone is removed, so the good one decodes next. Depth129 wraps 128 nested arrays
// in the envelope object, making 129 levels, one over the limit of 128.
TEST(DecodeFromBytesTest, MalformedFrameIsRemoved) {
  struct Case {
    std::string_view name;
    std::string text;
    std::string_view error;
  };
  const std::vector<Case> cases = {
      {"EmptyText", "", "Failed to deserialize: EOF while parsing a value at line 1 column 0"},
      {"NotJson", "{oops}", "Failed to deserialize: key must be a string at line 1 column 2"},
      {"NoPayload", R"({"type":"x","correlation_id":"c","timestamp":"t","source":"s"})",
       "Failed to deserialize: missing field `payload` at line 1 column 62"},
      {"Depth129",
       R"({"type":"x","correlation_id":"c","timestamp":"t","source":"s","payload":)" + nested_arrays(128) + "}",
       "Failed to deserialize: recursion limit exceeded at line 1 column 200"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string buffer = frame_of(c.text) + frame_of(kRequestText);
    auto decoded = decode_from_bytes(buffer);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().code, FrameworkErrorCode::ProtoMalformedMessage);
    EXPECT_EQ(decoded.error().message, c.error);
    EXPECT_FALSE(decoded.error().retryable);
    EXPECT_EQ(decoded.error().details, std::nullopt);
    // The next call sees what followed.
    EXPECT_EQ(buffer, frame_of(kRequestText));
    auto next = decode_from_bytes(buffer);
    ASSERT_TRUE(next.has_value() && next->has_value());
    EXPECT_EQ(**next, kRequest);
  }
}

// With 127 nested arrays inside the envelope object, the depth is exactly 128, so the text is read
// and written back unchanged.
TEST(DecodeFromBytesTest, Depth128Reads) {
  const std::string text =
      R"({"type":"x","correlation_id":"c","timestamp":"t","source":"s","payload":)" + nested_arrays(127) + "}";
  std::string buffer = frame_of(text);
  auto decoded = decode_from_bytes(buffer);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().text();
  ASSERT_TRUE(decoded->has_value());
  EXPECT_EQ(text_of(**decoded), text);
}

// With the limit at 100, a prefix announcing 101 bytes is refused when only one text byte has
// arrived. Nothing is taken from the buffer, so a second call gives the same error.
TEST(DecodeFromBytesTest, OversizedPrefixIsRefusedBeforeTheFrameIsComplete) {
  const ScopedSizeLimit limit(100);
  std::string buffer = prefix_of(101) + "{";
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    auto decoded = decode_from_bytes(buffer);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().code, FrameworkErrorCode::ProtoCodecError);
    EXPECT_EQ(decoded.error().message, "Message too large: 101 bytes");
    EXPECT_EQ(buffer, prefix_of(101) + "{");
  }
}

// 0xFFFFFFFF is the largest length the prefix can hold. It is refused against the default limit
// and reported in decimal without overflow.
TEST(DecodeFromBytesTest, LargestPrefixUnderTheDefaultLimit) {
  std::string buffer = prefix_of(0xFFFFFFFFu);
  auto decoded = decode_from_bytes(buffer);
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(decoded.error().message, "Message too large: 4294967295 bytes");
}

// envelope_of_length builds an envelope whose text has exactly the requested length, as the
// assertion checks. Encoding and decoding must agree at every length: below and at the limit both
// pass, and above it both refuse with the same message while encoding appends nothing.
TEST(FrameCodecTest, SizeLimitAtBelowAndAbove) {
  const ScopedSizeLimit limit(test_support::kTestLimit);
  for (const auto& c : test_support::limit_cases()) {
    SCOPED_TRACE(c.name);
    const Envelope envelope = envelope_of_length(c.length);
    ASSERT_EQ(text_of(envelope).size(), c.length);

    std::string encoded = "held";
    auto encode = encode_to_bytes(envelope, encoded);
    std::string decode_buffer = frame_of(text_of(envelope));
    auto decoded = decode_from_bytes(decode_buffer);
    if (c.accepted) {
      ASSERT_TRUE(encode.has_value()) << encode.error().text();
      EXPECT_EQ(encoded, "held" + frame_of(text_of(envelope)));
      ASSERT_TRUE(decoded.has_value()) << decoded.error().text();
      ASSERT_TRUE(decoded->has_value());
      EXPECT_EQ(**decoded, envelope);
    } else {
      ASSERT_FALSE(encode.has_value());
      EXPECT_EQ(encode.error().code, FrameworkErrorCode::ProtoCodecError);
      EXPECT_EQ(encode.error().message, "Message too large: " + std::to_string(c.length) + " bytes");
      EXPECT_EQ(encoded, "held");
      ASSERT_FALSE(decoded.has_value());
      EXPECT_EQ(decoded.error().message, "Message too large: " + std::to_string(c.length) + " bytes");
    }
  }
}

// The limit counts text only, so a frame at the limit is the prefix bytes plus the limit. One byte
// more, 16777217 (16 × 1048576 + 1), is refused, and nothing is appended.
TEST(FrameCodecTest, DefaultLimitIsSixteenMebibytesOfText) {
  const Envelope at_limit = envelope_of_length(kDefaultMaxMessageBytes);
  std::string buffer;
  ASSERT_TRUE(encode_to_bytes(at_limit, buffer).has_value());
  EXPECT_EQ(buffer.size(), kLengthPrefixBytes + kDefaultMaxMessageBytes);
  auto decoded = decode_from_bytes(buffer);
  ASSERT_TRUE(decoded.has_value() && decoded->has_value());

  std::string over;
  auto refused = encode_to_bytes(envelope_of_length(kDefaultMaxMessageBytes + 1), over);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "Message too large: 16777217 bytes");
  EXPECT_TRUE(over.empty());
}

}  // namespace
}  // namespace codec
}  // namespace agent_proto
