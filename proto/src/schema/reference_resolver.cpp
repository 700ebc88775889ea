/*
 * Resolves references inside one schema document and builds the JSON Pointer locations used to
 * name places in it. resolve_reference picks the target resource. A fragment-only reference uses
 * the resource it is written in. Any other reference is resolved with resolve_uri and looked up by
 * URI in the document's resources. The fragment then goes either through walk_pointer, from the
 * resource's location, or through the resource's anchor table. Locations are kept escaped, so
 * tokens are unescaped when walking and escaped again by pointer_child. find_reference_cycle
 * searches the graph of in-place applicator edges between nodes, iteratively, for a cycle.
 */
#include "reference_resolver.hpp"

#include <charconv>
#include <optional>
#include <unordered_map>
#include <variant>
#include <vector>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

namespace agent_proto::schema::detail {
namespace {

// The value 0 to 15 of a hex digit in either case, or -1 for any other character.
int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX sequences decoded; a "%" not followed by two hex digits stays as written.
std::string percent_decoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must exist before the end. For example, "a%20b" decodes to "a b", while a
    // trailing "%2" is copied unchanged.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hex_digit_value(text[i + 1]);
      const int low = hex_digit_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// One RFC 6901 token unescaped ("~1" → "/", "~0" → "~"); none for a malformed "~".
std::optional<std::string> unescaped_token(std::string_view token) {
  std::string out;
  out.reserve(token.size());
  for (std::size_t i = 0; i < token.size(); ++i) {
    if (token[i] != '~') {
      out += token[i];
      continue;
    }
    if (i + 1 >= token.size()) return std::nullopt;
    // Each "~" consumes exactly one following character, so "~01" gives "~1" and not "/". A "~" at
    // the end, or one followed by anything but "0" or "1", makes the token invalid.
    if (token[i + 1] == '0') {
      out += '~';
    } else if (token[i + 1] == '1') {
      out += '/';
    } else {
      return std::nullopt;
    }
    ++i;
  }
  return out;
}

// An array index token: "0" or digits without a leading zero.
std::optional<std::size_t> index_token(std::string_view token) {
  // Leading zeros such as "01" are refused. from_chars also refuses a sign such as "-" and sets an
  // error on overflow, so such tokens fail too.
  if (token.empty() || (token.size() > 1 && token[0] == '0')) return std::nullopt;
  std::size_t index = 0;
  const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), index);
  if (ec != std::errc() || end != token.data() + token.size()) return std::nullopt;
  return index;
}

// Walks the decoded JSON Pointer `pointer` from the value at `location`; gives the escaped
// location reached, or none when the pointer leads nowhere.
std::optional<std::string> walk_pointer(const Json& root, std::string location, std::string_view pointer) {
  // The walk starts at the resource's own value, so the pointer is relative to the resource and
  // not to the document root.
  const Json* current = value_at(root, location);
  if (current == nullptr) return std::nullopt;
  if (pointer.empty()) return location;
  if (pointer.front() != '/') return std::nullopt;
  std::size_t start = 1;
  while (true) {
    const auto end = pointer.find('/', start);
    const auto raw = pointer.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    auto token = unescaped_token(raw);
    if (!token) return std::nullopt;
    if (current->is_object()) {
      const auto& object = current->get_ref<const Json::object_t&>();
      const auto found = object.find(*token);
      if (found == object.end()) return std::nullopt;
      current = &found->second;
      // The token is escaped again when it is appended. For example, resource location "/$defs/a"
      // with pointer "/x~1y" reaches the member named "x/y" and gives "/$defs/a/x~1y".
      location = pointer_child(location, *token);
    } else if (current->is_array()) {
      const auto index = index_token(*token);
      if (!index || *index >= current->size()) return std::nullopt;
      current = &(*current)[*index];
      // A scalar has no children, so any token left over after reaching one fails the walk.
      location = pointer_child(location, *index);
    } else {
      return std::nullopt;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return location;
}

std::string outside_error(std::string_view reference, std::string_view written_at) {
  return "reference '" + std::string(reference) + "' at " + quoted_location(written_at) +
         " names a document outside this schema";
}

std::string unresolved_error(std::string_view reference, std::string_view written_at) {
  return "reference '" + std::string(reference) + "' at " + quoted_location(written_at) +
         " does not resolve inside the schema";
}

}  // namespace

// The base must parse as an absolute URI, while the reference may be relative. Both parse errors
// and a failed resolve give the same message.
std::expected<std::string, std::string> resolve_uri(std::string_view base, std::string_view reference) {
  const auto base_uri = boost::urls::parse_uri(base);
  const auto reference_uri = boost::urls::parse_uri_reference(reference);
  if (!base_uri || !reference_uri) return std::unexpected("invalid reference '" + std::string(reference) + "'");
  boost::urls::url resolved;
  if (const auto result = boost::urls::resolve(*base_uri, *reference_uri, resolved); !result) {
    return std::unexpected("invalid reference '" + std::string(reference) + "'");
  }
  std::string text(resolved.buffer());
  // Removing an empty trailing fragment makes "…#" and "…" look up the same resource.
  if (text.ends_with('#')) text.pop_back();
  return text;
}

std::expected<ReferenceTarget, std::string> resolve_reference(const Document& document, const Resource& base,
                                                              std::string_view reference,
                                                              std::string_view written_at) {
  // A fragment-only reference stays in the current resource; it needs no URI parsing, so a
  // pointer holding characters that URIs do not allow still resolves.
  const Resource* resource = &base;
  std::string fragment;
  if (reference.starts_with('#')) {
    fragment = percent_decoded(reference.substr(1));
  } else {
    auto absolute = resolve_uri(base.uri, reference);
    // The message from resolve_uri is replaced with one that also names where the reference is
    // written.
    if (!absolute) return std::unexpected("invalid reference '" + std::string(reference) + "' at " +
                                          quoted_location(written_at));
    std::string_view uri = *absolute;
    // The resource key is the URI without its fragment. The fragment is percent-decoded before it
    // is used as a pointer or an anchor name.
    if (const auto hash = uri.find('#'); hash != std::string_view::npos) {
      fragment = percent_decoded(uri.substr(hash + 1));
      uri = uri.substr(0, hash);
    }
    const auto found = document.resources_by_uri.find(std::string(uri));
    if (found == document.resources_by_uri.end()) return std::unexpected(outside_error(reference, written_at));
    resource = found->second;
  }

  ReferenceTarget target;
  target.resource = resource;
  // An empty fragment, or one starting with "/", is a JSON Pointer, and an empty one means the
  // resource itself. Any other fragment is a plain-name anchor.
  if (fragment.empty() || fragment.front() == '/') {
    auto location = walk_pointer(document.schema, resource->location, fragment);
    if (!location) return std::unexpected(unresolved_error(reference, written_at));
    target.location = std::move(*location);
    return target;
  }
  const auto anchor = resource->anchors.find(fragment);
  if (anchor == resource->anchors.end()) return std::unexpected(unresolved_error(reference, written_at));
  target.location = anchor->second;
  // The anchor name and its dynamic flag are set only on this path. Pointer targets leave anchor
  // empty and dynamic_anchor false.
  target.dynamic_anchor = resource->dynamic_anchors.contains(fragment);
  target.anchor = std::move(fragment);
  return target;
}

void append_pointer_token(std::string& out, std::string_view name) {
  // For example, "a/b~c" is appended as "a~1b~0c". The order of the two checks does not matter,
  // because each character is escaped on its own.
  for (const char c : name) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
}

std::string pointer_child(std::string_view location, std::string_view name) {
  std::string out(location);
  out += '/';
  append_pointer_token(out, name);
  return out;
}

std::string pointer_child(std::string_view location, std::size_t index) {
  std::string out(location);
  out += '/';
  out += std::to_string(index);
  return out;
}

std::string_view pointer_parent(std::string_view location) {
  const auto slash = location.rfind('/');
  // For example, "/a/b" gives "/a" and "/a" gives "". Text without a "/" also gives "".
  return slash == std::string_view::npos ? std::string_view() : location.substr(0, slash);
}

const Json* value_at(const Json& root, std::string_view location) {
  const Json* current = &root;
  if (location.empty()) return current;
  // The location must be "" or start with "/". Its first character is skipped without being
  // checked.
  std::size_t start = 1;
  while (true) {
    const auto end = location.find('/', start);
    const auto raw = location.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    auto token = unescaped_token(raw);
    if (!token) return nullptr;
    if (current->is_object()) {
      const auto& object = current->get_ref<const Json::object_t&>();
      const auto found = object.find(*token);
      if (found == object.end()) return nullptr;
      current = &found->second;
    } else if (current->is_array()) {
      const auto index = index_token(*token);
      if (!index || *index >= current->size()) return nullptr;
      current = &(*current)[*index];
    } else {
      return nullptr;
    }
    if (end == std::string_view::npos) return current;
    start = end + 1;
  }
}

std::optional<std::string> find_reference_cycle(const Document& document) {
  // Gives each node a dense index, so the DFS state can live in a vector. Every non-null successor
  // must be a node of document.nodes, or index.at throws.
  std::unordered_map<const Node*, std::size_t> index;
  std::vector<const Node*> nodes;
  for (const auto& node : document.nodes) {
    index.emplace(&node, nodes.size());
    nodes.push_back(&node);
  }
  // Only applicators that stay on the same instance value are edges. Keywords that descend into
  // members or items are not edges, so recursion through the value is never reported as a cycle.
  const auto successors = [&document](const Node& node) {
    std::vector<const Node*> next;
    for (const auto& keyword : node.keywords) {
      if (const auto* ref = std::get_if<RefKeyword>(&keyword)) {
        next.push_back(ref->target);
      } else if (const auto* dynamic = std::get_if<DynamicRefKeyword>(&keyword)) {
        next.push_back(dynamic->target);
        // A dynamic reference may land on any resource's node for its anchor, so all of those
        // nodes count as successors.
        if (!dynamic->dynamic) continue;
        for (const auto& resource : document.resources) {
          if (const auto found = resource.dynamic_anchor_nodes.find(dynamic->anchor);
              found != resource.dynamic_anchor_nodes.end()) {
            next.push_back(found->second);
          }
        }
      } else if (const auto* recursive = std::get_if<RecursiveRefKeyword>(&keyword)) {
        next.push_back(recursive->target);
        if (!recursive->dynamic) continue;
        for (const auto& resource : document.resources) {
          // A dynamic $recursiveRef may land on the root of any resource with a recursive anchor.
          if (resource.recursive_anchor) next.push_back(resource.root);
        }
      } else if (const auto* combinator = std::get_if<CombinatorKeyword>(&keyword)) {
        next.insert(next.end(), combinator->schemas.begin(), combinator->schemas.end());
      } else if (const auto* negated = std::get_if<NotKeyword>(&keyword)) {
        next.push_back(negated->schema);
      } else if (const auto* conditional = std::get_if<IfKeyword>(&keyword)) {
        for (const Node* part : {conditional->condition, conditional->then_schema, conditional->else_schema}) {
          if (part != nullptr) next.push_back(part);
        }
      } else if (const auto* dependent = std::get_if<DependentSchemasKeyword>(&keyword)) {
        for (const auto& entry : dependent->dependencies) next.push_back(entry.schema);
      }
    }
    return next;
  };

  // Depth-first search without recursion: 0 unvisited, 1 on the current path, 2 finished.
  std::vector<std::uint8_t> state(nodes.size(), 0);
  struct Frame {
    std::size_t node;
    std::vector<const Node*> next;
    std::size_t position;
  };
  for (std::size_t start = 0; start < nodes.size(); ++start) {
    if (state[start] != 0) continue;
    std::vector<Frame> stack;
    stack.push_back(Frame{start, successors(*nodes[start]), 0});
    state[start] = 1;
    while (!stack.empty()) {
      // frame is not used after push_back, which may reallocate the stack and leave the reference
      // dangling.
      Frame& frame = stack.back();
      if (frame.position == frame.next.size()) {
        state[frame.node] = 2;
        stack.pop_back();
        continue;
      }
      const Node* next = frame.next[frame.position++];
      if (next == nullptr) continue;
      const std::size_t next_index = index.at(next);
      // A successor still on the current path closes a cycle. Its location is reported, so the
      // reported node is the first one the search reached twice.
      if (state[next_index] == 1) return next->location;
      if (state[next_index] == 0) {
        state[next_index] = 1;
        stack.push_back(Frame{next_index, successors(*next), 0});
      }
    }
  }
  return std::nullopt;
}

// For example, "/a/b" gives "'#/a/b'", and the empty root location gives "'#'".
std::string quoted_location(std::string_view location) { return "'#" + std::string(location) + "'"; }

}  // namespace agent_proto::schema::detail
