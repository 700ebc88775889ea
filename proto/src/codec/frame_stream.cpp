#include "agent_proto/codec/frame_stream.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "agent_proto/codec/codec_error.hpp"
#include "agent_proto/codec/frame_format.hpp"
#include "agent_proto/codec/message_size_limit.hpp"
#include "frame_writing.hpp"
#include "receive_buffer.hpp"

namespace agent_proto::codec {
namespace {

namespace asio = boost::asio;

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// Room for the prefix and a small envelope before the frame buffer first grows.
constexpr std::size_t kInitialWriteBytes = kLengthPrefixBytes + 128;

}  // namespace

asio::awaitable<std::expected<Envelope, FrameworkError>> read_envelope(UnixStream& stream) {
  std::array<char, kLengthPrefixBytes> prefix{};
  auto [prefix_error, prefix_read] = co_await asio::async_read(stream, asio::buffer(prefix), kUseTuple);
  if (prefix_error) co_return std::unexpected(read_length_prefix_failed(prefix_error.message()));

  const std::uint32_t n = decode_length_prefix(prefix);
  const std::uint32_t limit = max_message_size();
  if (n > limit) co_return std::unexpected(stream_frame_too_large(n, limit));

  ReceiveBuffer text(n);
  while (!text.complete()) {
    const std::span<char> space = text.prepare();
    auto [error, received] = co_await asio::async_read(stream, asio::buffer(space.data(), space.size()), kUseTuple);
    text.commit(received);
    if (error) co_return std::unexpected(read_payload_failed(n, error.message()));
  }

  auto envelope = Envelope::read_json(text.text());
  if (!envelope) co_return std::unexpected(envelope_not_readable(envelope.error().text()));
  co_return std::move(*envelope);
}

asio::awaitable<std::expected<void, FrameworkError>> write_envelope(UnixStream& stream, const Envelope& envelope) {
  std::string frame;
  frame.reserve(kInitialWriteBytes);
  const std::size_t n = append_frame(envelope, frame);
  const std::uint32_t limit = max_message_size();
  if (n > limit) co_return std::unexpected(stream_frame_too_large(n, limit));

  // One write hands over prefix and text together; how far it got tells which of the two failed.
  auto [error, written] = co_await asio::async_write(stream, asio::buffer(frame), kUseTuple);
  if (error) {
    if (written < kLengthPrefixBytes) co_return std::unexpected(write_length_prefix_failed(error.message()));
    co_return std::unexpected(write_payload_failed(error.message()));
  }
  co_return std::expected<void, FrameworkError>();
}

}  // namespace agent_proto::codec
