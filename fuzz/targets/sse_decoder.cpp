// The server-sent events decoder of the model providers: the input fed whole and fed in pieces
// of random sizes gives the same events and the same failure; every text of an event is valid
// UTF-8 and no event is larger than the bound.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_proto/text/utf8.hpp"
#include "agent_providers/http/sse_decoder.hpp"
#include "support/fuzz_input.hpp"

namespace {

using agent_providers::http::SseDecoder;
using agent_providers::http::SseEvent;
using quelmo_fuzz::check;

constexpr std::size_t kMaxEventBytes = 512;

struct Decoded {
  std::vector<SseEvent> events;
  std::optional<std::string> failure;
};

Decoded decode(std::string_view input, std::optional<quelmo_fuzz::ChunkSizes> sizes) {
  SseDecoder decoder(kMaxEventBytes);
  Decoded decoded;
  while (!input.empty() && !decoded.failure) {
    const std::size_t n = sizes ? std::min(input.size(), sizes->next()) : input.size();
    if (auto fed = decoder.feed(input.substr(0, n)); !fed) decoded.failure = fed.error();
    input.remove_prefix(n);
    while (auto event = decoder.next_event()) decoded.events.push_back(std::move(*event));
  }
  return decoded;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = quelmo_fuzz::as_text(data, size);
  const Decoded whole = decode(input, std::nullopt);
  const Decoded pieces = decode(input, quelmo_fuzz::ChunkSizes(input, 64));
  check(whole.failure == pieces.failure, "pieces fail as the whole does", whole.failure.value_or("none"));
  // A failure ends decoding where it happens, so the events before it may differ with the split.
  if (!whole.failure) check(whole.events == pieces.events, "pieces give the events of the whole");
  for (const auto& event : whole.events) {
    check(agent_proto::text::is_valid_utf8(event.type) && agent_proto::text::is_valid_utf8(event.data) &&
              agent_proto::text::is_valid_utf8(event.id),
          "event texts are valid UTF-8", event.data);
    check(event.data.size() <= kMaxEventBytes, "an event stays within the bound");
  }
  return 0;
}
