#pragma once

// The configuration file's TOML document as a tree source of the record codec: the section and
// entry records are read from it through the same field declarations as their JSON forms. The
// TOML rules live here: a table's keys are visited in document order (so the failure reported is
// the first one in the file), surplus elements of a record written as an array are ignored, an
// enumeration is a name or a table holding one name, date-times are a kind of their own, and a
// failure is remembered with the node it was found at and the keys that lead to it.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <toml++/toml.h>

#include "agent_proto/encoding/tree.hpp"
#include "agent_proto/json/read_error.hpp"

namespace agent_runtime::config {

// What one reading of a document leaves behind: the first place a failure was found, and every
// key that no record defines (skipped without error; listed for the debug log).
struct TomlReadTrace {
  const toml::node* failed_at = nullptr;
  std::vector<std::string> failed_path;
  std::vector<std::string> skipped_keys;
};

// One step of the chain of keys from the document root to a value: a table key or an array index.
struct TomlPathStep {
  const TomlPathStep* parent = nullptr;
  std::string_view key;
};

// The keys from the root to `step`, and the same as a dotted path in which keys that are not bare
// TOML keys are quoted ("models.\"gpt-4.1\".api").
std::vector<std::string> path_keys(const TomlPathStep* step);
std::string dotted_path(const std::vector<std::string>& keys);

// A value of the document, with the trace it reports to and the keys leading to it. Copied
// freely; the document and the trace outlive every handle.
class TomlIn {
 public:
  // The members of a table in document order.
  class Map {
   public:
    Map(const toml::table& table, TomlReadTrace& trace, const TomlPathStep* path);

    agent_proto::json::Result<std::optional<std::string_view>> next_key();
    agent_proto::json::Result<TomlIn> value();
    // Records the key as skipped.
    agent_proto::json::Result<void> skip();

   private:
    std::vector<std::pair<const toml::key*, const toml::node*>> members_;
    TomlReadTrace* trace_;
    std::size_t next_ = 0;
    TomlPathStep step_;
  };

  // The elements of an array; elements beyond what the reader takes are ignored.
  class Seq {
   public:
    Seq(const toml::array& array, TomlReadTrace& trace, const TomlPathStep* path);

    agent_proto::json::Result<bool> has_next() const { return next_ < array_->size(); }
    TomlIn element();
    agent_proto::json::Result<void> finish() const { return {}; }

   private:
    const toml::array* array_;
    TomlReadTrace* trace_;
    std::size_t next_ = 0;
    std::string index_;
    TomlPathStep step_;
  };

  TomlIn(const toml::node& node, TomlReadTrace& trace, const TomlPathStep* path)
      : node_(&node), trace_(&trace), path_(path) {}

  agent_proto::json::Unexpected found() const;
  std::optional<bool> boolean() const;
  std::optional<std::string_view> string() const;
  std::optional<agent_proto::json::Number> number() const;
  bool is_null() const { return false; }
  std::optional<Map> map() const;
  std::optional<Seq> seq() const;
  // A name among `texts`, or a table whose one key is such a name and whose value is an empty
  // table or array. Failures: "wanted exactly 1 element, found 0 elements", "wanted exactly 1
  // element, more than 1 element", the unknown-variant error, "expected empty table", "expected
  // empty array", "expected table, found {type}", and "wanted string or table" for other kinds.
  agent_proto::json::Result<std::size_t> unit_variant(std::span<const std::string_view> texts) const;
  void place(agent_proto::json::ReadError& error) const;

 private:
  const toml::node* node_;
  TomlReadTrace* trace_;
  const TomlPathStep* path_;
};

static_assert(agent_proto::encoding::TreeSource<TomlIn>);

}  // namespace agent_runtime::config
