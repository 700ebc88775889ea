#pragma once

// Test support: reads the protobuf bytes of an OTLP trace export request back into JSON, for the
// stand-in collector and for the encoder's tests. It knows the few fields the exporter writes:
// {"resource": {attributes}, "scopes": [{"name", "spans": [{"name", "trace_id", "span_id",
// "parent_span_id", "kind", "start", "end", "attributes": {name: value}}]}]}. Ids are lower-case
// hex; an integer attribute is a JSON integer, a text a string, a double a number, a boolean a
// boolean. Fields it does not know are skipped.

#include <expected>
#include <string>
#include <string_view>

#include "agent_proto/json/json.hpp"

namespace quelmo::test_support {

// The request in `bytes` as JSON, or the reason it does not read ("truncated", "bad wire type").
[[nodiscard]] std::expected<agent_proto::Json, std::string> decode_export_request(std::string_view bytes);

}  // namespace quelmo::test_support
