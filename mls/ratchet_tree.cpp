#include "mls/ratchet_tree.h"

#include <algorithm>
#include <string>

#include "mls/codec.h"
#include "mls/labels.h"
#include "mls/tree_math.h"

namespace mls {

namespace {

// Trees larger than this are refused: node indices stay far from the top of
// uint32 and no arithmetic on them can wrap.
constexpr uint32_t kMaxLeaves = uint32_t(1) << 30;

// The first and last node index of the subtree rooted at x.
struct Span {
    uint32_t first;
    uint32_t last;
    bool contains(uint32_t y) const { return first <= y && y <= last; }
};

Span subtree_span(uint32_t x) {
    uint32_t half = (uint32_t(1) << tree::level(x)) - 1;
    return {x - half, x + half};
}

Bytes leaf_hash(uint32_t leaf_index, const std::optional<Node>& node) {
    LeafNodeHashInput in{leaf_index, std::nullopt};
    if (node) in.leaf_node = node->get<LeafNode>();
    return hash(mls::encode(TreeHashInput{std::move(in)}));
}

Bytes parent_hash_input_hash(const std::optional<ParentNode>& parent, Bytes left_hash, Bytes right_hash) {
    return hash(mls::encode(TreeHashInput{ParentNodeHashInput{parent, std::move(left_hash), std::move(right_hash)}}));
}

// The parent_hash field a node carries, if it has one: a parent node's, or
// a leaf's whose source is commit.
const Bytes* parent_hash_field(const Node& n) {
    if (const auto* p = n.get_if<ParentNode>()) return &p->parent_hash;
    const auto& leaf = n.get<LeafNode>();
    if (const auto* ph = leaf.source.get_if<ParentHash>()) return &ph->parent_hash;
    return nullptr;
}

}  // namespace

void sign_leaf_node(LeafNode& leaf, const Secret& signature_priv, const Bytes& group_id, uint32_t leaf_index) {
    sign_leaf_node(leaf, SigningKey(signature_priv), group_id, leaf_index);
}

void sign_leaf_node(LeafNode& leaf, const SigningKey& signer, const Bytes& group_id, uint32_t leaf_index) {
    leaf.signature = sign_with_label(signer, "LeafNodeTBS", mls::encode(leaf_node_tbs(leaf, group_id, leaf_index)));
}

bool verify_leaf_node_signature(const LeafNode& leaf, const Bytes& group_id, uint32_t leaf_index) {
    return verify_with_label(leaf.signature_key, "LeafNodeTBS", mls::encode(leaf_node_tbs(leaf, group_id, leaf_index)),
                             leaf.signature);
}

// ---- Wire form ---------------------------------------------------------------

PublicTree PublicTree::from_ratchet_tree(RatchetTree nodes) {
    if (nodes.empty()) throw Error("ratchet tree: empty");
    if (!nodes.back()) throw Error("ratchet tree: last node is blank");
    if (nodes.size() > size_t(tree::node_width(kMaxLeaves))) throw Error("ratchet tree: too many nodes");

    uint32_t leaves = 1;
    while (tree::node_width(leaves) < nodes.size()) leaves *= 2;
    nodes.resize(tree::node_width(leaves));

    for (uint32_t i = 0; i < nodes.size(); ++i) {
        if (!nodes[i]) continue;
        bool is_leaf_position = tree::is_leaf(i);
        if (is_leaf_position != nodes[i]->is<LeafNode>())
            throw Error("ratchet tree: node " + std::to_string(i) + " is of the wrong type for its position");
    }

    // Unmerged leaves: sorted, non-blank leaves below the node, listed by
    // every non-blank node between the leaf and the node.
    for (uint32_t p = 1; p < nodes.size(); p += 2) {
        if (!nodes[p]) continue;
        const auto& unmerged = nodes[p]->get<ParentNode>().unmerged_leaves;
        Span span = subtree_span(p);
        for (size_t k = 0; k < unmerged.size(); ++k) {
            uint32_t u = unmerged[k];
            if (k > 0 && unmerged[k - 1] >= u)
                throw Error("ratchet tree: unmerged leaves of node " + std::to_string(p) + " are not sorted");
            if (u >= leaves || !span.contains(tree::leaf_to_node(u)))
                throw Error("ratchet tree: unmerged leaf " + std::to_string(u) + " is not below node " +
                            std::to_string(p));
            uint32_t x = tree::leaf_to_node(u);
            if (!nodes[x]) throw Error("ratchet tree: unmerged leaf " + std::to_string(u) + " is blank");
            for (x = tree::parent(x, leaves); x != p; x = tree::parent(x, leaves)) {
                if (!nodes[x]) continue;
                const auto& between = nodes[x]->get<ParentNode>().unmerged_leaves;
                if (!std::binary_search(between.begin(), between.end(), u))
                    throw Error("ratchet tree: unmerged leaf " + std::to_string(u) + " is missing at node " +
                                std::to_string(x));
            }
        }
    }
    return PublicTree(std::move(nodes));
}

PublicTree PublicTree::decode(ByteView encoded) { return from_ratchet_tree(decode_exact<RatchetTree>(encoded)); }

RatchetTree PublicTree::to_ratchet_tree() const {
    RatchetTree out = nodes_;
    while (!out.empty() && !out.back()) out.pop_back();
    return out;
}

Bytes PublicTree::encode() const { return mls::encode(to_ratchet_tree()); }

// ---- Access ------------------------------------------------------------------

void PublicTree::check_node_index(uint32_t node_index) const {
    if (node_index >= nodes_.size())
        throw Error("ratchet tree: node " + std::to_string(node_index) + " is outside the tree");
}

void PublicTree::check_leaf_index(uint32_t leaf_index) const {
    if (leaf_index >= leaf_count())
        throw Error("ratchet tree: leaf " + std::to_string(leaf_index) + " is outside the tree");
}

uint32_t PublicTree::root() const {
    if (nodes_.empty()) throw Error("ratchet tree: the tree is empty");
    return tree::root(leaf_count());
}

const std::optional<Node>& PublicTree::node(uint32_t node_index) const {
    check_node_index(node_index);
    return nodes_[node_index];
}

const LeafNode* PublicTree::leaf(uint32_t leaf_index) const {
    check_leaf_index(leaf_index);
    const auto& n = nodes_[tree::leaf_to_node(leaf_index)];
    return n ? &n->get<LeafNode>() : nullptr;
}

const ParentNode* PublicTree::parent(uint32_t node_index) const {
    check_node_index(node_index);
    if (tree::is_leaf(node_index)) throw Error("ratchet tree: node " + std::to_string(node_index) + " is a leaf");
    const auto& n = nodes_[node_index];
    return n ? &n->get<ParentNode>() : nullptr;
}

const HPKEPublicKey& PublicTree::encryption_key(uint32_t node_index) const {
    const auto& n = node(node_index);
    if (!n) throw Error("ratchet tree: node " + std::to_string(node_index) + " is blank");
    if (const auto* p = n->get_if<ParentNode>()) return p->encryption_key;
    return n->get<LeafNode>().encryption_key;
}

std::vector<uint32_t> PublicTree::member_leaves() const {
    std::vector<uint32_t> out;
    for (uint32_t i = 0; i < leaf_count(); ++i)
        if (nodes_[tree::leaf_to_node(i)]) out.push_back(i);
    return out;
}

std::optional<uint32_t> PublicTree::find_leaf_by_signature_key(ByteView signature_key) const {
    for (uint32_t i = 0; i < leaf_count(); ++i) {
        const auto& n = nodes_[tree::leaf_to_node(i)];
        if (n && std::ranges::equal(n->get<LeafNode>().signature_key, signature_key)) return i;
    }
    return std::nullopt;
}

std::optional<uint32_t> PublicTree::find_leaf_by_encryption_key(ByteView encryption_key) const {
    for (uint32_t i = 0; i < leaf_count(); ++i) {
        const auto& n = nodes_[tree::leaf_to_node(i)];
        if (n && std::ranges::equal(n->get<LeafNode>().encryption_key, encryption_key)) return i;
    }
    return std::nullopt;
}

// ---- Resolution and paths ----------------------------------------------------

void PublicTree::resolution_into(uint32_t x, std::vector<uint32_t>& out) const {
    if (const auto& n = nodes_[x]) {
        out.push_back(x);
        if (const auto* p = n->get_if<ParentNode>())
            for (uint32_t u : p->unmerged_leaves) out.push_back(tree::leaf_to_node(u));
        return;
    }
    if (tree::is_leaf(x)) return;
    resolution_into(tree::left(x), out);
    resolution_into(tree::right(x), out);
}

std::vector<uint32_t> PublicTree::resolution(uint32_t node_index) const {
    check_node_index(node_index);
    std::vector<uint32_t> out;
    resolution_into(node_index, out);
    return out;
}

bool PublicTree::subtree_has_content(uint32_t node_index) const {
    Span s = subtree_span(node_index);
    for (uint32_t i = s.first; i <= s.last; ++i)
        if (nodes_[i]) return true;
    return false;
}

std::vector<uint32_t> PublicTree::direct_path(uint32_t leaf_index) const {
    check_leaf_index(leaf_index);
    return tree::direct_path(tree::leaf_to_node(leaf_index), leaf_count());
}

std::vector<uint32_t> PublicTree::copath(uint32_t leaf_index) const {
    check_leaf_index(leaf_index);
    return tree::copath(tree::leaf_to_node(leaf_index), leaf_count());
}

std::vector<PublicTree::PathStep> PublicTree::filtered_path_steps(uint32_t leaf_index) const {
    check_leaf_index(leaf_index);
    uint32_t x = tree::leaf_to_node(leaf_index);
    std::vector<PathStep> out;
    for (uint32_t r = root(); x != r;) {
        uint32_t p = tree::parent(x, leaf_count());
        uint32_t s = tree::sibling(x, leaf_count());
        // The resolution of s is empty exactly when its subtree is all blank.
        if (subtree_has_content(s)) out.push_back({p, s});
        x = p;
    }
    return out;
}

std::vector<uint32_t> PublicTree::filtered_direct_path(uint32_t leaf_index) const {
    std::vector<uint32_t> out;
    for (const auto& step : filtered_path_steps(leaf_index)) out.push_back(step.node);
    return out;
}

// ---- Tree hashes -------------------------------------------------------------

void PublicTree::hashes_into(uint32_t x, std::vector<Bytes>& out) const {
    if (tree::is_leaf(x)) {
        out[x] = leaf_hash(tree::node_to_leaf(x), nodes_[x]);
        return;
    }
    uint32_t l = tree::left(x), r = tree::right(x);
    hashes_into(l, out);
    hashes_into(r, out);
    std::optional<ParentNode> p;
    if (nodes_[x]) p = nodes_[x]->get<ParentNode>();
    out[x] = parent_hash_input_hash(p, out[l], out[r]);
}

std::vector<Bytes> PublicTree::tree_hashes() const {
    if (nodes_.empty()) throw Error("ratchet tree: the tree is empty");
    std::vector<Bytes> out(nodes_.size());
    hashes_into(root(), out);
    return out;
}

Bytes PublicTree::tree_hash() const { return tree_hashes()[root()]; }

// The tree hash of x with the given leaves (sorted) blanked and dropped from
// every unmerged_leaves list; `hashes` are the tree's own hashes, reused for
// the subtrees that hold none of the leaves.
Bytes PublicTree::hash_without(uint32_t x, std::span<const uint32_t> removed, const std::vector<Bytes>& hashes) const {
    Span s = subtree_span(x);
    auto first = std::ranges::lower_bound(removed, tree::node_to_leaf(s.first));
    bool touched = first != removed.end() && tree::leaf_to_node(*first) <= s.last;
    if (!touched) return hashes[x];
    if (tree::is_leaf(x)) return leaf_hash(tree::node_to_leaf(x), std::nullopt);
    std::optional<ParentNode> p;
    if (nodes_[x]) {
        p = nodes_[x]->get<ParentNode>();
        std::erase_if(p->unmerged_leaves, [&](uint32_t u) { return std::ranges::binary_search(removed, u); });
    }
    return parent_hash_input_hash(p, hash_without(tree::left(x), removed, hashes),
                                  hash_without(tree::right(x), removed, hashes));
}

// ---- Parent hashes -----------------------------------------------------------

Bytes PublicTree::parent_hash_of(const ParentNode& p, const Bytes& sibling_hash) {
    return hash(mls::encode(ParentHashInput{p.encryption_key, p.parent_hash, sibling_hash}));
}

bool PublicTree::parent_hashes_valid() const {
    if (nodes_.empty()) return true;
    std::vector<Bytes> hashes = tree_hashes();
    for (uint32_t x = 1; x < nodes_.size(); x += 2) {
        if (!nodes_[x]) continue;
        const auto& p = nodes_[x]->get<ParentNode>();
        int chains = 0;
        for (uint32_t c : {tree::left(x), tree::right(x)}) {
            uint32_t s = c == tree::left(x) ? tree::right(x) : tree::left(x);
            Bytes ph = parent_hash_of(p, hash_without(s, p.unmerged_leaves, hashes));

            // P's unmerged leaves under C must be the resolution of C less
            // the node D that links to P. Resolutions hold no repeats, so
            // that is: one node more, all of them in it, and D not one of them.
            Span cs = subtree_span(c);
            std::vector<uint32_t> unmerged_in_c;
            for (uint32_t u : p.unmerged_leaves)
                if (cs.contains(tree::leaf_to_node(u))) unmerged_in_c.push_back(tree::leaf_to_node(u));
            std::vector<uint32_t> res = resolution(c);
            if (res.size() != unmerged_in_c.size() + 1) continue;
            std::vector<uint32_t> sorted_res = res;
            std::ranges::sort(sorted_res);
            std::ranges::sort(unmerged_in_c);
            if (!std::ranges::includes(sorted_res, unmerged_in_c)) continue;

            for (uint32_t d : res) {
                const Bytes* field = parent_hash_field(*nodes_[d]);
                if (field && *field == ph && !std::ranges::binary_search(unmerged_in_c, d)) ++chains;
            }
        }
        if (chains != 1) return false;
    }
    return true;
}

bool PublicTree::verify_leaf_signature(uint32_t leaf_index, const Bytes& group_id) const {
    const LeafNode* l = leaf(leaf_index);
    return l && verify_leaf_node_signature(*l, group_id, leaf_index);
}

// ---- Evolution ---------------------------------------------------------------

void PublicTree::blank_direct_path(uint32_t leaf_index) {
    for (uint32_t x : tree::direct_path(tree::leaf_to_node(leaf_index), leaf_count())) nodes_[x].reset();
}

void PublicTree::truncate() {
    while (leaf_count() > 1 && !subtree_has_content(tree::right(root()))) nodes_.resize(tree::node_width(leaf_count() / 2));
}

PublicTree::Added PublicTree::add_leaf(LeafNode leaf) const {
    PublicTree t = *this;
    uint32_t index = 0;
    while (index < t.leaf_count() && t.nodes_[tree::leaf_to_node(index)]) ++index;
    if (index == t.leaf_count()) {
        if (t.leaf_count() >= kMaxLeaves) throw Error("ratchet tree: the tree is full");
        t.nodes_.resize(tree::node_width(t.leaf_count() == 0 ? 1 : 2 * t.leaf_count()));
    }
    for (uint32_t x : t.direct_path(index)) {
        if (!t.nodes_[x]) continue;
        auto& unmerged = t.nodes_[x]->get<ParentNode>().unmerged_leaves;
        unmerged.insert(std::ranges::upper_bound(unmerged, index), index);
    }
    t.nodes_[tree::leaf_to_node(index)] = Node(std::move(leaf));
    return {std::move(t), index};
}

PublicTree PublicTree::update_leaf(uint32_t leaf_index, LeafNode leaf) const {
    if (!this->leaf(leaf_index)) throw Error("ratchet tree: leaf " + std::to_string(leaf_index) + " is blank");
    PublicTree t = *this;
    t.nodes_[tree::leaf_to_node(leaf_index)] = Node(std::move(leaf));
    t.blank_direct_path(leaf_index);
    return t;
}

PublicTree PublicTree::remove_leaf(uint32_t leaf_index) const {
    if (!leaf(leaf_index)) throw Error("ratchet tree: leaf " + std::to_string(leaf_index) + " is blank");
    PublicTree t = *this;
    t.nodes_[tree::leaf_to_node(leaf_index)].reset();
    t.blank_direct_path(leaf_index);
    t.truncate();
    return t;
}

PublicTree::Merged PublicTree::merge_path(uint32_t sender, const std::vector<HPKEPublicKey>& keys) const {
    std::vector<PathStep> steps = filtered_path_steps(sender);
    if (keys.size() != steps.size())
        throw Error("ratchet tree: the path has " + std::to_string(keys.size()) + " nodes, the filtered direct path " +
                    std::to_string(steps.size()));
    // The copath children's subtrees are disjoint from the direct path:
    // their hashes are the same before and after the merge.
    std::vector<Bytes> hashes(nodes_.size());
    for (const auto& step : steps) hashes_into(step.copath_child, hashes);

    PublicTree t = *this;
    t.blank_direct_path(sender);

    // Parent hashes run from the root down: each node carries the parent
    // hash of the next node up, computed over that node's new key and the
    // tree hash of its copath child.
    Bytes above;
    for (size_t i = steps.size(); i-- > 0;) {
        ParentNode p{keys[i], above, {}};
        above = parent_hash_of(p, hashes[steps[i].copath_child]);
        t.nodes_[steps[i].node] = Node(std::move(p));
    }
    return {std::move(t), std::move(above)};
}

PublicTree PublicTree::with_leaf(uint32_t leaf_index, LeafNode leaf) const& {
    return PublicTree(*this).with_leaf(leaf_index, std::move(leaf));
}

PublicTree PublicTree::with_leaf(uint32_t leaf_index, LeafNode leaf) && {
    check_leaf_index(leaf_index);
    nodes_[tree::leaf_to_node(leaf_index)] = Node(std::move(leaf));
    return std::move(*this);
}

}  // namespace mls
