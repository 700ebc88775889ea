#pragma once

// The node-results map of a workflow run: everything the run has recorded so far, by key. Under a
// node's name N it holds the node's output; under N + "#status", "#attempts", "#error",
// "#partial" and "#collected" the companion entries of that node. Input assembly and conditions
// read it; the executor writes it.
//
// It is an immutable map shared by structure: a copy costs one reference count and never copies
// an entry, and setting an entry copies only the O(log n) tree nodes on the way to its key that
// a copy still shares (those held by this map alone are changed in place), so a snapshot taken
// before the change still sees the old map. Values are immutable JSON behind
// shared pointers, so a 10 KiB output stored once is never copied by a snapshot or a lookup.
// It does not lock: reading or copying one `NodeResults` object while another task changes that
// same object needs the caller's lock (the executor's read-write lock, held for the copy only).
// A copy, once taken, is independent: it may be read on any number of threads at once, also
// while the original is being changed.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "agent_proto/json/json.hpp"

namespace agent_dag::transform {

// An immutable JSON value that many holders share.
using SharedJson = std::shared_ptr<const agent_proto::Json>;

class NodeResults {
 public:
  // An empty map.
  NodeResults() = default;

  // The value stored under exactly `key` (keys compare byte for byte), or null when there is
  // none. The pointer stays valid as long as this map, or any copy holding the entry, lives.
  [[nodiscard]] const agent_proto::Json* find(std::string_view key) const;

  // The shared value stored under exactly `key`, or null when there is none; for holders that
  // keep the value beyond the map's life.
  [[nodiscard]] SharedJson share(std::string_view key) const;

  // True when an entry is stored under exactly `key`.
  [[nodiscard]] bool contains(std::string_view key) const { return find(key) != nullptr; }

  // The number of entries.
  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] bool empty() const noexcept { return size_ == 0; }

  // Stores `value` under `key`, replacing what was stored there. Copies of this map taken before
  // the call keep what they held. A null pointer is stored as a JSON null, never as a missing
  // entry. Costs at most O(log n) node copies (none for nodes no copy shares); cannot fail.
  void set(std::string key, SharedJson value);
  // Stores `value`, moved behind a new shared pointer, under `key`.
  void set(std::string key, agent_proto::Json value);

  // Calls `visit(key, value)` for every entry in ascending byte order of the keys; `key` is a
  // `const std::string&` and `value` a `const SharedJson&` that live as long as the map.
  template <class Visit>
  void for_each(Visit&& visit) const {
    visit_in_order(root_.get(), visit);
  }

 private:
  struct Node;
  using NodePtr = std::shared_ptr<const Node>;

  // The tree is an AVL tree: the heights of the two children of every node differ by at most
  // one, so its height stays below 1.45 log2(n + 2) and every walk on it is that short.
  struct Node {
    std::string key;
    SharedJson value;
    NodePtr left;
    NodePtr right;
    std::uint8_t height = 1;
  };

  template <class Visit>
  static void visit_in_order(const Node* node, Visit& visit) {
    while (node != nullptr) {
      visit_in_order(node->left.get(), visit);
      visit(std::as_const(node->key), std::as_const(node->value));
      node = node->right.get();
    }
  }

  const Node* locate(std::string_view key) const;
  // Inserts below `node`, which the caller hands over; sets `added` when the key was new.
  static NodePtr insert(NodePtr node, std::string&& key, SharedJson&& value, bool& added);
  static NodePtr rotate_owned(NodePtr& node);
  static NodePtr make(std::string key, SharedJson value, NodePtr left, NodePtr right);
  static NodePtr balance(std::string key, SharedJson value, NodePtr left, NodePtr right);
  static int height(const NodePtr& node) noexcept { return node ? node->height : 0; }

  NodePtr root_;
  std::size_t size_ = 0;
};

}  // namespace agent_dag::transform
