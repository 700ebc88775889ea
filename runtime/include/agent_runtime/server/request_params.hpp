#pragma once

// The one reader of a request's parameters, shared by the method table and every handler. The
// parameters are looked up by key only when `params` is a JSON object; when it is anything else
// (null, an array, a text) every parameter is absent. A parameter expected as text is present
// only when its value is a JSON string, and is used unchanged (not trimmed; "" is a value). What
// an absent parameter means, a default or a handler's own error, is the handler's decision.

#include <cstdint>
#include <optional>
#include <string_view>

#include "agent_proto/json/json.hpp"

namespace agent_runtime::server {

class RequestParams {
 public:
  // A reader over `params`, which must outlive it; nothing is copied.
  explicit RequestParams(const agent_proto::Json& params) noexcept : object_(params.is_object() ? &params : nullptr) {}

  // The value under `key`, of any JSON type, or null when `params` is not an object or has no
  // such key. The pointer stays valid as long as `params`.
  [[nodiscard]] const agent_proto::Json* value(std::string_view key) const noexcept;

  // A copy of the value under `key`, of any JSON type (null included), or an empty object when
  // `params` is not an object or has no such key: how a request's "input" is taken.
  [[nodiscard]] agent_proto::Json value_or_empty_object(std::string_view key) const;

  // The text under `key`, or none when the value is absent or not a JSON string. The view stays
  // valid as long as `params`.
  [[nodiscard]] std::optional<std::string_view> text(std::string_view key) const noexcept;

  // The integer under `key` when it is one in 0..2^64-1 (written without a fraction or an
  // exponent), or none for an absent key and any other value.
  [[nodiscard]] std::optional<std::uint64_t> unsigned_integer(std::string_view key) const noexcept;

 private:
  const agent_proto::Json* object_;
};

// `value` when it is a JSON integer in 0..2^64-1, or none for null and any other value.
[[nodiscard]] std::optional<std::uint64_t> unsigned_integer(const agent_proto::Json* value) noexcept;

}  // namespace agent_runtime::server
