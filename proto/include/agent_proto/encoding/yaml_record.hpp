#pragma once

// Records read from YAML: the same field list that gives a record its JSON reader gives it a
// reader of a YAML mapping (a parsed `yaml::Node`). Keys are matched as in JSON (exactly, any
// scalar style; unknown keys skipped with their values; a known key given twice refused), the
// first missing required field is reported, and every error carries the line and column of the
// node it concerns ("... at line {} column {}"). YAML has no array form for records.
//
// YAML reads values the way the system's YAML front matter is written:
// - a text from any scalar, taken as written (443 gives "443", true gives "true");
// - a list from a sequence, or from a plain scalar with nothing in it (`key:` gives an empty
//   list; `key: ~` and `key: null` are refused like any other scalar);
// - a map from text from a mapping, or from a plain scalar with nothing in it (an empty map);
//   keys and values as above, a key given twice refused;
// - a boolean from a plain scalar that the YAML core schema reads as one (true, True, TRUE,
//   false, False, FALSE); a quoted "true" is a string and refused;
// - an optional value is absent for a null scalar.
// A record opts in by declaring, next to its JSON codec:
//
//   template <> struct encoding::YamlCodec<Sandbox> : encoding::YamlRecordCodec<Sandbox> {};
//   extern template struct encoding::YamlRecordCodec<Sandbox>;
//
// and instantiating `template struct encoding::YamlRecordCodec<Sandbox>;` in its source file
// after including yaml_record_impl.hpp. Kinds other than those above get a YamlCodec when a
// record needs them.

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent_proto/json/read_error.hpp"
#include "agent_proto/yaml/document.hpp"

namespace agent_proto::encoding {

template <class T>
struct YamlCodec;

// Reads a T from a parsed YAML node.
template <class T>
[[nodiscard]] json::Result<T> from_yaml(const yaml::Node& node) {
  return YamlCodec<T>::read(node);
}

// "invalid type: {what the node is}, expected {expected}" at the node's place.
json::ReadError yaml_invalid_type(const yaml::Node& node, std::string_view expected);

// Any scalar, as written; a sequence or a mapping is refused (expected "a string").
template <>
struct YamlCodec<std::string> {
  static json::Result<std::string> read(const yaml::Node& node);
};

// A plain scalar of the core schema's boolean forms; anything else is refused (expected "a
// boolean").
template <>
struct YamlCodec<bool> {
  static json::Result<bool> read(const yaml::Node& node);
};

template <class T>
struct YamlCodec<std::vector<T>> {
  static json::Result<std::vector<T>> read(const yaml::Node& node) {
    if (node.is_empty()) return std::vector<T>();
    if (!node.is_sequence()) return std::unexpected(yaml_invalid_type(node, "a sequence"));
    std::vector<T> out;
    out.reserve(node.items.size());
    for (const auto& item : node.items) {
      auto value = YamlCodec<T>::read(item);
      if (!value) return std::unexpected(std::move(value).error());
      out.push_back(std::move(*value));
    }
    return out;
  }
};

template <class T>
struct YamlCodec<std::map<std::string, T>> {
  static json::Result<std::map<std::string, T>> read(const yaml::Node& node) {
    std::map<std::string, T> out;
    if (node.is_empty()) return out;
    if (!node.is_mapping()) return std::unexpected(yaml_invalid_type(node, "a map"));
    for (const auto& entry : node.entries) {
      auto key = YamlCodec<std::string>::read(entry.key);
      if (!key) return std::unexpected(std::move(key).error());
      if (out.contains(*key)) {
        auto error = json::ReadError::duplicate_entry(*key);
        error.place(entry.key.position);
        return std::unexpected(std::move(error));
      }
      auto value = YamlCodec<T>::read(entry.value);
      if (!value) return std::unexpected(std::move(value).error());
      out.emplace(std::move(*key), std::move(*value));
    }
    return out;
  }
};

template <class T>
struct YamlCodec<std::optional<T>> {
  static json::Result<std::optional<T>> read(const yaml::Node& node) {
    if (node.is_null()) return std::optional<T>();
    auto value = YamlCodec<T>::read(node);
    if (!value) return std::unexpected(std::move(value).error());
    return std::optional<T>(std::move(*value));
  }
};

// The YAML reader of a record declared with `Fields<R>`; defined in yaml_record_impl.hpp.
template <class R>
struct YamlRecordCodec {
  static json::Result<R> read(const yaml::Node& node);
};

}  // namespace agent_proto::encoding
