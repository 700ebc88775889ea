/*
 * Builds every client error from fixed wording under one of three codes. Each code is set by one
 * of the helpers in the unnamed namespace. Wording that takes a target or a reason is assembled
 * with fmt::format; the rest is a literal. Callers get a finished FrameworkError and add nothing
 * to it.
 */
#include "client_errors.hpp"

#include <string>

#include <fmt/format.h>

namespace agent_sdk::client::errors {

namespace {

using agent_proto::FrameworkError;
using agent_proto::FrameworkErrorCode;

// Each helper fixes only the code and moves the message in whole, so callers pass completed text.
FrameworkError internal(std::string message) { return FrameworkError(FrameworkErrorCode::InternalError, std::move(message)); }
FrameworkError codec(std::string message) { return FrameworkError(FrameworkErrorCode::ProtoCodecError, std::move(message)); }
FrameworkError malformed(std::string message) {
  return FrameworkError(FrameworkErrorCode::ProtoMalformedMessage, std::move(message));
}

}  // namespace

// The target goes in single quotes and the reason follows unchanged. For example, target
// "/run/rt.sock" with reason "No such file" gives "Failed to connect to runtime at '/run/rt.sock':
// No such file".
FrameworkError connect_failed(std::string_view target, std::string_view reason) {
  return internal(fmt::format("Failed to connect to runtime at '{}': {}", target, reason));
}
FrameworkError register_not_encoded(std::string_view reason) {
  return codec(fmt::format("Failed to encode Register: {}", reason));
}
// A closed writer is INTERNAL_ERROR, but a closed reader is PROTO_CODEC_ERROR. The codes are part
// of what connecting reports, so changing one changes the documented errors.
FrameworkError writer_closed_before_register() { return internal("Writer task closed before Register could be sent"); }
FrameworkError reader_closed_before_ack() { return codec("Reader task closed before RegisterAck arrived"); }
FrameworkError ack_not_parsed(std::string_view reason) {
  return malformed(fmt::format("Failed to parse RegisterAck: {}", reason));
}
FrameworkError ack_replaced_without_error() {
  return malformed("RegisterAck replaced with Response but no error body");
}
FrameworkError expected_register_ack() { return malformed("Expected RegisterAck after Register"); }
FrameworkError request_not_encoded(std::string_view reason) {
  return codec(fmt::format("Failed to create envelope: {}", reason));
}
// The same split applies to requests: losing the writer gives INTERNAL_ERROR, and losing the
// reader gives PROTO_CODEC_ERROR.
FrameworkError closed_while_sending() { return internal("Runtime connection closed while sending request"); }
FrameworkError closed_before_response() { return codec("Runtime connection closed before response arrived"); }
FrameworkError response_not_parsed(std::string_view reason) {
  return malformed(fmt::format("Failed to parse response: {}", reason));
}
FrameworkError expected_response() { return malformed("Expected Response message"); }

}  // namespace agent_sdk::client::errors
