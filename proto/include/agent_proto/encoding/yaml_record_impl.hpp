#pragma once

// The definition of YamlRecordCodec. Included only by the source file that declares a record's
// fields and instantiates its YAML reader there. The mapping is walked by plain code in the
// codec's library (read_yaml_record); a record adds one reader per field.

#include <array>
#include <cstddef>
#include <span>
#include <utility>

#include "agent_proto/encoding/record_impl.hpp"
#include "agent_proto/encoding/yaml_record.hpp"

namespace agent_proto::encoding {
namespace record_detail {

// Reads one field's value from a YAML node into the field's member of `record`.
using YamlFieldReader = json::Result<void> (*)(const yaml::Node& node, void* record);

// Reads the fields of the record described by `table` from a YAML mapping into `record`, a
// default-constructed record, with `readers[i]` for field i. Errors as for YamlRecordCodec.
json::Result<void> read_yaml_record(const RecordTable& table, std::span<const YamlFieldReader> readers,
                                    const yaml::Node& node, void* record);

template <class R, std::size_t I>
json::Result<void> read_yaml_field(const yaml::Node& node, void* record) {
  auto value = YamlCodec<typename FieldType<R, I>::Value>::read(node);
  if (!value) return std::unexpected(std::move(value).error());
  *static_cast<typename FieldType<R, I>::Value*>(locate<R, I>(record)) = std::move(*value);
  return {};
}

template <class R, std::size_t... Is>
constexpr std::array<YamlFieldReader, sizeof...(Is)> yaml_field_readers(std::index_sequence<Is...>) {
  return {&read_yaml_field<R, Is>...};
}

template <class R>
inline constexpr auto kYamlFieldReaders = yaml_field_readers<R>(std::make_index_sequence<kFieldCount<R>>{});

}  // namespace record_detail

template <class R>
json::Result<R> YamlRecordCodec<R>::read(const yaml::Node& node) {
  R out{};
  auto status = record_detail::read_yaml_record(record_detail::kTable<R, false>, record_detail::kYamlFieldReaders<R>,
                                                node, &out);
  if (!status) return std::unexpected(std::move(status).error());
  return out;
}

}  // namespace agent_proto::encoding
