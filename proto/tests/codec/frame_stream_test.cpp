#include "agent_proto/codec/frame_stream.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "agent_proto/codec/frame_codec.hpp"
#include "agent_proto/codec/frame_format.hpp"
#include "agent_proto/message/message.hpp"
#include "support/frames.hpp"
#include "support/size_limit.hpp"

// The largest single allocation made while tracking is on, to see what a read sets aside. This
// binary holds only the stream tests, so replacing the global allocator touches nothing else.
namespace {
std::atomic<bool> tracking{false};
std::atomic<std::size_t> largest_allocation{0};
}  // namespace

void* operator new(std::size_t n) {
  if (tracking.load(std::memory_order_relaxed)) {
    std::size_t seen = largest_allocation.load(std::memory_order_relaxed);
    while (n > seen && !largest_allocation.compare_exchange_weak(seen, n, std::memory_order_relaxed)) {
    }
  }
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace agent_proto {

[[maybe_unused]] static void PrintTo(const Envelope& envelope, std::ostream* os) {
  *os << test_support::text_of(envelope);
}

namespace codec {
namespace {

namespace asio = boost::asio;

using test_support::envelope_of_length;
using test_support::frame_of;
using test_support::prefix_of;
using test_support::ScopedSizeLimit;
using test_support::text_of;

using ReadResult = std::expected<Envelope, FrameworkError>;
using WriteResult = std::expected<void, FrameworkError>;

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
constexpr auto kBound = std::chrono::seconds(120);

const Envelope kShutdown{"shutdown", "c-1", "2024-05-06T07:08:09.010Z", "runtime",
                         Json::object({{"reason", "bye"}, {"timeout_ms", 5000}})};

// A connected pair of Unix stream sockets on one io_context: the code under test uses `near`,
// the test plays the peer on `far`.
class FrameStreamTest : public ::testing::Test {
 protected:
  void SetUp() override { asio::local::connect_pair(near_, far_); }

  // Starts `task`, an awaitable or a function returning one (handed to co_spawn whole, so its
  // captures live as long as the task); the result lands in `out` when the task ends.
  template <class Task, class T>
  void spawn(Task task, std::optional<T>& out) {
    asio::co_spawn(io_, std::move(task), [this, &out](std::exception_ptr failure, T value) {
      if (failure) {
        failures_.push_back("task ended by an exception");
        return;
      }
      out = std::move(value);
    });
  }

  // Runs until every task has ended, within a bound; fails the test when the bound is hit.
  void run() {
    io_.restart();
    io_.run_for(kBound);
    EXPECT_TRUE(io_.stopped()) << "tasks still running after the bound";
    for (const auto& failure : failures_) ADD_FAILURE() << failure;
  }

  template <class T>
  T run_one(asio::awaitable<T> task) {
    std::optional<T> out;
    spawn(std::move(task), out);
    run();
    if (!out) {
      ADD_FAILURE() << "task did not finish";
      return T();
    }
    return std::move(*out);
  }

  // Writes raw bytes from the peer's side, waiting until the socket has taken them.
  void send_raw(std::string_view bytes) { asio::write(far_, asio::buffer(bytes.data(), bytes.size())); }

  asio::io_context io_;
  UnixStream near_{io_};
  UnixStream far_{io_};
  std::vector<std::string> failures_;
};

void expect_error(const ReadResult& result, FrameworkErrorCode code, std::string_view message) {
  ASSERT_FALSE(result.has_value()) << "read " << test_support::text_of(*result);
  EXPECT_EQ(result.error().code, code);
  EXPECT_EQ(result.error().message, message);
  EXPECT_FALSE(result.error().retryable);
  EXPECT_EQ(result.error().details, std::nullopt);
}

// Both envelope forms leave as the frame encode_to_bytes makes: the one holding its payload as
// a JSON value, and the one on its way out whose payload is written straight from the message.
TEST_F(FrameStreamTest, WritesTheBytesOfEncodeToBytes) {
  const OutgoingEnvelope outgoing{kShutdown.correlation_id, kShutdown.timestamp, kShutdown.source,
                                  Message(ShutdownMsg{"bye", 5000})};
  const WriteResult as_value = run_one(write_envelope(near_, kShutdown));
  const WriteResult as_message = run_one(write_envelope(near_, outgoing));
  ASSERT_TRUE(as_value.has_value()) << as_value.error().text();
  ASSERT_TRUE(as_message.has_value()) << as_message.error().text();
  std::string expected;
  ASSERT_TRUE(encode_to_bytes(kShutdown, expected).has_value());
  std::string received(2 * expected.size(), '\0');
  asio::read(far_, asio::buffer(received));
  EXPECT_EQ(received, expected + expected);
  EXPECT_EQ(far_.available(), 0u);
}

// An envelope on its way out over the limit is refused as the other form is, before any byte.
TEST_F(FrameStreamTest, OutgoingEnvelopeOverTheLimitIsRefused) {
  const ScopedSizeLimit limit(test_support::kTestLimit);
  const OutgoingEnvelope large{"c-1", "t", "runtime", Message(ShutdownMsg{std::string(100, 'x'), 5000})};
  const WriteResult refused = run_one(write_envelope(near_, large));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, FrameworkErrorCode::ProtoCodecError);
  EXPECT_EQ(refused.error().message, "Message too large: 219 bytes (max 100)");
  EXPECT_EQ(far_.available(), 0u);
}

TEST_F(FrameStreamTest, ReadsFramesInOrder) {
  send_raw(frame_of(text_of(kShutdown)) + frame_of(text_of(envelope_of_length(300))));
  const ReadResult first = run_one(read_envelope(near_));
  ASSERT_TRUE(first.has_value()) << first.error().text();
  EXPECT_EQ(*first, kShutdown);
  const ReadResult second = run_one(read_envelope(near_));
  ASSERT_TRUE(second.has_value()) << second.error().text();
  EXPECT_EQ(*second, envelope_of_length(300));
}

// The two readers: the free function, and a FrameReader made for the one read.
using ReadOne = asio::awaitable<ReadResult> (*)(UnixStream&);

asio::awaitable<ReadResult> read_through_frame_reader(UnixStream& stream) {
  FrameReader reader(stream);
  co_return co_await reader.read_envelope();
}

struct Reader {
  std::string_view name;
  ReadOne read;
};

const std::vector<Reader> kReaders = {{"read_envelope", read_envelope}, {"FrameReader", read_through_frame_reader}};

TEST_F(FrameStreamTest, FrameSplitAtEveryByte) {
  // The peer hands over one byte at a time and lets the reader run in between, so every split
  // point of prefix and text is crossed by a separate read.
  const std::string frame = frame_of(text_of(kShutdown));
  for (const auto& reader : kReaders) {
    SCOPED_TRACE(reader.name);
    std::optional<ReadResult> read;
    spawn(reader.read(near_), read);
    auto trickle = [this, frame]() -> asio::awaitable<bool> {
      for (const char byte : frame) {
        auto [error, n] = co_await asio::async_write(far_, asio::buffer(&byte, 1), kUseTuple);
        if (error) co_return false;
        co_await asio::post(io_, asio::use_awaitable);
        co_await asio::post(io_, asio::use_awaitable);
      }
      co_return true;
    };
    std::optional<bool> sent;
    spawn(trickle, sent);
    run();
    ASSERT_TRUE(sent.value_or(false));
    ASSERT_TRUE(read.has_value());
    ASSERT_TRUE(read->has_value()) << read->error().text();
    EXPECT_EQ(**read, kShutdown);
  }
}

TEST_F(FrameStreamTest, EndOfStreamAndTruncation) {
  struct Case {
    std::string_view name;
    std::string bytes;
    std::string_view error;
  };
  const std::vector<Case> cases = {
      {"CleanCloseBetweenFrames", "", "Failed to read length prefix: End of file"},
      {"CloseInsidePrefix", prefix_of(100).substr(0, 2), "Failed to read length prefix: End of file"},
      {"CloseAfterPrefix", prefix_of(100), "Failed to read payload (100 bytes): End of file"},
      {"CloseInsideText", prefix_of(100) + R"({"type":)", "Failed to read payload (100 bytes): End of file"},
  };
  for (const auto& reader : kReaders) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(reader.name) + " " + std::string(c.name));
      near_ = UnixStream(io_);
      far_ = UnixStream(io_);
      asio::local::connect_pair(near_, far_);
      send_raw(c.bytes);
      far_.close();
      expect_error(run_one(reader.read(near_)), FrameworkErrorCode::ProtoCodecError, c.error);
    }
  }
}

// Frames that arrive together are taken from the reader's buffer one after the other, a
// malformed one among them costing only itself; frames longer than the buffer, or crossing its
// end, are read whole; the close after them is seen at the next prefix.
TEST_F(FrameStreamTest, FrameReaderTakesFramesThatArriveTogether) {
  const std::size_t carry = FrameReader::kCarryBytes;
  const std::vector<Envelope> sent = {
      kShutdown,
      envelope_of_length(carry - kLengthPrefixBytes),      // fills the buffer exactly
      envelope_of_length(carry - kLengthPrefixBytes + 1),  // one byte too long for it
      kShutdown,
      envelope_of_length(3 * carry),
      envelope_of_length(carry / 2),
      envelope_of_length(carry / 2 + 7),  // crosses the buffer's end after the one before
      kShutdown,
  };
  std::string bytes;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    bytes += frame_of(text_of(sent[i]));
    if (i == 3) bytes += frame_of("{bad");
  }
  auto peer = [this, bytes]() -> asio::awaitable<bool> {
    auto [error, n] = co_await asio::async_write(far_, asio::buffer(bytes), kUseTuple);
    far_.close();
    co_return !error;
  };
  auto read_all = [this, count = sent.size() + 2]() -> asio::awaitable<std::vector<ReadResult>> {
    FrameReader reader(near_);
    std::vector<ReadResult> results;
    for (std::size_t i = 0; i < count; ++i) results.push_back(co_await reader.read_envelope());
    co_return results;
  };
  std::optional<bool> written;
  std::optional<std::vector<ReadResult>> read;
  spawn(peer, written);
  spawn(read_all, read);
  run();
  ASSERT_TRUE(written.value_or(false));
  ASSERT_TRUE(read.has_value());
  std::size_t next = 0;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(i);
    const ReadResult& result = (*read)[next++];
    ASSERT_TRUE(result.has_value()) << result.error().text();
    EXPECT_EQ(*result, sent[i]);
    if (i == 3) {
      expect_error((*read)[next++], FrameworkErrorCode::ProtoMalformedMessage,
                   "Failed to deserialize envelope: key must be a string at line 1 column 2");
    }
  }
  expect_error((*read)[next], FrameworkErrorCode::ProtoCodecError, "Failed to read length prefix: End of file");
}

// read_frame() takes each frame's text whole and leaves it undecoded: a text that is no envelope
// comes as it was sent and fails only at its decoding, with read_envelope()'s error. A text longer
// than the reader's buffer owns its bytes, so it stays whole while the reader goes on with the
// frames after it (which a decoding on another thread relies on).
TEST_F(FrameStreamTest, ReadFrameTakesTheTextAndLeavesItsDecoding) {
  const Envelope large = envelope_of_length(3 * FrameReader::kCarryBytes);
  const std::vector<std::string> texts = {text_of(kShutdown), "{bad", text_of(large), text_of(kShutdown)};
  std::string bytes;
  for (const auto& text : texts) bytes += frame_of(text);
  send_raw(bytes);

  struct Read {
    std::vector<std::string> seen;  // each text as read, before the next read
    std::optional<FrameText> kept;  // the large one, kept across the reads after it
  };
  auto read_all = [this, count = texts.size()]() -> asio::awaitable<Read> {
    FrameReader reader(near_);
    Read read;
    for (std::size_t i = 0; i < count; ++i) {
      auto frame = co_await reader.read_frame();
      if (!frame) break;
      read.seen.emplace_back(frame->text());
      if (i == 2) read.kept.emplace(std::move(*frame));
    }
    co_return read;
  };
  std::optional<Read> read;
  spawn(read_all, read);
  run();
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->seen, texts);
  ASSERT_TRUE(read->kept.has_value());
  EXPECT_EQ(read->kept->text(), texts[2]);
  const auto decoded = decode_frame_text(read->kept->text());
  ASSERT_TRUE(decoded.has_value()) << decoded.error().text();
  EXPECT_EQ(*decoded, large);
  expect_error(decode_frame_text(read->seen[1]), FrameworkErrorCode::ProtoMalformedMessage,
               "Failed to deserialize envelope: key must be a string at line 1 column 2");
}

TEST_F(FrameStreamTest, MalformedTextLeavesTheStreamAtAFrameBoundary) {
  struct Case {
    std::string_view name;
    std::string text;
    std::string_view error;
  };
  const std::vector<Case> cases = {
      {"ZeroLength", "", "Failed to deserialize envelope: EOF while parsing a value at line 1 column 0"},
      {"NotJson", "{bad", "Failed to deserialize envelope: key must be a string at line 1 column 2"},
      {"NotAnEnvelope", "[1,2]",
       "Failed to deserialize envelope: invalid type: integer `1`, expected a string at line 1 column 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    send_raw(frame_of(c.text) + frame_of(text_of(kShutdown)));
    expect_error(run_one(read_envelope(near_)), FrameworkErrorCode::ProtoMalformedMessage, c.error);
    const ReadResult next = run_one(read_envelope(near_));
    ASSERT_TRUE(next.has_value()) << next.error().text();
    EXPECT_EQ(*next, kShutdown);
  }
}

TEST_F(FrameStreamTest, OversizedPrefixLeavesTheTextUnread) {
  const ScopedSizeLimit limit(100);
  send_raw(prefix_of(101) + R"({"type")");
  expect_error(run_one(read_envelope(near_)), FrameworkErrorCode::ProtoCodecError,
               "Message too large: 101 bytes (max 100)");
  std::string rest(7, '\0');
  asio::read(near_, asio::buffer(rest));
  EXPECT_EQ(rest, R"({"type")");
}

TEST_F(FrameStreamTest, SizeLimitAtBelowAndAbove) {
  const ScopedSizeLimit limit(test_support::kTestLimit);
  for (const auto& c : test_support::limit_cases()) {
    SCOPED_TRACE(c.name);
    const Envelope envelope = envelope_of_length(c.length);
    const WriteResult written = run_one(write_envelope(near_, envelope));
    send_raw(frame_of(text_of(envelope)));
    if (c.accepted) {
      ASSERT_TRUE(written.has_value()) << written.error().text();
      // The peer reads what was written; this side reads what the peer sent.
      std::string received(kLengthPrefixBytes + c.length, '\0');
      asio::read(far_, asio::buffer(received));
      EXPECT_EQ(received, frame_of(text_of(envelope)));
      const ReadResult read = run_one(read_envelope(near_));
      ASSERT_TRUE(read.has_value()) << read.error().text();
      EXPECT_EQ(*read, envelope);
    } else {
      ASSERT_FALSE(written.has_value());
      EXPECT_EQ(written.error().code, FrameworkErrorCode::ProtoCodecError);
      EXPECT_EQ(written.error().message, "Message too large: 101 bytes (max 100)");
      // Nothing went out.
      EXPECT_EQ(far_.available(), 0u);
      expect_error(run_one(read_envelope(near_)), FrameworkErrorCode::ProtoCodecError,
                   "Message too large: 101 bytes (max 100)");
    }
  }
}

TEST_F(FrameStreamTest, WriteToAClosedPeerFailsAtThePrefix) {
  far_.close();
  const WriteResult written = run_one(write_envelope(near_, kShutdown));
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().code, FrameworkErrorCode::ProtoCodecError);
  EXPECT_EQ(written.error().message, "Failed to write length prefix: Broken pipe");
}

TEST_F(FrameStreamTest, PeerThatClosesInsideTheTextFailsThePayloadWrite) {
  // Far larger than the socket's buffer, so the write is still under way when the peer reads
  // the prefix and closes.
  const Envelope large = envelope_of_length(8 * 1024 * 1024);
  std::optional<WriteResult> written;
  spawn(write_envelope(near_, large), written);
  auto read_prefix_and_close = [this]() -> asio::awaitable<bool> {
    std::array<char, kLengthPrefixBytes> prefix{};
    auto [error, n] = co_await asio::async_read(far_, asio::buffer(prefix), kUseTuple);
    far_.close();
    co_return !error;
  };
  std::optional<bool> closed;
  spawn(read_prefix_and_close, closed);
  run();
  ASSERT_TRUE(closed.value_or(false));
  ASSERT_TRUE(written.has_value());
  ASSERT_FALSE(written->has_value());
  EXPECT_EQ(written->error().code, FrameworkErrorCode::ProtoCodecError);
  EXPECT_EQ(written->error().message, "Failed to write payload: Broken pipe");
}

TEST_F(FrameStreamTest, AnnouncedLengthCostsNothingUntilBytesArrive) {
  // The peer announces the largest frame the limit allows and sends ten bytes of it.
  send_raw(prefix_of(kDefaultMaxMessageBytes) + R"({"type":"x)");
  std::optional<ReadResult> read;
  largest_allocation = 0;
  tracking = true;
  spawn(read_envelope(near_), read);
  auto watch = [this]() -> asio::awaitable<std::size_t> {
    // The reader has taken every byte sent once the socket holds none; it then waits for more.
    while (near_.available() > 0) co_await asio::post(io_, asio::use_awaitable);
    co_await asio::post(io_, asio::use_awaitable);
    const std::size_t largest = largest_allocation.load();
    far_.close();
    co_return largest;
  };
  std::optional<std::size_t> largest;
  spawn(watch, largest);
  run();
  tracking = false;
  ASSERT_TRUE(largest.has_value());
  EXPECT_LE(*largest, 64u * 1024u);
  ASSERT_TRUE(read.has_value());
  expect_error(*read, FrameworkErrorCode::ProtoCodecError, "Failed to read payload (16777216 bytes): End of file");
}

TEST_F(FrameStreamTest, ReadsAFrameAtTheDefaultLimit) {
  const Envelope envelope = envelope_of_length(kDefaultMaxMessageBytes);
  std::optional<WriteResult> written;
  std::optional<ReadResult> read;
  spawn(write_envelope(far_, envelope), written);
  spawn(read_envelope(near_), read);
  run();
  ASSERT_TRUE(written.has_value() && written->has_value());
  ASSERT_TRUE(read.has_value());
  ASSERT_TRUE(read->has_value()) << read->error().text();
  EXPECT_EQ(**read, envelope);
}

// The size of the data text of chunk `seq`: mostly small, now and then larger than the socket's
// buffer.
std::size_t chunk_size(std::uint64_t seq) {
  constexpr std::size_t kSizes[] = {0, 1, 17, 100, 700, 3000, 40};
  if (seq % 1000 == 999) return 300 * 1024;
  return kSizes[seq % std::size(kSizes)];
}

std::string chunk_data(std::uint64_t seq) { return std::string(chunk_size(seq), static_cast<char>('a' + seq % 26)); }

TEST_F(FrameStreamTest, ExchangesOneHundredThousandFramesWithoutLossOrReorder) {
  constexpr std::uint64_t kFrames = 100000;
  auto writer = [this]() -> asio::awaitable<std::string> {
    for (std::uint64_t seq = 0; seq < kFrames; ++seq) {
      const Message chunk = StreamChunkMsg{"s", seq, Json(chunk_data(seq)), seq % 2 == 0};
      auto envelope = Envelope::make("runtime", chunk);
      if (!envelope) co_return envelope.error().text();
      auto written = co_await write_envelope(far_, *envelope);
      if (!written) co_return written.error().text();
    }
    co_return std::string();
  };
  // Read with the free function, then with the connection's reader, whose buffer hands out
  // frames that arrive together.
  auto reader = [this](bool buffered) -> asio::awaitable<std::string> {
    FrameReader frames(near_);
    for (std::uint64_t seq = 0; seq < kFrames; ++seq) {
      std::optional<ReadResult> envelope;
      if (buffered) {
        auto read = co_await frames.read_envelope();
        envelope = std::move(read);
      } else {
        auto read = co_await read_envelope(near_);
        envelope = std::move(read);
      }
      if (!*envelope) co_return "frame " + std::to_string(seq) + ": " + envelope->error().text();
      auto message = (*envelope)->to_message();
      if (!message) co_return "frame " + std::to_string(seq) + ": " + message.error().text();
      const auto* chunk = std::get_if<StreamChunkMsg>(&*message);
      if (chunk == nullptr || chunk->seq != seq || chunk->data != Json(chunk_data(seq)) ||
          chunk->is_partial != (seq % 2 == 0)) {
        co_return "frame " + std::to_string(seq) + " differs";
      }
    }
    co_return std::string();
  };
  for (const bool buffered : {false, true}) {
    SCOPED_TRACE(buffered ? "FrameReader" : "read_envelope");
    std::optional<std::string> write_failure;
    std::optional<std::string> read_failure;
    spawn(writer, write_failure);
    spawn(reader(buffered), read_failure);
    run();
    ASSERT_TRUE(write_failure.has_value());
    ASSERT_TRUE(read_failure.has_value());
    EXPECT_EQ(*write_failure, "");
    EXPECT_EQ(*read_failure, "");
    EXPECT_EQ(near_.available(), 0u);
  }
}

}  // namespace
}  // namespace codec
}  // namespace agent_proto
