#pragma once

// Named values attached to a log event or a span, in the order the caller gives them. An event's
// fields are views, read while the event is written and never kept; a span keeps its own copies
// (`OwnedField`), since it outlives the call that opened it. Values are texts, signed and
// unsigned integers, floating-point numbers and booleans; nothing here formats them.

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

namespace agent_log {

// A field's value as a view. A text views memory the caller keeps alive for the call.
using FieldValue = std::variant<std::string_view, std::int64_t, std::uint64_t, double, bool>;

// A field's value with its text owned.
using OwnedFieldValue = std::variant<std::string, std::int64_t, std::uint64_t, double, bool>;

// One named value of an event or of a span being opened. `name` and a text value are views: a
// field is meant to be built in the logging call's own expression (`{{"path", p.string()}}`),
// where a temporary lives until the call has returned. Field names other than the ones a line
// layout uses for itself ("timestamp", "level", "message", "target", "span", "spans") keep a
// JSON line free of repeated keys.
struct Field {
  template <typename T>
    requires std::convertible_to<const T&, std::string_view> || std::is_arithmetic_v<T>
  Field(std::string_view field_name, const T& field_value) : name(field_name), value(to_value(field_value)) {}

  std::string_view name;
  FieldValue value;

 private:
  template <typename T>
  static FieldValue to_value(const T& v) {
    if constexpr (std::same_as<T, bool>) {
      return FieldValue(std::in_place_type<bool>, v);
    } else if constexpr (std::is_floating_point_v<T>) {
      return FieldValue(std::in_place_type<double>, static_cast<double>(v));
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
      return FieldValue(std::in_place_type<std::int64_t>, static_cast<std::int64_t>(v));
    } else if constexpr (std::is_integral_v<T>) {
      return FieldValue(std::in_place_type<std::uint64_t>, static_cast<std::uint64_t>(v));
    } else {
      return FieldValue(std::in_place_type<std::string_view>, std::string_view(v));
    }
  }
};

// A field whose name and text are owned: how a span keeps the fields it was opened with.
struct OwnedField {
  std::string name;
  OwnedFieldValue value;
};

// The owned copy of `field`.
[[nodiscard]] OwnedField to_owned(const Field& field);

// A view of `field`, valid while `field` lives.
[[nodiscard]] Field to_view(const OwnedField& field);

}  // namespace agent_log
