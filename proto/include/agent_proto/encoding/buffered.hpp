#pragma once

// Buffered reading of a whole value: `BufferedCodec<C>` reads with codec C as if the value were
// buffered content, wherever it stands. A record whose reader first takes its whole content in
// (the capabilities an extension declares) declares its codec this way, so every record nested
// in it follows the rules of buffered content: a surplus array element is reported as
// "{n} elements in sequence", a tag may be given by its position, and a key repeated in text
// stays visible to the record readers. Writing is C's, unchanged.
//
//   template <> struct encoding::Codec<Capabilities>
//       : encoding::BufferedCodec<encoding::RecordCodec<Capabilities>> {};

#include <cstddef>
#include <utility>

#include "agent_proto/encoding/codec.hpp"

namespace agent_proto::encoding {

template <class C>
struct BufferedCodec {
  using Result = decltype(C::read(std::declval<ValueIn>()));
  using Value = typename Result::value_type;

  static Result read(ValueIn in) { return C::read(ValueIn{in.value, true}); }

  // In text that is not buffered yet, the value's text is checked as a whole (its syntax
  // errors carry their position) and then read again as buffered content; an error found
  // there is placed after the value.
  static Result read(TextIn in) {
    json::TextReader& reader = *in.reader;
    if (reader.buffered()) return C::read(in);
    reader.skip_whitespace();
    const std::size_t start = reader.index();
    if (auto scanned = reader.scan_value(); !scanned) return std::unexpected(std::move(scanned).error());
    json::TextReader content(reader.text().substr(start, reader.index() - start), true);
    auto value = C::read(TextIn{&content});
    if (!value) reader.place(value.error());
    return value;
  }

  static Json to_json(const Value& value) { return C::to_json(value); }
  static void write(const Value& value, json::TextWriter& writer) { C::write(value, writer); }
};

}  // namespace agent_proto::encoding
