#pragma once

// One speech act as the conversation requests that speak in a room read it from their
// parameters: the room, the speaker, whom it addresses, what it says and what it cost. The
// reader is a pure function over a JSON value; what kind of turn the act is, and whether the room
// accepts it, are decided by the request and the room, not here.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_proto/error/framework_error.hpp"
#include "agent_proto/json/json.hpp"

namespace agent_proto::conversation {

struct SpeechRequest {
  std::string name;                        // the room; trimmed, never empty
  std::string tenant_id;                   // as given, "default" when not a text
  std::string sender;                      // the speaking worker; trimmed, never empty
  std::vector<std::string> addressees;     // the text elements, in order
  std::string text;                        // as given (not trimmed); empty when absent
  std::optional<Json> payload;             // any value, JSON null included; none when the key is absent
  std::optional<std::string> in_reply_to;  // a text, the empty one included
  std::optional<std::uint64_t> tokens_used;
  std::optional<double> cost_usd;          // US dollars
  std::string idempotency_key;             // as given; empty when absent
  bool final_pass = false;                 // set only by the pass operation

  friend bool operator==(const SpeechRequest&, const SpeechRequest&) = default;
};

// parse_speech()
//
// The speech act that `params` asks for, read for the request `method` ("conversation.speak"
// and its siblings), in this order, the first failure ending the read: the parameters must be an
// object (PROTO_MALFORMED_MESSAGE "{method} requires a JSON object payload"); "name", then
// "sender", each a text that is not blank once the Unicode white space around it is removed
// (PROTO_MALFORMED_MESSAGE "{method} requires a non-empty '{key}' string"). The other keys
// cannot fail: a value of the wrong type counts as absent. "tokens_used" is taken only as a
// non-negative whole number (a JSON integer), "cost_usd" as any JSON number (whole numbers
// converted). `final_pass` is false. The errors are not retryable and carry no details. Pure.
[[nodiscard]] std::expected<SpeechRequest, FrameworkError> parse_speech(const Json& params, std::string_view method);

}  // namespace agent_proto::conversation
