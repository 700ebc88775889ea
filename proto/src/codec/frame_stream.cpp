#include "agent_proto/codec/frame_stream.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent_proto/codec/codec_error.hpp"
#include "agent_proto/codec/frame_codec.hpp"
#include "agent_proto/codec/frame_format.hpp"
#include "agent_proto/codec/message_size_limit.hpp"
#include "receive_buffer.hpp"

namespace agent_proto::codec {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// Room for the prefix and a small envelope before the frame buffer first grows.
constexpr std::size_t kInitialWriteBytes = kLengthPrefixBytes + 128;

void make_non_blocking(UnixStream& stream) {
  if (stream.non_blocking()) return;
  error_code ignored;
  // Should this fail, every call below still works: a blocking call then simply blocks.
  stream.non_blocking(true, ignored);
}

bool would_block(const error_code& error) {
  return error == asio::error::would_block || error == asio::error::try_again;
}

// The most bytes read from or written to one stream in one turn of the thread: a long frame goes
// in pieces of at most this many, and other handlers ready on the thread run between two pieces,
// so that a peer that sends or reads as fast as the thread copies (through a large socket buffer)
// does not hold the thread for the whole frame.
constexpr std::size_t kTurnBytes = 256 * 1024;

// Reads what the socket holds into `space` (at least one byte), at most kTurnBytes. The reactor
// reads at once while the socket may hold bytes (it has not found it empty since the last
// readiness event), and otherwise waits for readiness and then reads: an arrival costs one wait
// and one read. (A wait for readiness alone would also re-arm the descriptor with a call of its
// own every time.) The count is 0 when the error is set.
asio::awaitable<std::pair<error_code, std::size_t>> read_some_now(UnixStream& stream, std::span<char> space) {
  const std::size_t room = std::min(space.size(), kTurnBytes);
  auto [error, n] = co_await stream.async_read_some(asio::buffer(space.data(), room), kUseTuple);
  co_return std::pair(error, n);
}

// Fills `out` whole.
asio::awaitable<error_code> read_exactly(UnixStream& stream, std::span<char> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    auto [error, n] = co_await read_some_now(stream, out.subspan(filled));
    filled += n;
    if (error) co_return error;
  }
  co_return error_code();
}

// Receives the rest of a frame's text into `text` until it is complete.
asio::awaitable<error_code> read_rest(UnixStream& stream, ReceiveBuffer& text) {
  while (!text.complete()) {
    auto [error, n] = co_await read_some_now(stream, text.prepare());
    text.commit(n);
    if (error) co_return error;
  }
  co_return error_code();
}

// Writes all of `bytes`, trying each write before waiting for room; `sent` counts what went out.
asio::awaitable<error_code> write_all(UnixStream& stream, std::string_view bytes, std::size_t& sent) {
  make_non_blocking(stream);
  std::size_t turn = 0;
  while (sent < bytes.size()) {
    if (turn >= kTurnBytes) {
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      turn = 0;
    }
    error_code error;
    const std::size_t written = stream.write_some(asio::buffer(bytes.data() + sent, bytes.size() - sent), error);
    sent += written;
    turn += written;
    if (!error) continue;
    if (!would_block(error)) co_return error;
    auto [waited] = co_await stream.async_wait(UnixStream::wait_write, kUseTuple);
    if (waited) co_return waited;
    // Resumed by the reactor: a turn of its own.
    turn = 0;
  }
  co_return error_code();
}

}  // namespace

asio::awaitable<std::expected<Envelope, FrameworkError>> read_envelope(UnixStream& stream) {
  std::array<char, kLengthPrefixBytes> prefix{};
  const error_code prefix_error = co_await read_exactly(stream, prefix);
  if (prefix_error) co_return std::unexpected(read_length_prefix_failed(prefix_error.message()));

  const std::uint32_t n = decode_length_prefix(prefix);
  const std::uint32_t limit = max_message_size();
  if (n > limit) co_return std::unexpected(stream_frame_too_large(n, limit));

  ReceiveBuffer text(n);
  const error_code error = co_await read_rest(stream, text);
  if (error) co_return std::unexpected(read_payload_failed(n, error.message()));
  co_return decode_frame_text(text.text());
}

void FrameReader::compact() {
  if (begin_ == 0) return;
  std::memmove(carry_.get(), carry_.get() + begin_, end_ - begin_);
  end_ -= begin_;
  begin_ = 0;
}

asio::awaitable<std::expected<Envelope, FrameworkError>> FrameReader::read_envelope() {
  auto frame = co_await read_frame();
  if (!frame) co_return std::unexpected(std::move(frame).error());
  // The text is decoded before the next read can reuse its bytes.
  co_return decode_frame_text(frame->text());
}

asio::awaitable<std::expected<FrameText, FrameworkError>> FrameReader::read_frame() {
  // Left uninitialised: every byte is received before it is read.
  if (!carry_) carry_ = std::make_unique_for_overwrite<char[]>(kCarryBytes);

  while (end_ - begin_ < kLengthPrefixBytes) {
    compact();
    auto [error, n] = co_await read_some_now(stream_, std::span<char>(carry_.get() + end_, kCarryBytes - end_));
    end_ += n;
    if (error) co_return std::unexpected(read_length_prefix_failed(error.message()));
  }
  const std::uint32_t n =
      decode_length_prefix(std::span<const char, kLengthPrefixBytes>(carry_.get() + begin_, kLengthPrefixBytes));
  const std::uint32_t limit = max_message_size();
  if (n > limit) co_return std::unexpected(stream_frame_too_large(n, limit));

  const std::size_t frame_bytes = kLengthPrefixBytes + static_cast<std::size_t>(n);
  if (frame_bytes <= kCarryBytes) {
    if (begin_ + frame_bytes > kCarryBytes) compact();
    while (end_ - begin_ < frame_bytes) {
      auto [error, got] = co_await read_some_now(stream_, std::span<char>(carry_.get() + end_, kCarryBytes - end_));
      end_ += got;
      if (error) co_return std::unexpected(read_payload_failed(n, error.message()));
    }
    const std::string_view text(carry_.get() + begin_ + kLengthPrefixBytes, n);
    begin_ += frame_bytes;
    // The bytes stay where they are until the next read.
    if (begin_ == end_) begin_ = end_ = 0;
    co_return FrameText(text, ReceivedBytes());
  }

  // Longer than the buffer: what has arrived of the text starts the frame's own buffer, whose
  // first step (ReceiveBuffer::kFirstStepBytes) is larger than this one.
  ReceiveBuffer text(n);
  const std::size_t arrived = end_ - begin_ - kLengthPrefixBytes;
  std::memcpy(text.prepare().data(), carry_.get() + begin_ + kLengthPrefixBytes, arrived);
  text.commit(arrived);
  begin_ = end_ = 0;
  const error_code error = co_await read_rest(stream_, text);
  if (error) co_return std::unexpected(read_payload_failed(n, error.message()));
  const std::string_view whole = text.text();
  co_return FrameText(whole, std::move(text).release());
}

namespace {

template <class AnyEnvelope>
asio::awaitable<std::expected<void, FrameworkError>> write_frame(UnixStream& stream, const AnyEnvelope& envelope) {
  std::string frame;
  frame.reserve(kInitialWriteBytes);
  const std::size_t n = append_frame(envelope, frame);
  const std::uint32_t limit = max_message_size();
  if (n > limit) co_return std::unexpected(stream_frame_too_large(n, limit));

  // Prefix and text lie in one buffer and leave together; how far the bytes got tells which of
  // the two failed.
  std::size_t sent = 0;
  const error_code error = co_await write_all(stream, frame, sent);
  if (error) {
    if (sent < kLengthPrefixBytes) co_return std::unexpected(write_length_prefix_failed(error.message()));
    co_return std::unexpected(write_payload_failed(error.message()));
  }
  co_return std::expected<void, FrameworkError>();
}

}  // namespace

asio::awaitable<std::expected<void, FrameworkError>> write_envelope(UnixStream& stream, const Envelope& envelope) {
  return write_frame(stream, envelope);
}

asio::awaitable<std::expected<void, FrameworkError>> write_envelope(UnixStream& stream,
                                                                    const OutgoingEnvelope& envelope) {
  return write_frame(stream, envelope);
}

asio::awaitable<std::expected<void, FrameworkError>> write_frames(UnixStream& stream, std::string_view frames) {
  std::size_t sent = 0;
  const error_code error = co_await write_all(stream, frames, sent);
  if (error) {
    if (sent == 0) co_return std::unexpected(write_length_prefix_failed(error.message()));
    co_return std::unexpected(write_payload_failed(error.message()));
  }
  co_return std::expected<void, FrameworkError>();
}

}  // namespace agent_proto::codec
