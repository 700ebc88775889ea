#pragma once

// An optional text that holds a secret (an API key): read and written as Codec of an optional
// text is, except that a value of another type is refused without being quoted. The reader's
// usual type error quotes the value it found ("invalid type: integer `123`, expected a
// string"), and connections log such errors; here it names the kind alone ("invalid type:
// integer, expected a string"), so a key given by mistake as a number or a boolean never reaches
// a log line. JSON null reads as absent.
//
//   encoding::field("api_key", &RegisterMsg::api_key).codec<encoding::SecretTextCodec>()

#include <optional>
#include <string>

#include "agent_proto/encoding/codec.hpp"

namespace agent_proto::encoding {

struct SecretTextCodec {
  using Value = std::optional<std::string>;

  static json::Result<Value> read(ValueIn in);
  static json::Result<Value> read(TextIn in);
  template <TreeSource In>
  static json::Result<Value> read(In in) {
    if (in.is_null()) return Value();
    if (auto value = in.string()) return Value(std::string(*value));
    return std::unexpected(placed(in, refused(in.found())));
  }
  static Json to_json(const Value& value) { return Codec<Value>::to_json(value); }
  static void write(const Value& value, json::TextWriter& writer) { Codec<Value>::write(value, writer); }

  // "invalid type: {kind}, expected a string", the kind without its content.
  static json::ReadError refused(const json::Unexpected& found);
};

}  // namespace agent_proto::encoding
