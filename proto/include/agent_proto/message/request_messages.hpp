#pragma once

// The records of calls and notifications between peers: `RequestMsg` (kind "request") calls a
// named method with JSON parameters, `ResponseMsg` (kind "response") answers it, paired with the
// request by the envelope's correlation id alone, and `EventMsg` (kind "event") is a one-way
// notification. Method parameters, results and event data are whatever their producers define;
// these records neither check them nor pair or route anything themselves.

#include <cstdint>
#include <optional>
#include <string>

#include "agent_proto/encoding/record.hpp"
#include "agent_proto/error/framework_error.hpp"
#include "agent_proto/json/json.hpp"
#include "agent_proto/message/message_kind.hpp"
#include "agent_proto/types/event_category.hpp"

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

// All three fields required ("data" may be null) and always written; "category" is one of the
// texts of `EventCategory`, compared byte for byte.
struct EventMsg {
  static constexpr MessageKind kKind = MessageKind::Event;

  EventCategory category = EventCategory::agent;
  std::string event_type;
  Json data;

  friend bool operator==(const EventMsg&, const EventMsg&) = default;
};

template <>
struct encoding::Codec<RequestMsg> : encoding::RecordCodec<RequestMsg> {};
extern template struct encoding::RecordCodec<RequestMsg>;

template <>
struct encoding::Codec<ResponseMsg> : encoding::RecordCodec<ResponseMsg> {};
extern template struct encoding::RecordCodec<ResponseMsg>;

template <>
struct encoding::Codec<EventMsg> : encoding::RecordCodec<EventMsg> {};
extern template struct encoding::RecordCodec<EventMsg>;

}  // namespace agent_proto
