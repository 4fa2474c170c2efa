// Array-based tree math of a complete binary tree: leaves at even node
// indices, the tree's leaf count a power of two.
#pragma once

#include <cstdint>
#include <vector>

namespace mls::tree {

using Node = uint32_t;  // node index
using Leaf = uint32_t;  // leaf index

inline constexpr Node leaf_to_node(Leaf l) { return 2 * l; }
inline constexpr Leaf node_to_leaf(Node x) { return x / 2; }
inline constexpr bool is_leaf(Node x) { return (x & 1) == 0; }

uint32_t log2(uint32_t x);     // floor(log2(x)); 0 for 0
uint32_t level(Node x);        // 0 for leaves
uint32_t node_width(uint32_t n_leaves);
Node root(uint32_t n_leaves);
Node left(Node x);              // throws mls::Error on a leaf
Node right(Node x);             // throws mls::Error on a leaf
Node parent(Node x, uint32_t n_leaves);   // throws mls::Error on the root
Node sibling(Node x, uint32_t n_leaves);  // throws mls::Error on the root
std::vector<Node> direct_path(Node x, uint32_t n_leaves);  // leaf to root, x excluded
std::vector<Node> copath(Node x, uint32_t n_leaves);
Node common_ancestor(Node x, Node y);

}  // namespace mls::tree
