#pragma once

// The records of calls between peers: `RequestMsg` (kind "request") calls a named method with
// JSON parameters, and `ResponseMsg` (kind "response") answers it, paired with the request by
// the envelope's correlation id alone. Method parameters and results are whatever the method
// defines; these records neither check them nor pair anything themselves.
// TODO(#8): `EventMsg` (it carries an `EventCategory`) joins this family once that value exists.

#include <cstdint>
#include <optional>
#include <string>

#include "agent_proto/encoding/record.hpp"
#include "agent_proto/error/framework_error.hpp"
#include "agent_proto/json/json.hpp"
#include "agent_proto/message/message_kind.hpp"

namespace agent_proto {

// "method" is required. "params" is null when the key is missing and always written.
// "timeout_ms" (how long the sender waits, in milliseconds) is absent when missing or null, and
// left out when absent.
struct RequestMsg {
  static constexpr MessageKind kKind = MessageKind::Request;

  std::string method;
  Json params;
  std::optional<std::uint64_t> timeout_ms;

  friend bool operator==(const RequestMsg&, const RequestMsg&) = default;
};

// Both fields are absent when missing or null and left out when absent: a result of JSON null
// and no result are the same response, and a response with neither is written as {}. The
// runtime itself never writes both.
struct ResponseMsg {
  static constexpr MessageKind kKind = MessageKind::Response;

  std::optional<Json> result;
  std::optional<FrameworkError> error;

  friend bool operator==(const ResponseMsg&, const ResponseMsg&) = default;
};

template <>
struct encoding::Codec<RequestMsg> : encoding::RecordCodec<RequestMsg> {};
extern template struct encoding::RecordCodec<RequestMsg>;

template <>
struct encoding::Codec<ResponseMsg> : encoding::RecordCodec<ResponseMsg> {};
extern template struct encoding::RecordCodec<ResponseMsg>;

}  // namespace agent_proto
