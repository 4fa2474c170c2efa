/*
 * Index arithmetic for an array-laid binary tree, using indices alone. Leaves sit at even indices,
 * a node's level is its count of trailing one bits, and n is the leaf count.
 */
#include "mls/tree_math.h"

#include "mls/bytes.h"

namespace mls::tree {

uint32_t log2(uint32_t x) {
    uint32_t k = 0;
    while (x >> (k + 1)) ++k;
    return k;
}

// Example: node 5 (101) is level 1, node 7 (111) is level 3, and every even node is level 0.
uint32_t level(Node x) {
    uint32_t k = 0;
    while ((x >> k) & 1) ++k;
    return k;
}

uint32_t node_width(uint32_t n) { return n == 0 ? 0 : 2 * (n - 1) + 1; }

// Example: n=4 gives width 7, log2 2, root 3.
Node root(uint32_t n) { return (Node(1) << log2(node_width(n))) - 1; }

Node left(Node x) {
    uint32_t k = level(x);
    if (k == 0) throw Error("tree: leaf node has no children");
    return x ^ (Node(1) << (k - 1));
}

Node right(Node x) {
    uint32_t k = level(x);
    if (k == 0) throw Error("tree: leaf node has no children");
    return x ^ (Node(3) << (k - 1));
}

// Sets bit k and clears bit k+1 if it was set. Example: x=5 has k=1 and b=1, so (5|2)^4 = 3.
Node parent(Node x, uint32_t n) {
    if (x == root(n)) throw Error("tree: root node has no parent");
    uint32_t k = level(x);
    Node b = (x >> (k + 1)) & 1;
    return (x | (Node(1) << k)) ^ (b << (k + 1));
}

Node sibling(Node x, uint32_t n) {
    Node p = parent(x, n);
    return x < p ? right(p) : left(p);
}

std::vector<Node> direct_path(Node x, uint32_t n) {
    std::vector<Node> d;
    Node r = root(n);
    while (x != r) {
        x = parent(x, n);
        d.push_back(x);
    }
    return d;
}

std::vector<Node> copath(Node x, uint32_t n) {
    std::vector<Node> c;
    Node r = root(n);
    while (x != r) {
        c.push_back(sibling(x, n));
        x = parent(x, n);
    }
    return c;
}

// If either node's subtree holds the other, that node is returned. Otherwise both indices are
// shifted down until they are equal. Example: x=0, y=2 meet after k=2, giving 0+2-1 = 1.
Node common_ancestor(Node x, Node y) {
    uint32_t lx = level(x) + 1, ly = level(y) + 1;
    if (lx <= ly && (x >> ly) == (y >> ly)) return y;
    if (ly <= lx && (x >> lx) == (y >> lx)) return x;
    Node xn = x, yn = y;
    uint32_t k = 0;
    while (xn != yn) {
        xn >>= 1;
        yn >>= 1;
        ++k;
    }
    return (xn << k) + (Node(1) << (k - 1)) - 1;
}

}  // namespace mls::tree
