#include "agent_dag/transform/node_results.hpp"

#include <algorithm>
#include <cstdlib>

namespace agent_dag::transform {

using agent_proto::Json;

const NodeResults::Node* NodeResults::locate(std::string_view key) const {
  const Node* node = root_.get();
  while (node != nullptr) {
    // std::string compares its characters as unsigned bytes, the order the keys are held in.
    const int order = key.compare(node->key);
    if (order == 0) return node;
    node = order < 0 ? node->left.get() : node->right.get();
  }
  return nullptr;
}

const Json* NodeResults::find(std::string_view key) const {
  const Node* node = locate(key);
  return node == nullptr ? nullptr : node->value.get();
}

SharedJson NodeResults::share(std::string_view key) const {
  const Node* node = locate(key);
  return node == nullptr ? nullptr : node->value;
}

void NodeResults::set(std::string key, SharedJson value) {
  if (!value) value = std::make_shared<const Json>();
  bool added = false;
  root_ = insert(std::move(root_), std::move(key), std::move(value), added);
  if (added) ++size_;
}

void NodeResults::set(std::string key, Json value) {
  set(std::move(key), std::make_shared<const Json>(std::move(value)));
}

// Path copying: every node on the way to the key that another map shares is rebuilt, every other
// subtree is shared with the tree before the change. A node that this map alone holds (no copy of
// the map, no other tree refers to it) is changed in place instead: nobody can observe it, and
// nobody can start sharing it meanwhile, since that takes a reference only its holder has. So a
// map that is not copied between changes allocates only the new entry's node.
NodeResults::NodePtr NodeResults::insert(NodePtr node, std::string&& key, SharedJson&& value, bool& added) {
  if (!node) {
    added = true;
    return make(std::move(key), std::move(value), nullptr, nullptr);
  }
  const int order = key.compare(node->key);
  if (node.use_count() == 1) {
    // Nodes are created non-const (see `make`), so changing one that is held alone is sound.
    Node& own = const_cast<Node&>(*node);
    if (order == 0) {
      own.value = std::move(value);
      return node;
    }
    NodePtr& child = order < 0 ? own.left : own.right;
    child = insert(std::move(child), std::move(key), std::move(value), added);
    if (std::abs(height(own.left) - height(own.right)) <= 1) {
      own.height = static_cast<std::uint8_t>(1 + std::max(height(own.left), height(own.right)));
      return node;
    }
    if (NodePtr rotated = rotate_owned(node)) return rotated;
    return balance(own.key, own.value, own.left, own.right);
  }
  if (order < 0) {
    return balance(node->key, node->value, insert(node->left, std::move(key), std::move(value), added), node->right);
  }
  if (order > 0) {
    return balance(node->key, node->value, node->left, insert(node->right, std::move(key), std::move(value), added));
  }
  return make(std::move(key), std::move(value), node->left, node->right);
}

// The rotation of `balance` done by relinking, when the node and the children it moves are held
// alone; null when one of them is shared (the caller then rebuilds them).
NodeResults::NodePtr NodeResults::rotate_owned(NodePtr& node) {
  Node& top = const_cast<Node&>(*node);
  const auto refresh = [](Node& changed) {
    changed.height = static_cast<std::uint8_t>(1 + std::max(height(changed.left), height(changed.right)));
  };
  const bool left_heavy = height(top.left) > height(top.right);
  NodePtr& heavy = left_heavy ? top.left : top.right;
  if (heavy.use_count() != 1) return nullptr;
  Node& side = const_cast<Node&>(*heavy);
  NodePtr& outer = left_heavy ? side.left : side.right;
  NodePtr& inner = left_heavy ? side.right : side.left;
  if (height(outer) >= height(inner)) {
    // Single rotation: the heavy child rises, the node takes its inner subtree.
    NodePtr risen = std::move(heavy);
    heavy = std::move(inner);
    refresh(top);
    inner = std::move(node);
    refresh(side);
    return risen;
  }
  // Double rotation: the heavy child's inner child rises above both.
  if (inner.use_count() != 1) return nullptr;
  NodePtr pivot = std::move(inner);
  Node& middle = const_cast<Node&>(*pivot);
  NodePtr& pivot_outer = left_heavy ? middle.left : middle.right;
  NodePtr& pivot_inner = left_heavy ? middle.right : middle.left;
  inner = std::move(pivot_outer);
  refresh(side);
  NodePtr side_ptr = std::move(heavy);
  heavy = std::move(pivot_inner);
  refresh(top);
  pivot_outer = std::move(side_ptr);
  pivot_inner = std::move(node);
  refresh(middle);
  return pivot;
}

NodeResults::NodePtr NodeResults::make(std::string key, SharedJson value, NodePtr left, NodePtr right) {
  const auto node_height = static_cast<std::uint8_t>(1 + std::max(height(left), height(right)));
  // Created non-const, so that `insert` may change a node no other map holds.
  return std::make_shared<Node>(Node{std::move(key), std::move(value), std::move(left), std::move(right), node_height});
}

// Restores the AVL bound after one insertion below this node: the children differ in height by
// at most two, and one single or double rotation makes it at most one again.
NodeResults::NodePtr NodeResults::balance(std::string key, SharedJson value, NodePtr left, NodePtr right) {
  if (height(left) > height(right) + 1) {
    if (height(left->left) >= height(left->right)) {
      return make(left->key, left->value, left->left,
                  make(std::move(key), std::move(value), left->right, std::move(right)));
    }
    const Node& pivot = *left->right;
    return make(pivot.key, pivot.value, make(left->key, left->value, left->left, pivot.left),
                make(std::move(key), std::move(value), pivot.right, std::move(right)));
  }
  if (height(right) > height(left) + 1) {
    if (height(right->right) >= height(right->left)) {
      return make(right->key, right->value, make(std::move(key), std::move(value), std::move(left), right->left),
                  right->right);
    }
    const Node& pivot = *right->left;
    return make(pivot.key, pivot.value, make(std::move(key), std::move(value), std::move(left), pivot.left),
                make(right->key, right->value, pivot.right, right->right));
  }
  return make(std::move(key), std::move(value), std::move(left), std::move(right));
}

}  // namespace agent_dag::transform
