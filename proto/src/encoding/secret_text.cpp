/*
 * Reads a secret text, which must be null or a string. Any other value is refused as an invalid
 * type, and the error is built with without_content, so it shows only the kind of value found and
 * never its contents. Both the tree and text paths build their error through refused.
 */
#include "agent_proto/encoding/secret_text.hpp"

#include <utility>

namespace agent_proto::encoding {

json::ReadError SecretTextCodec::refused(const json::Unexpected& found) {
  return json::ReadError::invalid_type(found.without_content(), "a string");
}

json::Result<SecretTextCodec::Value> SecretTextCodec::read(ValueIn in) {
  // Null yields a default-constructed Value.
  if (in.value->is_null()) return Value();
  if (in.value->is_string()) return Value(in.value->get_ref<const Json::string_t&>());
  return std::unexpected(refused(json::Unexpected::of(*in.value)));
}

json::Result<SecretTextCodec::Value> SecretTextCodec::read(TextIn in) {
  json::TextReader& reader = *in.reader;
  const int c = reader.skip_whitespace();
  // A quote or an 'n' goes to the ordinary Value codec. Any other value is parsed whole, so the
  // reader moves past it before the error is placed.
  if (c == '"' || c == 'n') return Codec<Value>::read(in);
  // Anything else is read whole, so that its kind is known, and reported by kind alone.
  auto value = reader.parse_value();
  if (!value) return std::unexpected(std::move(value).error());
  json::ReadError error = refused(json::Unexpected::of(*value));
  reader.place(error);
  return std::unexpected(std::move(error));
}

}  // namespace agent_proto::encoding
