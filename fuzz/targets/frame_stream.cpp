// The frame reader of a connection, fed the input as bytes arriving on a Unix socket pair in
// chunks of random sizes, against the byte decoder (decode_from_bytes) over the whole input: both
// must give the same envelopes, the same malformed frames with the same reader's description,
// and stop at the same "Message too large". The frame limit is lowered to 1 KiB so that the
// limit is within reach of the mutations. Both stream readers are tried: the connection's
// FrameReader and the free read_envelope().

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "agent_proto/codec/frame_codec.hpp"
#include "agent_proto/codec/frame_stream.hpp"
#include "agent_proto/codec/message_size_limit.hpp"
#include "agent_proto/message/envelope.hpp"
#include "support/fuzz_input.hpp"

namespace {

namespace asio = boost::asio;
using agent_proto::Envelope;
using agent_proto::FrameworkError;
using agent_proto::FrameworkErrorCode;

constexpr std::uint64_t kFrameLimit = 1024;

// What one read gave: an envelope, a malformed frame with the reader's description, the limit
// refusal, or the end of the input (an incomplete frame or nothing).
struct Malformed {
  std::string description;
  friend bool operator==(const Malformed&, const Malformed&) = default;
};
struct TooLarge {
  friend bool operator==(const TooLarge&, const TooLarge&) = default;
};
struct End {
  friend bool operator==(const End&, const End&) = default;
};
using Outcome = std::variant<Envelope, Malformed, TooLarge, End>;

std::string after_prefix(const std::string& message, std::string_view prefix) {
  quelmo_fuzz::check(message.starts_with(prefix), "error text has its prefix", message);
  return message.substr(prefix.size());
}

std::vector<Outcome> decode_all(std::string bytes) {
  std::vector<Outcome> outcomes;
  for (;;) {
    auto decoded = agent_proto::codec::decode_from_bytes(bytes);
    if (!decoded) {
      if (decoded.error().code == FrameworkErrorCode::ProtoMalformedMessage) {
        outcomes.emplace_back(Malformed{after_prefix(decoded.error().message, "Failed to deserialize: ")});
        continue;
      }
      quelmo_fuzz::check(decoded.error().code == FrameworkErrorCode::ProtoCodecError &&
                             decoded.error().message.starts_with("Message too large: "),
                         "byte decoder fails only on malformed or large frames", decoded.error().message);
      outcomes.emplace_back(TooLarge{});
      return outcomes;
    }
    if (!decoded->has_value()) {
      outcomes.emplace_back(End{});
      return outcomes;
    }
    outcomes.emplace_back(std::move(**decoded));
  }
}

// Turns one result of a stream read into an outcome; tells whether reading goes on.
bool record(const std::expected<Envelope, FrameworkError>& read, std::vector<Outcome>& outcomes) {
  if (read) {
    outcomes.emplace_back(*read);
    return true;
  }
  const auto& error = read.error();
  if (error.code == FrameworkErrorCode::ProtoMalformedMessage) {
    outcomes.emplace_back(Malformed{after_prefix(error.message, "Failed to deserialize envelope: ")});
    return true;
  }
  quelmo_fuzz::check(error.code == FrameworkErrorCode::ProtoCodecError, "stream read fails with a codec error",
                     error.message);
  if (error.message.starts_with("Message too large: ")) {
    outcomes.emplace_back(TooLarge{});
  } else {
    quelmo_fuzz::check(error.message.starts_with("Failed to read "), "stream read names what failed", error.message);
    outcomes.emplace_back(End{});
  }
  return false;
}

asio::awaitable<void> write_in_chunks(agent_proto::codec::UnixStream& socket, std::string_view bytes,
                                      quelmo_fuzz::ChunkSizes sizes) {
  while (!bytes.empty()) {
    const std::size_t n = std::min(bytes.size(), sizes.next());
    auto [ec, written] = co_await asio::async_write(socket, asio::buffer(bytes.data(), n),
                                                    asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    bytes.remove_prefix(written);
    // Lets the reader take what has arrived before the next piece comes.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
  boost::system::error_code ignored;
  socket.shutdown(asio::socket_base::shutdown_send, ignored);
}

asio::awaitable<void> read_frames(agent_proto::codec::UnixStream& socket, bool with_frame_reader,
                                  std::vector<Outcome>& outcomes) {
  agent_proto::codec::FrameReader reader(socket);
  // Each read is awaited in a statement of its own and kept in a named value: GCC 12 destroys the
  // result of a co_await inside a conditional expression too early.
  for (;;) {
    std::expected<Envelope, FrameworkError> read;
    if (with_frame_reader) {
      read = co_await reader.read_envelope();
    } else {
      read = co_await agent_proto::codec::read_envelope(socket);
    }
    const bool more = record(read, outcomes);
    if (!more) co_return;
  }
}

std::vector<Outcome> read_from_socket(std::string_view bytes, bool with_frame_reader) {
  asio::io_context io;
  agent_proto::codec::UnixStream reading(io);
  agent_proto::codec::UnixStream writing(io);
  asio::local::connect_pair(reading, writing);
  std::vector<Outcome> outcomes;
  asio::co_spawn(io, write_in_chunks(writing, bytes, quelmo_fuzz::ChunkSizes(bytes, 4096)), asio::detached);
  asio::co_spawn(io, read_frames(reading, with_frame_reader, outcomes), asio::detached);
  io.run();
  return outcomes;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  agent_proto::codec::set_max_message_bytes(kFrameLimit);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = quelmo_fuzz::as_text(data, size);
  const auto expected = decode_all(std::string(bytes));
  for (const bool with_frame_reader : {true, false}) {
    const auto outcomes = read_from_socket(bytes, with_frame_reader);
    quelmo_fuzz::check(outcomes == expected,
                       with_frame_reader ? "FrameReader agrees with the byte decoder"
                                         : "read_envelope agrees with the byte decoder");
  }
  return 0;
}
