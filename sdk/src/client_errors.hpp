#pragma once

// The errors the client makes itself, each with its fixed wording. Every one is a
// FrameworkError without details or partial output and not retryable: a connection that failed
// once is not tried again.

#include <string_view>

#include "agent_proto/error/framework_error.hpp"

namespace agent_sdk::client::errors {

// INTERNAL_ERROR "Failed to connect to runtime at '{target}': {reason}"
agent_proto::FrameworkError connect_failed(std::string_view target, std::string_view reason);
// PROTO_CODEC_ERROR "Failed to encode Register: {reason}"
agent_proto::FrameworkError register_not_encoded(std::string_view reason);
// INTERNAL_ERROR "Writer task closed before Register could be sent"
agent_proto::FrameworkError writer_closed_before_register();
// PROTO_CODEC_ERROR "Reader task closed before RegisterAck arrived"
agent_proto::FrameworkError reader_closed_before_ack();
// PROTO_MALFORMED_MESSAGE "Failed to parse RegisterAck: {reason}"
agent_proto::FrameworkError ack_not_parsed(std::string_view reason);
// PROTO_MALFORMED_MESSAGE "RegisterAck replaced with Response but no error body"
agent_proto::FrameworkError ack_replaced_without_error();
// PROTO_MALFORMED_MESSAGE "Expected RegisterAck after Register"
agent_proto::FrameworkError expected_register_ack();
// PROTO_CODEC_ERROR "Failed to create envelope: {reason}"
agent_proto::FrameworkError request_not_encoded(std::string_view reason);
// INTERNAL_ERROR "Runtime connection closed while sending request"
agent_proto::FrameworkError closed_while_sending();
// PROTO_CODEC_ERROR "Runtime connection closed before response arrived"
agent_proto::FrameworkError closed_before_response();
// PROTO_MALFORMED_MESSAGE "Failed to parse response: {reason}"
agent_proto::FrameworkError response_not_parsed(std::string_view reason);
// PROTO_MALFORMED_MESSAGE "Expected Response message"
agent_proto::FrameworkError expected_response();

}  // namespace agent_sdk::client::errors
