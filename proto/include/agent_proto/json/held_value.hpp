#pragma once

// What an evaluation holds while it computes a JSON value: no value at all (not the same as
// null), a value borrowed from where it already lies (a node output, the workflow input, a
// constant of an expression), or a value made by the evaluation itself. Evaluators pass values
// along this way so that nothing is copied until a result is kept. It does not own a borrowed
// value: the lender keeps it alive and unchanged while the holder is used.

#include <optional>
#include <utility>

#include "agent_proto/json/json.hpp"

namespace agent_proto::json {

class HeldValue {
 public:
  // No value.
  HeldValue() = default;

  // Borrows `*value`; no value when `value` is null.
  static HeldValue borrowed(const Json* value) noexcept {
    HeldValue held;
    held.borrowed_ = value;
    return held;
  }

  // Holds `value` itself.
  static HeldValue owned(Json value) {
    HeldValue held;
    held.owned_ = std::move(value);
    return held;
  }

  // The value, or null when there is none. Points into this holder or to the borrowed value.
  [[nodiscard]] const Json* get() const noexcept { return owned_ ? &*owned_ : borrowed_; }

  // True when there is a value (null included).
  [[nodiscard]] bool has_value() const noexcept { return get() != nullptr; }

  // The value to keep: an owned value is moved out, a borrowed one copied; none when there is none.
  [[nodiscard]] std::optional<Json> release() && {
    if (owned_) return std::move(owned_);
    if (borrowed_ != nullptr) return *borrowed_;
    return std::nullopt;
  }

 private:
  const Json* borrowed_ = nullptr;
  std::optional<Json> owned_;
};

}  // namespace agent_proto::json
