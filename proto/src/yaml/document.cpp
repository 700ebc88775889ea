/*
 * Parses YAML text into a Node tree through libyaml's event parser, and classifies plain scalars.
 * parse wraps the text in an EventStream, which owns the parser and its current event, and hands
 * it to a Builder that consumes events without recursion. The Builder keeps unfinished sequences
 * and mappings on a stack, stores each anchored node with its Extent so aliases become bounded
 * copies, and counts every node against kMaxNodes. Only one document is accepted, and an empty
 * stream yields a default Node at 1:1. describe tries null, bool, integer and float, in that
 * order, on plain scalars only, so every quoted or block scalar reads as a string.
 */
#include "agent_proto/yaml/document.hpp"

#include <yaml.h>

#include "agent_proto/json/text_reader.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace agent_proto::yaml {
namespace {

using json::Position;
using json::ReadError;

Position position_of(const yaml_mark_t& mark) { return Position{mark.line + 1, mark.column + 1}; }

// Any style without its own case, including the parser's "any" style, maps to plain.
ScalarStyle style_of(yaml_scalar_style_t style) {
  switch (style) {
    case YAML_SINGLE_QUOTED_SCALAR_STYLE:
      return ScalarStyle::single_quoted;
    case YAML_DOUBLE_QUOTED_SCALAR_STYLE:
      return ScalarStyle::double_quoted;
    case YAML_LITERAL_SCALAR_STYLE:
      return ScalarStyle::literal;
    case YAML_FOLDED_SCALAR_STYLE:
      return ScalarStyle::folded;
    default:
      return ScalarStyle::plain;
  }
}

// An absent anchor arrives as a null pointer and becomes an empty view, which finish treats as no
// anchor.
std::string_view view(const yaml_char_t* text) {
  return text == nullptr ? std::string_view() : std::string_view(reinterpret_cast<const char*>(text));
}

// The number of nodes in `node`'s tree and how many levels of sequences and mappings it nests.
// The tree is never deeper than kMaxNesting, which bounds the recursion.
struct Extent {
  // Counts the node itself, so a lone scalar is {1, 0}.
  std::size_t nodes = 1;
  // Zero for a scalar; any sequence or mapping is at least one level.
  std::size_t height = 0;
};

// Example: the sequence [a, [b]] gives {1,0} for a and {2,1} for [b], so the outer node is {4, 2}.
Extent extent_of(const Node& node) {
  Extent out;
  auto add = [&out](const Node& child) {
    const Extent e = extent_of(child);
    out.nodes += e.nodes;
    out.height = std::max(out.height, e.height + 1);
  };
  for (const auto& item : node.items) add(item);
  for (const auto& entry : node.entries) {
    add(entry.key);
    add(entry.value);
  }
  // Without this line, an empty [] or {} would report height 0 like a scalar, although it still
  // opens a level.
  if (!node.is_scalar()) out.height = std::max<std::size_t>(out.height, 1);
  return out;
}

// The parser and its current event, released on every path.
class EventStream {
 public:
  // libyaml reads from the view's bytes as events are pulled, so the text must outlive the stream.
  explicit EventStream(std::string_view text) {
    yaml_parser_initialize(&parser_);
    // The parser refuses a null input pointer, which an empty view may hold.
    static constexpr unsigned char kNothing[1] = {0};
    const unsigned char* input = text.empty() ? kNothing : reinterpret_cast<const unsigned char*>(text.data());
    yaml_parser_set_input_string(&parser_, input, text.size());
  }
  // parser_ and event_ own libyaml allocations, so a copy would free them twice.
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;
  // The event is released before the parser that produced it is deleted.
  ~EventStream() {
    release();
    yaml_parser_delete(&parser_);
  }

  // Frees the previous event first, so the returned pointer is valid only until the next call. On
  // failure has_event_ stays false, so nothing is freed twice.
  json::Result<const yaml_event_t*> next() {
    release();
    if (yaml_parser_parse(&parser_, &event_) == 0) return std::unexpected(parser_error());
    has_event_ = true;
    return &event_;
  }

 private:
  // Only an event that yaml_parser_parse filled may be passed to yaml_event_delete.
  void release() {
    if (has_event_) yaml_event_delete(&event_);
    has_event_ = false;
  }

  // The parser's problem text is followed by its context text when there is one, so problem "P"
  // with context "C" gives "P C", placed at the problem mark.
  ReadError parser_error() const {
    std::string message = parser_.problem != nullptr ? parser_.problem : "invalid YAML";
    if (parser_.context != nullptr) message.append(" ").append(parser_.context);
    return ReadError::at(std::move(message), position_of(parser_.problem_mark));
  }

  yaml_parser_t parser_{};
  yaml_event_t event_{};
  // Tracks whether event_ currently holds data that needs deleting.
  bool has_event_ = false;
};

// Builds the tree from the event stream without recursion: open sequences and mappings wait on
// a stack; a finished node goes to the innermost open one (as a mapping's key or value).
class Builder {
 public:
  // Loops until STREAM_END. Stream-start and any other events fall to the default case and are
  // ignored, and parser errors return at once.
  json::Result<Node> run(EventStream& events) {
    bool in_document = false;
    bool had_document = false;
    while (true) {
      auto event = events.next();
      if (!event) return std::unexpected(std::move(event).error());
      const yaml_event_t& e = **event;
      switch (e.type) {
        case YAML_DOCUMENT_START_EVENT:
          // A second DOCUMENT_START is rejected at its own mark, so multi-document streams fail
          // rather than keep only one document.
          if (had_document) return std::unexpected(ReadError::at("more than one document", position_of(e.start_mark)));
          in_document = true;
          had_document = true;
          break;
        case YAML_DOCUMENT_END_EVENT:
          in_document = false;
          break;
        case YAML_STREAM_END_EVENT:
          // No node was finished, as with empty or comment-only input, so a default Node placed at
          // 1:1 stands in as the root.
          if (!root_) {
            Node empty;
            empty.position = Position{1, 1};
            return empty;
          }
          return std::move(*root_);
        case YAML_SCALAR_EVENT:
        case YAML_ALIAS_EVENT:
        case YAML_SEQUENCE_START_EVENT:
        case YAML_MAPPING_START_EVENT:
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT:
          // Node events are handled only between DOCUMENT_START and DOCUMENT_END.
          if (!in_document) break;
          if (auto done = on_node_event(e); !done) return std::unexpected(std::move(done).error());
          break;
        default:
          break;
      }
    }
  }

 private:
  // A sequence or mapping still being filled. Its anchor is applied only when it closes, so the
  // anchor covers the finished container, and pending_key holds a mapping key until its value
  // arrives.
  struct Open {
    Node node;
    std::string anchor;
    std::optional<Node> pending_key;
  };

  json::Result<void> on_node_event(const yaml_event_t& e) {
    switch (e.type) {
      case YAML_SCALAR_EVENT: {
        Node node;
        // Assigned by length, so a scalar that contains NUL bytes is kept whole.
        node.text.assign(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
        node.style = style_of(e.data.scalar.style);
        node.position = position_of(e.start_mark);
        if (auto counted = count(1, node.position); !counted) return counted;
        return finish(std::move(node), view(e.data.scalar.anchor));
      }
      // An alias inserts a full copy of the anchored node into the tree, not a reference to it.
      case YAML_ALIAS_EVENT: {
        const std::string_view anchor = view(e.data.alias.anchor);
        auto found = anchors_.find(std::string(anchor));
        if (found == anchors_.end()) {
          return std::unexpected(
              ReadError::at("unknown anchor `" + std::string(anchor) + "`", position_of(e.start_mark)));
        }
        // The copy must fit under the nesting bound where it lands, which also keeps chains of
        // aliases from building a tree deeper than the bound.
        const Extent& extent = found->second.second;
        // Example: with 3 containers open and an anchored node of height 2, the copy reaches depth
        // 5 and is rejected when kMaxNesting is below 5.
        if (open_.size() + extent.height > kMaxNesting) {
          return std::unexpected(
              ReadError::at(std::string(json::syntax::kRecursionLimitExceeded), position_of(e.start_mark)));
        }
        // Every node of the copy is counted, so many aliases of one large anchor still use up the
        // node limit.
        if (auto counted = count(extent.nodes, position_of(e.start_mark)); !counted) return counted;
        // Finished with an empty anchor, so the alias does not register the name again.
        return finish(found->second.first, {});
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        // Checked before pushing, so open_ never holds more than kMaxNesting containers.
        if (open_.size() >= kMaxNesting) {
          return std::unexpected(
              ReadError::at(std::string(json::syntax::kRecursionLimitExceeded), position_of(e.start_mark)));
        }
        Open open;
        open.node.kind = e.type == YAML_SEQUENCE_START_EVENT ? NodeKind::sequence : NodeKind::mapping;
        open.node.position = position_of(e.start_mark);
        // The anchor is read from the union member that matches the event type.
        open.anchor = std::string(e.type == YAML_SEQUENCE_START_EVENT ? view(e.data.sequence_start.anchor)
                                                                       : view(e.data.mapping_start.anchor));
        if (auto counted = count(1, open.node.position); !counted) return counted;
        open_.push_back(std::move(open));
        return {};
      }
      // Only SEQUENCE_END and MAPPING_END reach this case. It closes the innermost open container,
      // which the parser's balanced start and end events guarantee exists.
      default: {
        Open done = std::move(open_.back());
        open_.pop_back();
        return finish(std::move(done.node), done.anchor);
      }
    }
  }

  // Written as nodes > kMaxNodes - nodes_ so the sum can never wrap, since nodes_ only grows after
  // passing this check. Example: with 2 slots left, an alias of 3 nodes is refused.
  json::Result<void> count(std::size_t nodes, Position at) {
    if (nodes > kMaxNodes - nodes_) return std::unexpected(ReadError::at("document too large", at));
    nodes_ += nodes;
    return {};
  }

  // Places a finished, counted node in its parent, or as the root.
  json::Result<void> finish(Node node, std::string_view anchor) {
    // The anchor stores a copy of the node with its extent, computed once here, before the node is
    // moved. Reusing a name replaces the earlier entry, so later aliases see the newest one.
    if (!anchor.empty()) anchors_.insert_or_assign(std::string(anchor), std::make_pair(node, extent_of(node)));
    if (open_.empty()) {
      // A finished top-level node becomes the root.
      root_ = std::move(node);
      return {};
    }
    Open& parent = open_.back();
    if (parent.node.kind == NodeKind::sequence) {
      parent.node.items.push_back(std::move(node));
    } else if (!parent.pending_key) {
      parent.pending_key = std::move(node);
    } else {
      parent.node.entries.push_back(Entry{std::move(*parent.pending_key), std::move(node)});
      parent.pending_key.reset();
    }
    return {};
  }

  std::vector<Open> open_;
  // Anchor name mapped to the stored copy and its Extent, used for alias lookups.
  std::map<std::string, std::pair<Node, Extent>> anchors_;
  std::optional<Node> root_;
  // Running total of counted nodes, aliases included; it never exceeds kMaxNodes.
  std::size_t nodes_ = 0;
};

// Only these three spellings of each value count, so yes, on and tRuE fall through and end up as
// strings.
bool is_plain_bool(std::string_view t, bool& value) {
  if (t == "true" || t == "True" || t == "TRUE") {
    value = true;
    return true;
  }
  if (t == "false" || t == "False" || t == "FALSE") {
    value = false;
    return true;
  }
  return false;
}

// Empty text is rejected, so a bare "-" or "+" is not an integer.
bool all_digits(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A decimal integer with an optional sign that fits 64 bits.
std::optional<json::Unexpected> plain_integer(std::string_view t) {
  const bool negative = !t.empty() && t.front() == '-';
  const std::string_view digits = !t.empty() && (t.front() == '-' || t.front() == '+') ? t.substr(1) : t;
  if (!all_digits(digits)) return std::nullopt;
  const std::string text(digits);
  // strtoull sets errno only on failure, so it must be cleared first for the ERANGE check to mean
  // anything.
  errno = 0;
  char* end = nullptr;
  const unsigned long long magnitude = std::strtoull(text.c_str(), &end, 10);
  // Digits beyond the unsigned range are not an integer here; plain_float then reads them, so
  // "18446744073709551616" becomes a float.
  if (errno == ERANGE) return std::nullopt;
  // Non-negative values, including those with a leading "+", are reported as unsigned.
  if (!negative) return json::Unexpected::of_unsigned(magnitude);
  // "-0" becomes unsigned 0 rather than a signed zero.
  if (magnitude == 0) return json::Unexpected::of_unsigned(0);
  // Magnitudes up to 2^63 pass, so -9223372036854775808 is an integer, while -9223372036854775809
  // falls through to plain_float.
  if (magnitude > static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max()) + 1ULL) return std::nullopt;
  // The unsigned subtraction wraps, and the conversion to int64 is modular since C++20, so a
  // magnitude of 2^63 yields the int64 minimum.
  return json::Unexpected::of_signed(static_cast<std::int64_t>(0 - magnitude));
}

// [-+]? ( \. [0-9]+ | [0-9]+ ( \. [0-9]* )? ) ( [eE] [-+]? [0-9]+ )?, or .inf / .nan forms.
std::optional<json::Unexpected> plain_float(std::string_view t) {
  std::string_view rest = t;
  bool negative = false;
  if (!rest.empty() && (rest.front() == '-' || rest.front() == '+')) {
    negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  // A sign is allowed on infinity, so "-.inf" gives negative infinity.
  if (rest == ".inf" || rest == ".Inf" || rest == ".INF") {
    return json::Unexpected::of_float(negative ? -std::numeric_limits<double>::infinity()
                                               : std::numeric_limits<double>::infinity());
  }
  if (t == ".nan" || t == ".NaN" || t == ".NAN") {
    return json::Unexpected::of_float(std::numeric_limits<double>::quiet_NaN());
  }
  std::size_t i = 0;
  // Advances i past a run of digits and returns how many it consumed.
  auto digits = [&rest, &i] {
    const std::size_t from = i;
    while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') ++i;
    return i - from;
  };
  const std::size_t int_digits = digits();
  std::size_t frac_digits = 0;
  if (i < rest.size() && rest[i] == '.') {
    ++i;
    frac_digits = digits();
  }
  // A digit is needed on at least one side of the dot: "1." and ".5" pass, while "." and "" do
  // not.
  if (int_digits == 0 && frac_digits == 0) return std::nullopt;
  if (i < rest.size() && (rest[i] == 'e' || rest[i] == 'E')) {
    ++i;
    if (i < rest.size() && (rest[i] == '-' || rest[i] == '+')) ++i;
    // An exponent marker needs digits after it, so "1e" and "1e+" are rejected.
    if (digits() == 0) return std::nullopt;
  }
  // Trailing characters reject the whole text, so "1.5x" stays a string.
  if (i != rest.size()) return std::nullopt;
  const std::string text(t);
  // strtod reads the whole text, sign included; a value such as "1e999" overflows to infinity.
  return json::Unexpected::of_float(std::strtod(text.c_str(), nullptr));
}

}  // namespace

// Only plain scalars can be null, so a quoted "" or "null" stays a string.
bool Node::is_null() const {
  if (!is_scalar() || style != ScalarStyle::plain) return false;
  return text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL";
}

// Positions are compared as well, so equal content at different places is unequal.
bool operator==(const Node& a, const Node& b) {
  return a.kind == b.kind && a.text == b.text && a.style == b.style && a.position == b.position && a.items == b.items &&
         a.entries == b.entries;
}

json::Result<Node> parse(std::string_view text) {
  EventStream events(text);
  Builder builder;
  return builder.run(events);
}

// The order matters: "~" is null before anything else, "1" is an integer rather than a float,
// "1.0" a float, and quoted or block scalars are always strings.
json::Unexpected describe(const Node& node) {
  if (node.is_sequence()) return json::Unexpected::sequence();
  if (node.is_mapping()) return json::Unexpected::map();
  if (node.style == ScalarStyle::plain) {
    if (node.is_null()) return json::Unexpected::null();
    bool flag = false;
    if (is_plain_bool(node.text, flag)) return json::Unexpected::of_bool(flag);
    if (auto integer = plain_integer(node.text)) return *integer;
    if (auto floating = plain_float(node.text)) return *floating;
  }
  return json::Unexpected::of_string(node.text);
}

}  // namespace agent_proto::yaml
