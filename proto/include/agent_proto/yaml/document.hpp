#pragma once

// A small YAML reader for the few places the system reads YAML: the front matter of a skill's
// "SKILL.md" and the sandbox needs declared in it. It reads one document into a tree of
// scalars, sequences and mappings, each node with the line and column where it starts, and it
// keeps what a record reader must see and a generic YAML loader loses: the style of a scalar (so
// `key:` with nothing after the colon differs from `key: ~` and `key: null`), and every entry of
// a mapping in document order, a repeated key included (so a reader can refuse it with its
// place). Aliases are replaced by a copy of the node they name. Tags are not interpreted, and
// nothing is resolved to numbers or booleans here: a reader decides what a scalar means.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent_proto/json/read_error.hpp"

namespace agent_proto::yaml {

// How deep sequences and mappings may nest; one more level fails with "recursion limit exceeded".
inline constexpr std::size_t kMaxNesting = 128;
// How many nodes one document may hold once its aliases are expanded.
inline constexpr std::size_t kMaxNodes = 100000;

enum class NodeKind : std::uint8_t { scalar, sequence, mapping };

// How a scalar was written: bare, in single or double quotes, or as a literal (|) or folded (>)
// block.
enum class ScalarStyle : std::uint8_t { plain, single_quoted, double_quoted, literal, folded };

struct Entry;

// One node of a document. A scalar holds its text (escapes and folding already applied) and
// its style; a sequence its items; a mapping its entries in document order, repeated keys kept.
struct Node {
  NodeKind kind = NodeKind::scalar;
  std::string text;
  ScalarStyle style = ScalarStyle::plain;
  // 1-based line and column of the node's first character.
  json::Position position;
  std::vector<Node> items;
  std::vector<Entry> entries;

  bool is_scalar() const { return kind == NodeKind::scalar; }
  bool is_sequence() const { return kind == NodeKind::sequence; }
  bool is_mapping() const { return kind == NodeKind::mapping; }
  // A plain scalar without text: what `key:` gives when nothing follows the colon.
  bool is_empty() const { return is_scalar() && style == ScalarStyle::plain && text.empty(); }
  // A plain scalar that YAML reads as null: empty, "~", "null", "Null" or "NULL".
  bool is_null() const;

  friend bool operator==(const Node&, const Node&);
};

struct Entry {
  Node key;
  Node value;

  friend bool operator==(const Entry&, const Entry&) = default;
};

// Reads the one document of `text` (a stream without a document gives an empty plain scalar at
// line 1, column 1). Errors, each with the line and column where the problem was found: the
// parser's own syntax errors, "recursion limit exceeded" past kMaxNesting levels, "unknown
// anchor `{}`" for an alias that names no complete node (an alias inside the node it names
// included), "more than one document", and "document too large" past kMaxNodes nodes. Pure;
// `text` is only read during the call.
[[nodiscard]] json::Result<Node> parse(std::string_view text);

// What a node is, in the words of reading errors: a plain scalar by the YAML core schema (null,
// "boolean `true`", "integer `443`", "floating point `1.5`"), any other scalar as a string, a
// sequence as "sequence" and a mapping as "map". A string description views `node.text`.
json::Unexpected describe(const Node& node);

}  // namespace agent_proto::yaml
