/*
 * Reads records and a few scalar types from YAML nodes, reporting mismatches as JSON read errors
 * placed at the node's position. read_yaml_record walks a mapping's entries and looks each key up
 * in the record's field table. It then hands the value to that field's reader, which writes into
 * the untyped record pointer.
 */
#include "agent_proto/encoding/yaml_record.hpp"

#include <cstdint>
#include <utility>

#include "agent_proto/encoding/yaml_record_impl.hpp"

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

json::Result<void> record_detail::read_yaml_record(const RecordTable& table, std::span<const YamlFieldReader> readers,
                                                  const yaml::Node& node, void* record) {
  if (!node.is_mapping()) return std::unexpected(yaml_invalid_type(node, table.expecting()));
  // One bit per field index, so field indices must stay below 64 for the shift to be defined. A
  // set bit means the field was already read.
  std::uint64_t seen = 0;
  for (const auto& entry : node.entries) {
    if (!entry.key.is_scalar()) return std::unexpected(yaml_invalid_type(entry.key, "field identifier"));
    const std::size_t index = table.find(entry.key.text);
    // Keys not found in the table are skipped, so unknown fields are ignored rather than rejected.
    if (index == kNoField) continue;
    const std::uint64_t bit = std::uint64_t{1} << index;
    if (seen & bit) {
      auto error = json::ReadError::duplicate_field(table.fields[index].name);
      error.place(entry.key.position);
      return std::unexpected(std::move(error));
    }
    seen |= bit;
    if (auto status = readers[index](entry.value, record); !status) return status;
  }
  // Runs after every entry. The error is placed at the mapping itself because there is no key to
  // point at.
  if (auto missing = table.first_missing(seen)) {
    auto error = json::ReadError::missing_field(*missing);
    error.place(node.position);
    return std::unexpected(std::move(error));
  }
  return {};
}

}  // namespace agent_proto::encoding
