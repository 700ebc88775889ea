/*
 * Implements the TOML tree source. TomlIn wraps one node and hands the record codec its scalar
 * values, a Map over a table's members in file order, or a Seq over an array's elements. Each Map
 * and Seq holds a TomlPathStep whose parent points at the enclosing step, so the chain of keys to
 * any value lives in the readers themselves, and path_keys rebuilds it by walking parents. The
 * shared TomlReadTrace gathers the keys the reader skipped and, through place, the first failing
 * node and its path. Handles hold raw pointers into the document and into each other's steps, so a
 * child TomlIn is usable only while the Map or Seq that made it is alive.
 */
#include "config/toml_source.hpp"

#include <algorithm>

#include "agent_proto/encoding/unit_enum.hpp"

namespace agent_runtime::config {
namespace {

using agent_proto::json::ReadError;
using agent_proto::json::Result;
using agent_proto::json::Unexpected;

// The same character set as TOML bare keys; an empty key is never bare, so dotted_path quotes it.
bool is_bare_key(std::string_view key) {
  if (key.empty()) return false;
  return std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

bool comes_before(const toml::source_position& a, const toml::source_position& b) {
  if (a.line != b.line) return a.line < b.line;
  return a.column < b.column;
}

// The TOML name of a value's type, as the enumeration table form reports it.
std::string_view toml_type_name(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string: return "string";
    case toml::node_type::integer: return "integer";
    case toml::node_type::floating_point: return "float";
    case toml::node_type::boolean: return "boolean";
    case toml::node_type::table: return "table";
    case toml::node_type::array: return "array";
    case toml::node_type::date:
    case toml::node_type::time:
    case toml::node_type::date_time:
    case toml::node_type::none: break;
  }
  return "datetime";
}

}  // namespace

// Walks from the innermost step out to the root, then reverses; for example, steps a → b → c, with
// c innermost, give ["a", "b", "c"].
std::vector<std::string> path_keys(const TomlPathStep* step) {
  std::vector<std::string> keys;
  for (; step != nullptr; step = step->parent) keys.emplace_back(step->key);
  std::reverse(keys.begin(), keys.end());
  return keys;
}

// For example, the keys {"models", "gpt-4.1", "api"} give models."gpt-4.1".api, because the "."
// makes "gpt-4.1" not a bare key.
std::string dotted_path(const std::vector<std::string>& keys) {
  std::string out;
  for (const auto& key : keys) {
    if (!out.empty()) out.push_back('.');
    out += is_bare_key(key) ? key : agent_proto::json::quote_debug(key);
  }
  return out;
}

// The step starts with an empty key; next_key fills it in before value() or skip() use it.
TomlIn::Map::Map(const toml::table& table, TomlReadTrace& trace, const TomlPathStep* path)
    : trace_(&trace), step_{path, {}} {
  members_.reserve(table.size());
  for (const auto& [key, node] : table) members_.emplace_back(&key, &node);
  // toml++ keeps a table's keys sorted by name; the configuration reads them as the file has them.
  std::stable_sort(members_.begin(), members_.end(), [](const auto& a, const auto& b) {
    return comes_before(a.first->source().begin, b.first->source().begin);
  });
}

// An empty optional marks the end. The step's key is set before the key is returned, so value()
// and skip() both refer to the key just returned.
Result<std::optional<std::string_view>> TomlIn::Map::next_key() {
  if (next_ == members_.size()) return std::optional<std::string_view>();
  step_.key = members_[next_].first->str();
  ++next_;
  return std::optional<std::string_view>(step_.key);
}

// Takes the member at next_ - 1, the one whose key next_key last returned, so next_key must have
// returned a key first.
Result<TomlIn> TomlIn::Map::value() { return TomlIn(*members_[next_ - 1].second, *trace_, &step_); }

// Records the whole dotted path of the current key, for example "session.extra", and never fails.
Result<void> TomlIn::Map::skip() {
  trace_->skipped_keys.push_back(dotted_path(path_keys(&step_)));
  return {};
}

TomlIn::Seq::Seq(const toml::array& array, TomlReadTrace& trace, const TomlPathStep* path)
    : array_(&array), trace_(&trace), step_{path, {}} {}

// The index text lives in the Seq so that the step's string_view stays valid; each call overwrites
// it, so a handle to an earlier element now shows the latest index in its path. Callers check
// has_next first.
TomlIn TomlIn::Seq::element() {
  index_ = std::to_string(next_);
  step_.key = index_;
  return TomlIn((*array_)[next_++], *trace_, &step_);
}

// Integers are split by sign, as in number(): 7 becomes of_unsigned(7) and -3 becomes
// of_signed(-3).
Unexpected TomlIn::found() const {
  switch (node_->type()) {
    case toml::node_type::string: return Unexpected::of_string(node_->as_string()->get());
    case toml::node_type::integer: {
      const std::int64_t v = node_->as_integer()->get();
      return v < 0 ? Unexpected::of_signed(v) : Unexpected::of_unsigned(static_cast<std::uint64_t>(v));
    }
    case toml::node_type::floating_point: return Unexpected::of_float(node_->as_floating_point()->get());
    case toml::node_type::boolean: return Unexpected::of_bool(node_->as_boolean()->get());
    case toml::node_type::table: return Unexpected::map();
    case toml::node_type::array: return Unexpected::sequence();
    case toml::node_type::date: return Unexpected::other("date");
    case toml::node_type::time: return Unexpected::other("time");
    case toml::node_type::date_time:
    case toml::node_type::none: break;
  }
  // date_time and none are both reported as "date-time".
  return Unexpected::other("date-time");
}

std::optional<bool> TomlIn::boolean() const {
  if (const auto* value = node_->as_boolean()) return value->get();
  return std::nullopt;
}

std::optional<std::string_view> TomlIn::string() const {
  if (const auto* value = node_->as_string()) return std::string_view(value->get());
  return std::nullopt;
}

// Floats are checked first. An integer sets signed_integer only when it is negative; otherwise
// only unsigned_integer is set, and the Number keeps its default kind.
std::optional<agent_proto::json::Number> TomlIn::number() const {
  agent_proto::json::Number number;
  if (const auto* value = node_->as_floating_point()) {
    number.kind = agent_proto::json::Number::Kind::floating;
    number.floating = value->get();
    return number;
  }
  const auto* integer = node_->as_integer();
  if (integer == nullptr) return std::nullopt;
  const std::int64_t v = integer->get();
  if (v < 0) {
    number.kind = agent_proto::json::Number::Kind::signed_integer;
    number.signed_integer = v;
  } else {
    number.unsigned_integer = static_cast<std::uint64_t>(v);
  }
  return number;
}

// The Map and the Seq take this value's path as their parent, so their keys extend it.
std::optional<TomlIn::Map> TomlIn::map() const {
  if (const auto* table = node_->as_table()) return Map(*table, *trace_, path_);
  return std::nullopt;
}

std::optional<TomlIn::Seq> TomlIn::seq() const {
  if (const auto* array = node_->as_array()) return Seq(*array, *trace_, path_);
  return std::nullopt;
}

// For example: "fast" is matched directly; {fast = {}} and {fast = []} give fast's index; {fast =
// 1} fails with "expected table, found integer"; {} fails with 0 elements. An unknown name returns
// match_variant's error before the value is checked.
Result<std::size_t> TomlIn::unit_variant(std::span<const std::string_view> texts) const {
  if (const auto* name = node_->as_string()) return agent_proto::encoding::match_variant(name->get(), texts);
  const auto* table = node_->as_table();
  if (table == nullptr) return std::unexpected(ReadError::custom("wanted string or table"));
  if (table->empty()) return std::unexpected(ReadError::custom("wanted exactly 1 element, found 0 elements"));
  if (table->size() > 1) return std::unexpected(ReadError::custom("wanted exactly 1 element, more than 1 element"));
  // A table iterator hands out a pair that lives inside the iterator itself; the key and the node
  // it refers to belong to the table, so they are bound directly and outlive the iterator.
  const toml::key& key = table->begin()->first;
  const toml::node& value = table->begin()->second;
  auto index = agent_proto::encoding::match_variant(key.str(), texts);
  if (!index) return index;
  // The step lives on this function's stack; inner is used only before returning, by place, which
  // copies the keys out into strings.
  const TomlPathStep step{path_, key.str()};
  const TomlIn inner(value, *trace_, &step);
  std::optional<ReadError> refused;
  if (const auto* nested = value.as_table()) {
    if (!nested->empty()) refused = ReadError::custom("expected empty table");
  } else if (const auto* array = value.as_array()) {
    if (!array->empty()) refused = ReadError::custom("expected empty array");
  } else {
    refused = ReadError::custom("expected table, found " + std::string(toml_type_name(value)));
  }
  // A refusal is placed at the value under the variant key, so the recorded path ends with the
  // variant's name.
  if (!refused) return index;
  inner.place(*refused);
  return std::unexpected(std::move(*refused));
}

// Only the first call records anything; later calls leave failed_at and failed_path as they were.
// The error itself is not changed.
void TomlIn::place(ReadError&) const {
  if (trace_->failed_at != nullptr) return;
  trace_->failed_at = node_;
  // path_keys copies the keys into strings, so the recorded path stays valid after the steps are
  // gone.
  trace_->failed_path = path_keys(path_);
}

}  // namespace agent_runtime::config
