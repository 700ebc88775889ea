/*
 * Encodes finished spans as a protobuf trace export request, written by hand with no generated
 * code. Writer appends tags and values to a byte string. Each nested message is built in a Writer
 * of its own and then appended whole as a length-delimited field, so messages are built from the
 * inside out: attribute values inside key-value pairs, spans inside one scope-spans entry, and
 * that entry beside the resource inside the request's single resource-spans entry. Text that is
 * not valid UTF-8 is converted lossily before it is written.
 */
#include "agent_cli/logging/otlp_request.hpp"

#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <variant>

#include "agent_proto/text/utf8.hpp"

namespace agent_cli::logging {

namespace {

// Field numbers of the messages written here.
namespace request {
constexpr int kResourceSpans = 1;
}
namespace resource_spans {
constexpr int kResource = 1;
constexpr int kScopeSpans = 2;
}  // namespace resource_spans
namespace resource {
constexpr int kAttributes = 1;
}
namespace scope_spans {
constexpr int kScope = 1;
constexpr int kSpans = 2;
}  // namespace scope_spans
namespace scope {
constexpr int kName = 1;
}
namespace span {
constexpr int kTraceId = 1;
constexpr int kSpanId = 2;
constexpr int kParentSpanId = 4;
constexpr int kName = 5;
constexpr int kKind = 6;
constexpr int kStartTime = 7;
constexpr int kEndTime = 8;
constexpr int kAttributes = 9;
constexpr std::uint64_t kKindInternal = 1;
}  // namespace span
namespace key_value {
constexpr int kKey = 1;
constexpr int kValue = 2;
}  // namespace key_value
namespace any_value {
constexpr int kString = 1;
constexpr int kBool = 2;
constexpr int kInt = 3;
constexpr int kDouble = 4;
}  // namespace any_value

// The wire type fills the low three bits of every tag; these three are the only ones written here.
enum WireType : std::uint8_t { varint = 0, fixed64 = 1, length_delimited = 2 };

// Appends protobuf fields to a byte string. A nested message is written into a writer of its
// own and appended as bytes.
class Writer {
 public:
  void varint_field(int number, std::uint64_t value) {
    tag(number, varint);
    varint_value(value);
  }
  void fixed64_field(int number, std::uint64_t value) {
    tag(number, fixed64);
    // Little-endian, lowest byte first, always exactly eight bytes; timestamps and doubles use
    // this form.
    for (int i = 0; i < 8; ++i, value >>= 8) out_.push_back(static_cast<char>(value & 0xff));
  }
  void bytes_field(int number, std::string_view bytes) {
    tag(number, length_delimited);
    // The length prefix is the varint byte count, so a 16-byte id is written as the tag, the byte
    // 16 and then the id.
    varint_value(bytes.size());
    out_.append(bytes);
  }
  void string_field(int number, std::string_view text) {
    // Protobuf string fields must hold UTF-8, so bad bytes are replaced rather than sent as they
    // are.
    if (agent_proto::text::is_valid_utf8(text)) {
      bytes_field(number, text);
    } else {
      bytes_field(number, agent_proto::text::to_utf8_lossy(text));
    }
  }
  // The nested message is copied as it stands at this moment; anything written to it afterwards is
  // not included.
  void message_field(int number, const Writer& message) { bytes_field(number, message.out_); }

  // Moves the buffer out, so call it once, after the last field.
  [[nodiscard]] std::string take() { return std::move(out_); }

 private:
  // For field 5, length-delimited: (5 << 3) | 2 = 42, which fits in a single varint byte.
  void tag(int number, WireType type) { varint_value((static_cast<std::uint64_t>(number) << 3) | type); }
  void varint_value(std::uint64_t value) {
    // Seven bits per byte, lowest group first, with the high bit set on every byte but the last:
    // 300 is written as 0xAC 0x02.
    while (value >= 0x80) {
      out_.push_back(static_cast<char>((value & 0x7f) | 0x80));
      value >>= 7;
    }
    out_.push_back(static_cast<char>(value));
  }

  std::string out_;
};

template <std::size_t N>
std::string_view id_bytes(const std::array<std::uint8_t, N>& id) {
  // The id's raw bytes, with no hex text encoding.
  return {reinterpret_cast<const char*>(id.data()), N};
}

std::uint64_t unix_nanos(agent_log::Timestamp time) {
  // The tick count of the timestamp is written with no unit conversion.
  return static_cast<std::uint64_t>(time.time_since_epoch().count());
}

Writer attribute(std::string_view key, const agent_log::OwnedFieldValue& value) {
  Writer any;
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          any.string_field(any_value::kString, v);
        } else if constexpr (std::is_same_v<T, bool>) {
          any.varint_field(any_value::kBool, v ? 1 : 0);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          // A negative value keeps its two's-complement bits, so -1 becomes the ten-byte varint of
          // 2^64-1, which is how int64 fields carry negative numbers.
          any.varint_field(any_value::kInt, static_cast<std::uint64_t>(v));
        } else if constexpr (std::is_same_v<T, std::uint64_t>) {
          // The wire has signed integers only: values past their range go as text.
          if (v > static_cast<std::uint64_t>(INT64_MAX)) {
            // For example, 9223372036854775808 (2^63) is one past INT64_MAX and is sent as that
            // decimal text.
            any.string_field(any_value::kString, std::to_string(v));
          } else {
            any.varint_field(any_value::kInt, v);
          }
        } else {
          // Any other alternative has its bits reinterpreted as a 64-bit word; bit_cast compiles
          // only if that alternative is eight bytes wide.
          any.fixed64_field(any_value::kDouble, std::bit_cast<std::uint64_t>(v));
        }
      },
      value);
  // The encoded value goes into the key-value pair as a nested message under the value field.
  Writer pair;
  pair.string_field(key_value::kKey, key);
  pair.message_field(key_value::kValue, any);
  return pair;
}

Writer span_message(const FinishedSpan& finished) {
  // Dereferenced without a check, so data must be set on every finished span.
  const auto& data = *finished.data;
  Writer out;
  out.bytes_field(span::kTraceId, id_bytes(data.trace_id));
  out.bytes_field(span::kSpanId, id_bytes(data.span_id));
  // Root spans leave the parent field out entirely instead of writing empty bytes.
  if (data.parent) out.bytes_field(span::kParentSpanId, id_bytes(data.parent->span_id));
  out.string_field(span::kName, data.name);
  // Every span is sent with the internal kind, whatever it records.
  out.varint_field(span::kKind, span::kKindInternal);
  out.fixed64_field(span::kStartTime, unix_nanos(data.start));
  out.fixed64_field(span::kEndTime, unix_nanos(finished.end));
  // Each field becomes one repeated attribute entry, in field order; duplicate names are all kept.
  for (const auto& field : data.fields) out.message_field(span::kAttributes, attribute(field.name, field.value));
  return out;
}

}  // namespace

// The request always holds exactly one resource and one scope. With no spans it still carries
// both, and the scope holds no spans.
std::string encode_export_request(std::span<const ResourceAttribute> resource_attributes,
                                  std::span<const FinishedSpan> spans) {
  Writer resource_message;
  for (const auto& item : resource_attributes) {
    // The resource value is wrapped in the field variant so that it goes through the same
    // attribute encoding as span fields.
    resource_message.message_field(resource::kAttributes, attribute(item.key, agent_log::OwnedFieldValue(item.value)));
  }
  Writer scope_message;
  scope_message.string_field(scope::kName, kScopeName);
  Writer scope_spans_message;
  scope_spans_message.message_field(scope_spans::kScope, scope_message);
  for (const auto& finished : spans) scope_spans_message.message_field(scope_spans::kSpans, span_message(finished));
  Writer resource_spans_message;
  resource_spans_message.message_field(resource_spans::kResource, resource_message);
  resource_spans_message.message_field(resource_spans::kScopeSpans, scope_spans_message);
  Writer out;
  out.message_field(request::kResourceSpans, resource_spans_message);
  return out.take();
}

}  // namespace agent_cli::logging
