#pragma once

// The definition of YamlRecordCodec. Included only by the source file that declares a record's
// fields and instantiates its YAML reader there.

#include <cstddef>
#include <cstdint>
#include <tuple>
#include <utility>

#include "agent_proto/encoding/record_impl.hpp"
#include "agent_proto/encoding/yaml_record.hpp"

namespace agent_proto::encoding {
namespace record_detail {

template <class R, class FieldT>
json::Result<void> read_yaml_into(const FieldT& field, const yaml::Node& node, R& out) {
  auto value = YamlCodec<typename FieldT::Value>::read(node);
  if (!value) return std::unexpected(std::move(value).error());
  out.*field.member = std::move(*value);
  return {};
}

}  // namespace record_detail

template <class R>
json::Result<R> YamlRecordCodec<R>::read(const yaml::Node& node) {
  const auto& spec = Fields<R>::value;
  if (!node.is_mapping()) return std::unexpected(yaml_invalid_type(node, spec.expecting()));
  R out{};
  std::uint64_t seen = 0;
  for (const auto& entry : node.entries) {
    if (!entry.key.is_scalar()) return std::unexpected(yaml_invalid_type(entry.key, "field identifier"));
    const std::size_t index = record_detail::find_field(spec, entry.key.text);
    if (index == record_detail::kNoField) continue;
    const std::uint64_t bit = std::uint64_t{1} << index;
    if (seen & bit) {
      auto error = json::ReadError::duplicate_field(record_detail::field_name(spec, index));
      error.place(entry.key.position);
      return std::unexpected(std::move(error));
    }
    seen |= bit;
    json::Result<void> status;
    std::size_t i = 0;
    auto read_field = [&](const auto& field) {
      if (i++ != index) return false;
      status = record_detail::read_yaml_into(field, entry.value, out);
      return true;
    };
    std::apply([&](const auto&... fields) { static_cast<void>((read_field(fields) || ...)); }, spec.fields);
    if (!status) return std::unexpected(std::move(status).error());
  }
  if (auto missing = record_detail::first_missing(spec, seen)) {
    auto error = json::ReadError::missing_field(*missing);
    error.place(node.position);
    return std::unexpected(std::move(error));
  }
  return out;
}

}  // namespace agent_proto::encoding
