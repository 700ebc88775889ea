#include "agent_proto/encoding/yaml_record.hpp"

namespace agent_proto::encoding {

json::ReadError yaml_invalid_type(const yaml::Node& node, std::string_view expected) {
  auto error = json::ReadError::invalid_type(yaml::describe(node), expected);
  error.place(node.position);
  return error;
}

json::Result<std::string> YamlCodec<std::string>::read(const yaml::Node& node) {
  if (!node.is_scalar()) return std::unexpected(yaml_invalid_type(node, "a string"));
  return node.text;
}

json::Result<bool> YamlCodec<bool>::read(const yaml::Node& node) {
  const json::Unexpected found = yaml::describe(node);
  if (found.kind != json::Unexpected::Kind::boolean) return std::unexpected(yaml_invalid_type(node, "a boolean"));
  return found.boolean;
}

}  // namespace agent_proto::encoding
