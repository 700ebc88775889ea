/*
 * Decodes protobuf wire format by hand and builds JSON from it. `read_fields` splits one message
 * into `WireField`s, and `each_field` hands them to a callback. The decoders nest the same way the
 * messages do: `decode_export_request`, then `scope_spans`, then `span`, then `key_value`, then
 * `any_value`. Each one runs `each_field` over the bytes of a length-delimited field of its
 * parent. Any error string from any depth is returned unchanged to the top, and field numbers with
 * no case are skipped. `bytes` views point into the caller's buffer, so that buffer must outlive
 * the fields.
 */
#include "support/otlp_decoder.hpp"

#include <bit>
#include <cstdint>
#include <functional>
#include <vector>

namespace quelmo::test_support {

namespace {

using agent_proto::Json;

// One field of a message: its number, and its value as a number (varint, fixed64) or bytes.
struct WireField {
  int number = 0;
  // The wire type from the tag's low three bits: 0 is a varint, 1 is eight fixed bytes, 2 is
  // length-delimited and 5 is four fixed bytes.
  int type = 0;
  std::uint64_t number_value = 0;
  // Set only for wire type 2; otherwise it stays empty.
  std::string_view bytes;
};

// Consumes bytes from the front of `in`, seven bits at a time, least significant first. For
// example, 0x96 0x01 gives 0x16 | (1 << 7) = 150. After ten bytes that all have the continuation
// bit set, the value is rejected.
std::expected<std::uint64_t, std::string> read_varint(std::string_view& in) {
  std::uint64_t value = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (in.empty()) return std::unexpected("truncated");
    const auto byte = static_cast<std::uint8_t>(in.front());
    in.remove_prefix(1);
    value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) return value;
  }
  return std::unexpected("varint too long");
}

std::expected<std::vector<WireField>, std::string> read_fields(std::string_view in) {
  std::vector<WireField> fields;
  while (!in.empty()) {
    const auto tag = read_varint(in);
    if (!tag) return std::unexpected(tag.error());
    // The tag holds the field number above three type bits; for example, tag 0x12 (18) is field 2
    // with wire type 2.
    WireField field{static_cast<int>(*tag >> 3), static_cast<int>(*tag & 7), 0, {}};
    if (field.type == 0) {
      const auto value = read_varint(in);
      if (!value) return std::unexpected(value.error());
      field.number_value = *value;
    } else if (field.type == 1 || field.type == 5) {
      const std::size_t size = field.type == 1 ? 8 : 4;
      if (in.size() < size) return std::unexpected("truncated");
      for (std::size_t i = 0; i < size; ++i) {
        // Fixed values are little-endian. A four-byte value fills only the low 32 bits.
        field.number_value |= static_cast<std::uint64_t>(static_cast<std::uint8_t>(in[i])) << (8 * i);
      }
      in.remove_prefix(size);
    } else if (field.type == 2) {
      const auto size = read_varint(in);
      if (!size) return std::unexpected(size.error());
      // The length is checked before `substr`, so a length that runs past the end reads as
      // "truncated" rather than as a shorter field.
      if (in.size() < *size) return std::unexpected("truncated");
      field.bytes = in.substr(0, *size);
      in.remove_prefix(*size);
    } else {
      // Wire types 3, 4, 6 and 7 fail the whole decode instead of being skipped.
      return std::unexpected("bad wire type");
    }
    fields.push_back(field);
  }
  return fields;
}

// Each byte becomes two lower-case digits, high nibble first; for example, the byte 0xab becomes
// "ab".
std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const char c : bytes) {
    const auto b = static_cast<std::uint8_t>(c);
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

// Reads `bytes` as a message and calls `each` with every field; stops at the first error.
std::expected<void, std::string> each_field(std::string_view bytes, const std::function<std::expected<void, std::string>(const WireField&)>& each) {
  const auto fields = read_fields(bytes);
  if (!fields) return std::unexpected(fields.error());
  for (const auto& field : *fields) {
    auto done = each(field);
    if (!done) return done;
  }
  return {};
}

// When several value fields are present, the last one wins.
std::expected<Json, std::string> any_value(std::string_view bytes) {
  Json value;
  auto read = each_field(bytes, [&](const WireField& f) -> std::expected<void, std::string> {
    if (f.number == 1) value = std::string(f.bytes);
    if (f.number == 2) value = f.number_value != 0;
    // The unsigned varint is reinterpreted as signed, so a negative integer sent as a ten-byte
    // varint comes back negative.
    if (f.number == 3) value = static_cast<std::int64_t>(f.number_value);
    // A double arrives as a fixed64, and its bits are reinterpreted unchanged.
    if (f.number == 4) value = std::bit_cast<double>(f.number_value);
    return {};
  });
  if (!read) return std::unexpected(read.error());
  return value;
}

// Adds the KeyValue in `bytes` to the object `into`.
std::expected<void, std::string> key_value(std::string_view bytes, Json& into) {
  std::string key;
  Json value;
  auto read = each_field(bytes, [&](const WireField& f) -> std::expected<void, std::string> {
    if (f.number == 1) key = std::string(f.bytes);
    if (f.number == 2) {
      auto decoded = any_value(f.bytes);
      if (!decoded) return std::unexpected(decoded.error());
      value = std::move(*decoded);
    }
    return {};
  });
  if (!read) return read;
  // A repeated key overwrites the earlier value in `into`.
  into[key] = std::move(value);
  return {};
}

std::expected<Json, std::string> span(std::string_view bytes) {
  // These defaults mean a span without a parent field, or without attributes, still has both keys.
  Json out = {{"attributes", Json::object()}, {"parent_span_id", ""}};
  auto read = each_field(bytes, [&](const WireField& f) -> std::expected<void, std::string> {
    switch (f.number) {
      case 1:
        out["trace_id"] = hex(f.bytes);
        break;
      case 2:
        out["span_id"] = hex(f.bytes);
        break;
      case 4:
        out["parent_span_id"] = hex(f.bytes);
        break;
      case 5:
        out["name"] = std::string(f.bytes);
        break;
      case 6:
        // `number_value` covers both varint and fixed encodings, so these keep whatever integer
        // was sent.
        out["kind"] = f.number_value;
        break;
      case 7:
        out["start"] = f.number_value;
        break;
      case 8:
        out["end"] = f.number_value;
        break;
      case 9:
        // An attribute that fails to decode stops the span and returns its error.
        return key_value(f.bytes, out["attributes"]);
      default:
        break;
    }
    return {};
  });
  if (!read) return std::unexpected(read.error());
  return out;
}

std::expected<Json, std::string> scope_spans(std::string_view bytes) {
  Json out = {{"name", ""}, {"spans", Json::array()}};
  auto read = each_field(bytes, [&](const WireField& f) -> std::expected<void, std::string> {
    if (f.number == 1) {
      // Inside the scope message only field 1 (the name) is read.
      return each_field(f.bytes, [&](const WireField& s) -> std::expected<void, std::string> {
        if (s.number == 1) out["name"] = std::string(s.bytes);
        return {};
      });
    }
    if (f.number == 2) {
      auto decoded = span(f.bytes);
      if (!decoded) return std::unexpected(decoded.error());
      out["spans"].push_back(std::move(*decoded));
    }
    return {};
  });
  if (!read) return std::unexpected(read.error());
  return out;
}

}  // namespace

std::expected<Json, std::string> decode_export_request(std::string_view bytes) {
  Json out = {{"resource", Json::object()}, {"scopes", Json::array()}};
  auto read = each_field(bytes, [&](const WireField& request) -> std::expected<void, std::string> {
    // Top-level fields other than 1 are ignored.
    if (request.number != 1) return {};
    return each_field(request.bytes, [&](const WireField& f) -> std::expected<void, std::string> {
      if (f.number == 1) {
        return each_field(f.bytes, [&](const WireField& r) -> std::expected<void, std::string> {
          // Resource attributes from every entry of field 1 merge into one object, and scopes from
          // all of them join one flat array.
          if (r.number == 1) return key_value(r.bytes, out["resource"]);
          return {};
        });
      }
      if (f.number == 2) {
        auto decoded = scope_spans(f.bytes);
        if (!decoded) return std::unexpected(decoded.error());
        out["scopes"].push_back(std::move(*decoded));
      }
      return {};
    });
  });
  if (!read) return std::unexpected(read.error());
  return out;
}

}  // namespace quelmo::test_support
