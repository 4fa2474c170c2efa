/*
 * Keeps a group's public ratchet tree as a table of shared node pointers in array order, where a
 * null pointer is a blank node. The table sits in an Impl that copies of a tree share: every
 * change goes through own(), own_node() or set_node(), which unshare the table first, drop the
 * cached encoding and clear the known-hash flags from the changed node up to the root. Tree hashes
 * are filled in lazily by hash_locked() under the Impl lock. Wire input passes through
 * from_nodes(), which checks node kinds and unmerged-leaf lists. Each changing operation has a
 * const& form that copies the tree and calls the && form, which does the work in place.
 */
#include "mls/ratchet_tree.h"

#include <algorithm>
#include <mutex>
#include <string>

#include "mls/codec.h"
#include "mls/labels.h"
#include "mls/tree_math.h"

namespace mls {

namespace {

// Trees larger than this are refused: a tree of the largest size stays far
// below what node indices can count, so no arithmetic on them can wrap.
constexpr uint32_t kMaxLeaves = kMaxTreeLeaves;
// The node width of a full tree of kMaxLeaves leaves, 2L-1; for example, 4 leaves give 7 nodes.
constexpr size_t kMaxNodes = size_t(2) * kMaxLeaves - 1;

// The first and last node index of the subtree rooted at x.
struct Span {
    uint32_t first;
    uint32_t last;
    bool contains(uint32_t y) const { return first <= y && y <= last; }
};

Span subtree_span(uint32_t x) {
    // A node at level k has 2^k-1 nodes on each side of it. For example, x=3 (level 2) gives
    // half=3 and the span [0,6], while a leaf gives [x,x].
    uint32_t half = (uint32_t(1) << tree::level(x)) - 1;
    return {x - half, x + half};
}

// TreeHashInput of a leaf: its index and the optional leaf node, written
// straight from the node rather than through a copy of it.
Bytes leaf_hash(uint32_t leaf_index, const LeafNode* leaf) {
    // A blank leaf is hashed as just the type, the index and a zero presence byte.
    Writer w;
    mls::encode(w, NodeType::leaf);
    w.u32(leaf_index);
    w.u8(leaf ? 1 : 0);
    if (leaf) mls::encode(w, *leaf);
    return hash(w.bytes());
}

// The left child's hash is written before the right one's, so swapping the arguments changes the
// result.
Bytes parent_hash_input_hash(const ParentNode* parent, ByteView left_hash, ByteView right_hash) {
    Writer w;
    mls::encode(w, NodeType::parent);
    w.u8(parent ? 1 : 0);
    if (parent) mls::encode(w, *parent);
    w.opaque(left_hash.data(), left_hash.size());
    w.opaque(right_hash.data(), right_hash.size());
    return hash(w.bytes());
}

// The parent_hash field a node carries, if it has one: a parent node's, or
// a leaf's whose source is commit.
const Bytes* parent_hash_field(const Node& n) {
    // n must be non-blank, because a node that is not a parent node is read as a leaf node without
    // any check.
    if (const auto* p = n.get_if<ParentNode>()) return &p->parent_hash;
    const auto& leaf = n.get<LeafNode>();
    if (const auto* ph = leaf.source.get_if<ParentHash>()) return &ph->parent_hash;
    return nullptr;
}

}  // namespace

void sign_leaf_node(LeafNode& leaf, const Secret& signature_priv, const Bytes& group_id, uint32_t leaf_index) {
    // Wraps the raw private key in a SigningKey and forwards to the overload below.
    sign_leaf_node(leaf, SigningKey(signature_priv), group_id, leaf_index);
}

void sign_leaf_node(LeafNode& leaf, const SigningKey& signer, const Bytes& group_id, uint32_t leaf_index) {
    // Overwrites leaf.signature. The content signed is the encoded LeafNodeTBS built from the
    // leaf, group_id and leaf_index.
    leaf.signature = sign_with_label(signer, "LeafNodeTBS", mls::encode(leaf_node_tbs(leaf, group_id, leaf_index)));
}

bool verify_leaf_node_signature(const LeafNode& leaf, const Bytes& group_id, uint32_t leaf_index) {
    // Checks the signature against the leaf's own signature_key, so it shows only that the leaf is
    // self-consistent.
    return verify_with_label(leaf.signature_key, "LeafNodeTBS", mls::encode(leaf_node_tbs(leaf, group_id, leaf_index)),
                             leaf.signature);
}

// ---- Storage -----------------------------------------------------------------

// The node table and what is kept of it. Shared between copies of a tree;
// only a tree that holds it alone changes it. The kept hashes and encoding
// are filled in by const readers, under the lock, so that copies of one
// tree may be read from several threads.
struct PublicTree::Impl {
    // Nodes are held by shared_ptr so that trees can share single nodes too. own_node() copies a
    // node that is shared before it is written to.
    std::vector<std::shared_ptr<Node>> nodes;
    // Every leaf below this index is occupied: where the search for a
    // blank leaf starts.
    uint32_t first_free = 0;

    mutable std::mutex lock;
    mutable std::vector<Hash> hashes;
    // A non-zero entry means the matching entry of hashes is current. A known node always has
    // known nodes below it.
    mutable std::vector<uint8_t> hash_known;
    mutable std::optional<Bytes> encoded;

    Impl() = default;
    // Copies the node pointers and first_free. The hashes are copied under the other tree's lock,
    // because its readers may be filling them in. The cached encoding is not copied, and the new
    // object gets a mutex of its own.
    Impl(const Impl& other) : nodes(other.nodes), first_free(other.first_free) {
        std::lock_guard<std::mutex> g(other.lock);
        hashes = other.hashes;
        hash_known = other.hash_known;
    }
    // Not assignable, because std::mutex cannot be copied.
    Impl& operator=(const Impl&) = delete;

    // The nodes up to the last non-blank one: the width without trailing
    // blanks.
    size_t used_width() const {
        // For example, a table [A,_,B,_,_,_,_] gives 3.
        size_t end = nodes.size();
        while (end > 0 && !nodes[end - 1]) --end;
        return end;
    }

    void resize(size_t width) {
        // The three vectors keep the same length, and new slots start blank with no known hash.
        nodes.resize(width);
        hashes.resize(width);
        hash_known.resize(width, 0);
        // Keeps first_free within the leaf count after a shrink. For example, width 3 gives 2
        // leaves, so a first_free of 4 becomes 2.
        if (size_t leaves = (width + 1) / 2; first_free > leaves) first_free = uint32_t(leaves);
    }
};

// A default tree has no Impl and counts as width 0.
uint32_t PublicTree::node_width() const { return impl_ ? uint32_t(impl_->nodes.size()) : 0; }

PublicTree::Impl& PublicTree::own() {
    // Creates storage on the first change. When another tree also holds it, the storage is copied,
    // so that tree's view does not change.
    if (!impl_)
        impl_ = std::make_shared<Impl>();
    else if (impl_.use_count() > 1)
        impl_ = std::make_shared<Impl>(*impl_);
    // The cached encoding is always dropped, since the caller is about to change the table.
    impl_->encoded.reset();
    return *impl_;
}

Node& PublicTree::own_node(uint32_t x) {
    Impl& t = own();
    auto& n = t.nodes[x];
    // A node that another table also holds is copied before it is written to. set_node() then
    // clears the known hashes above it.
    if (n.use_count() > 1) n = std::make_shared<Node>(*n);
    set_node(x, n);
    return *n;
}

void PublicTree::set_node(uint32_t x, std::shared_ptr<Node> node) {
    Impl& t = own();
    t.nodes[x] = std::move(node);
    // Reads the leaf count after own(), so a resize made by the caller beforehand is taken into
    // account.
    const uint32_t leaves = leaf_count(), r = tree::root(leaves);
    for (;;) {
        // Clears flags from x up to the root, which keeps the rule that a node with a known hash
        // has known hashes below it.
        t.hash_known[x] = 0;
        if (x == r) break;
        x = tree::parent(x, leaves);
    }
}

// ---- Wire form ---------------------------------------------------------------

PublicTree PublicTree::from_nodes(std::vector<std::shared_ptr<Node>> nodes) {
    if (nodes.empty()) throw Error("ratchet tree: empty");
    // Encoders leave out trailing blanks, so a blank last node is refused.
    if (!nodes.back()) throw Error("ratchet tree: last node is blank");
    if (nodes.size() > kMaxNodes) throw Error("ratchet tree: too many nodes");

    // Finds the smallest power-of-two leaf count whose width covers the input. For example, 5
    // nodes try 1 leaf (width 1), then 2 (width 3), then 4 (width 7), and are padded to 7 nodes.
    uint32_t leaves = 1;
    while (tree::node_width(leaves) < nodes.size()) leaves *= 2;
    nodes.resize(tree::node_width(leaves));

    for (uint32_t i = 0; i < nodes.size(); ++i) {
        if (!nodes[i]) continue;
        // Even indices are leaf positions and odd ones are parent positions.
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
            // The order must be strictly increasing, so duplicate entries are refused as well.
            if (k > 0 && unmerged[k - 1] >= u)
                throw Error("ratchet tree: unmerged leaves of node " + std::to_string(p) + " are not sorted");
            // u >= leaves is tested first, so leaf_to_node() is never applied to an index outside
            // the tree.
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
    PublicTree t;
    t.impl_ = std::make_shared<Impl>();
    const size_t width = nodes.size();
    t.impl_->nodes = std::move(nodes);
    // The nodes already have the full width. The call sizes the hash vectors to match.
    t.impl_->resize(width);
    return t;
}

PublicTree PublicTree::from_ratchet_tree(RatchetTree nodes) {
    // Checked before any node is copied.
    if (nodes.size() > kMaxNodes) throw Error("ratchet tree: too many nodes");
    std::vector<std::shared_ptr<Node>> shared;
    shared.reserve(nodes.size());
    // Each node's content is moved into a newly allocated shared node.
    for (auto& n : nodes) shared.push_back(n ? std::make_shared<Node>(std::move(*n)) : nullptr);
    return from_nodes(std::move(shared));
}

PublicTree PublicTree::decode(ByteView encoded) {
    Reader outer(encoded);
    // Reads the length-prefixed vector body; any bytes after it are refused.
    Reader r = outer.sub();
    if (!outer.empty()) throw Error("codec: trailing bytes");
    std::vector<std::shared_ptr<Node>> nodes;
    while (!r.empty()) {
        // The limit is checked before each node is read, so oversized input stops early.
        if (nodes.size() == kMaxNodes) throw Error("ratchet tree: too many nodes");
        uint8_t present = r.u8();
        if (present > 1) throw Error("codec: invalid optional");
        // A presence byte of 0 gives a blank (null) slot.
        if (!present) {
            nodes.emplace_back();
            continue;
        }
        auto n = std::make_shared<Node>();
        mls::decode(r, *n);
        nodes.push_back(std::move(n));
    }
    return from_nodes(std::move(nodes));
}

RatchetTree PublicTree::to_ratchet_tree() const {
    RatchetTree out;
    if (!impl_) return out;
    const size_t end = impl_->used_width();
    out.reserve(end);
    for (size_t i = 0; i < end; ++i) {
        // Copies node values, so the result does not share storage with the tree.
        if (impl_->nodes[i])
            out.emplace_back(*impl_->nodes[i]);
        else
            out.emplace_back();
    }
    return out;
}

Bytes PublicTree::encode() const {
    if (!impl_) return mls::encode(RatchetTree{});
    // The lock makes concurrent const callers build the cache once. Any change clears it through
    // own().
    std::lock_guard<std::mutex> g(impl_->lock);
    if (!impl_->encoded) {
        const auto& nodes = impl_->nodes;
        const size_t end = impl_->used_width();
        Writer w;
        const size_t start = w.mark();
        for (size_t i = 0; i < end; ++i) {
            w.u8(nodes[i] ? 1 : 0);
            if (nodes[i]) mls::encode(w, *nodes[i]);
        }
        // Writes the byte length of everything since start in front of it, which gives the vector
        // form.
        w.prefix_length(start);
        impl_->encoded = w.take();
    }
    return *impl_->encoded;
}

// ---- Access ------------------------------------------------------------------

void PublicTree::check_node_index(uint32_t node_index) const {
    // With width 0 this refuses every index.
    if (node_index >= node_width())
        throw Error("ratchet tree: node " + std::to_string(node_index) + " is outside the tree");
}

void PublicTree::check_leaf_index(uint32_t leaf_index) const {
    if (leaf_index >= leaf_count())
        throw Error("ratchet tree: leaf " + std::to_string(leaf_index) + " is outside the tree");
}

uint32_t PublicTree::root() const {
    if (node_width() == 0) throw Error("ratchet tree: the tree is empty");
    return tree::root(leaf_count());
}

// No bounds check, so callers validate the index first or stay within leaf_count().
const std::shared_ptr<Node>& PublicTree::slot(uint32_t node_index) const { return impl_->nodes[node_index]; }

const Node* PublicTree::node(uint32_t node_index) const {
    check_node_index(node_index);
    return slot(node_index).get();
}

const LeafNode* PublicTree::leaf(uint32_t leaf_index) const {
    check_leaf_index(leaf_index);
    // Leaf L is stored at node 2L.
    const auto& n = slot(tree::leaf_to_node(leaf_index));
    return n ? &n->get<LeafNode>() : nullptr;
}

const ParentNode* PublicTree::parent(uint32_t node_index) const {
    check_node_index(node_index);
    if (tree::is_leaf(node_index)) throw Error("ratchet tree: node " + std::to_string(node_index) + " is a leaf");
    const auto& n = slot(node_index);
    return n ? &n->get<ParentNode>() : nullptr;
}

const HPKEPublicKey& PublicTree::encryption_key(uint32_t node_index) const {
    const Node* n = node(node_index);
    if (!n) throw Error("ratchet tree: node " + std::to_string(node_index) + " is blank");
    if (const auto* p = n->get_if<ParentNode>()) return p->encryption_key;
    return n->get<LeafNode>().encryption_key;
}

std::vector<uint32_t> PublicTree::member_leaves() const {
    std::vector<uint32_t> out;
    // Scans in index order, so the result is increasing.
    for (uint32_t i = 0; i < leaf_count(); ++i)
        if (slot(tree::leaf_to_node(i))) out.push_back(i);
    return out;
}

std::optional<uint32_t> PublicTree::find_leaf_by_signature_key(ByteView signature_key) const {
    // Returns the lowest matching index when several leaves match.
    for (uint32_t i = 0; i < leaf_count(); ++i) {
        const auto& n = slot(tree::leaf_to_node(i));
        if (n && std::ranges::equal(n->get<LeafNode>().signature_key, signature_key)) return i;
    }
    return std::nullopt;
}

std::optional<uint32_t> PublicTree::find_leaf_by_encryption_key(ByteView encryption_key) const {
    for (uint32_t i = 0; i < leaf_count(); ++i) {
        const auto& n = slot(tree::leaf_to_node(i));
        if (n && std::ranges::equal(n->get<LeafNode>().encryption_key, encryption_key)) return i;
    }
    return std::nullopt;
}

// ---- Resolution and paths ----------------------------------------------------

void PublicTree::resolution_into(uint32_t x, std::vector<uint32_t>& out) const {
    // A non-blank node contributes itself and then its unmerged leaves, and the recursion stops
    // there. A blank leaf contributes nothing, and a blank parent recurses left and then right.
    // For example, with 4 leaves, a blank root 3, node 1 holding unmerged leaf 1, blank node 5,
    // leaf 2 present and leaf 3 blank, resolution(3) = [1, 2, 4].
    if (const auto& n = slot(x)) {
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
    // Scans every node of the span, so the cost grows with the subtree's size.
    for (uint32_t i = s.first; i <= s.last; ++i)
        if (slot(i)) return true;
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
    // check_leaf_index has already thrown for an empty tree, so root() does not throw here.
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

// A node whose hash is known has known hashes below it too: a change drops
// the hashes of every node above it up to the root.
const PublicTree::Hash& PublicTree::hash_locked(uint32_t x) const {
    Impl& t = *impl_;
    // The recursion stops at any node whose hash is known; by the flag rule, everything below such
    // a node is known too.
    if (t.hash_known[x]) return t.hashes[x];
    Bytes h;
    const Node* n = t.nodes[x].get();
    if (tree::is_leaf(x)) {
        h = leaf_hash(tree::node_to_leaf(x), n ? &n->get<LeafNode>() : nullptr);
    } else {
        // The references point into hashes, which is not resized during the recursion, so they
        // stay valid.
        const Hash& l = hash_locked(tree::left(x));
        const Hash& r = hash_locked(tree::right(x));
        h = parent_hash_input_hash(n ? &n->get<ParentNode>() : nullptr, l, r);
    }
    // Copies into the fixed-size Hash, assuming hash() gives kHashLen bytes.
    std::copy(h.begin(), h.end(), t.hashes[x].begin());
    t.hash_known[x] = 1;
    return t.hashes[x];
}

std::vector<Bytes> PublicTree::tree_hashes() const {
    const uint32_t r = root();
    std::lock_guard<std::mutex> g(impl_->lock);
    // Computing the root fills every unknown node below it, so all returned entries are current.
    hash_locked(r);
    std::vector<Bytes> out;
    out.reserve(impl_->hashes.size());
    for (const Hash& h : impl_->hashes) out.emplace_back(h.begin(), h.end());
    return out;
}

Bytes PublicTree::tree_hash() const {
    const uint32_t r = root();
    std::lock_guard<std::mutex> g(impl_->lock);
    const Hash& h = hash_locked(r);
    return Bytes(h.begin(), h.end());
}

// The tree hash of x with the given leaves (sorted) blanked and dropped from
// every unmerged_leaves list; `hashes` are the tree's own hashes, reused for
// the subtrees that hold none of the leaves.
Bytes PublicTree::hash_without(uint32_t x, std::span<const uint32_t> removed, const std::vector<Bytes>& hashes) const {
    // Finds the first removed leaf at or right of the span's left edge. For example, with 4 leaves
    // and removed [1], x=3 (span [0,6]) finds leaf 1 at node 2, so the subtree is touched. x=5
    // (span [4,6]) finds none, so hashes[5] is reused.
    Span s = subtree_span(x);
    auto first = std::ranges::lower_bound(removed, tree::node_to_leaf(s.first));
    bool touched = first != removed.end() && tree::leaf_to_node(*first) <= s.last;
    if (!touched) return hashes[x];
    // A touched leaf is itself a removed leaf, so it hashes as blank.
    if (tree::is_leaf(x)) return leaf_hash(tree::node_to_leaf(x), nullptr);
    std::optional<ParentNode> p;
    if (const auto& n = slot(x)) {
        // Works on a copy, so the stored node keeps its unmerged leaves.
        p = n->get<ParentNode>();
        std::erase_if(p->unmerged_leaves, [&](uint32_t u) { return std::ranges::binary_search(removed, u); });
    }
    return parent_hash_input_hash(p ? &*p : nullptr, hash_without(tree::left(x), removed, hashes),
                                  hash_without(tree::right(x), removed, hashes));
}

// ---- Parent hashes -----------------------------------------------------------

Bytes PublicTree::parent_hash_of(const ParentNode& p, ByteView sibling_hash) {
    // The node's own parent_hash field enters the hash, so each hash chains to the one above it.
    Writer w;
    mls::encode(w, p.encryption_key);
    mls::encode(w, p.parent_hash);
    w.opaque(sibling_hash.data(), sibling_hash.size());
    return hash(w.bytes());
}

bool PublicTree::parent_hashes_valid() const {
    if (node_width() == 0) return true;
    // Fetched once and shared by every hash_without() call below.
    std::vector<Bytes> hashes = tree_hashes();
    for (uint32_t x = 1; x < node_width(); x += 2) {
        if (!slot(x)) continue;
        const auto& p = slot(x)->get<ParentNode>();
        // Counts the nodes, over both children, that link to this node.
        int chains = 0;
        for (uint32_t c : {tree::left(x), tree::right(x)}) {
            // The sibling's hash is taken with this node's unmerged leaves removed, as if those
            // leaves had not yet joined.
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

            // The entries of res come from non-blank slots, so slot(d) is not null.
            for (uint32_t d : res) {
                const Bytes* field = parent_hash_field(*slot(d));
                if (field && *field == ph && !std::ranges::binary_search(unmerged_in_c, d)) ++chains;
            }
        }
        // Zero links or more than one link both fail.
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
    // Blank nodes are skipped, so no needless unsharing or hash clearing happens.
    for (uint32_t x : tree::direct_path(tree::leaf_to_node(leaf_index), leaf_count()))
        if (slot(x)) set_node(x, nullptr);
}

// Halves the tree while the right half is all blank: while the last
// non-blank node lies left of the root.
void PublicTree::truncate() {
    // used_width() is one past the last non-blank index. For example, with 4 leaves (root 3) and
    // only nodes 0 to 2 used, last=3 <= 3 halves the tree to 2 leaves. Then root 1 < 3 stops,
    // leaving width 3.
    const size_t last = impl_->used_width();
    uint32_t leaves = leaf_count();
    while (leaves > 1 && last <= tree::root(leaves)) leaves /= 2;
    if (leaves != leaf_count()) own().resize(tree::node_width(leaves));
}

// The copy shares storage, so it costs no more than a pointer copy until it is changed.
PublicTree::Added PublicTree::add_leaf(LeafNode leaf) const& { return PublicTree(*this).add_leaf(std::move(leaf)); }

PublicTree::Added PublicTree::add_leaf(LeafNode leaf) && {
    // Starts at first_free, because every leaf below it is occupied.
    uint32_t index = impl_ ? impl_->first_free : 0;
    while (index < leaf_count() && slot(tree::leaf_to_node(index))) ++index;
    if (index == leaf_count()) {
        // Checked before growing, so a full tree is left unchanged.
        if (leaf_count() >= kMaxLeaves) throw Error("ratchet tree: the tree is full");
        // Doubles the leaf count, with an empty tree going to 1 leaf. For example, 2 leaves go to
        // 4, width 7.
        own().resize(tree::node_width(leaf_count() == 0 ? 1 : 2 * leaf_count()));
    }
    for (uint32_t x : direct_path(index)) {
        if (!slot(x)) continue;
        auto& unmerged = own_node(x).get<ParentNode>().unmerged_leaves;
        // upper_bound keeps each list sorted, as from_nodes requires.
        unmerged.insert(std::ranges::upper_bound(unmerged, index), index);
    }
    set_node(tree::leaf_to_node(index), std::make_shared<Node>(std::move(leaf)));
    // Every leaf up to index is now occupied.
    impl_->first_free = index + 1;
    return {std::move(*this), index};
}

PublicTree PublicTree::update_leaf(uint32_t leaf_index, LeafNode leaf) const& {
    // Refusing here avoids making a copy that is then thrown away. The && form checks again, since
    // it can be called directly.
    if (!this->leaf(leaf_index)) throw Error("ratchet tree: leaf " + std::to_string(leaf_index) + " is blank");
    return PublicTree(*this).update_leaf(leaf_index, std::move(leaf));
}

PublicTree PublicTree::update_leaf(uint32_t leaf_index, LeafNode leaf) && {
    if (!this->leaf(leaf_index)) throw Error("ratchet tree: leaf " + std::to_string(leaf_index) + " is blank");
    set_node(tree::leaf_to_node(leaf_index), std::make_shared<Node>(std::move(leaf)));
    // The leaf is replaced first. Blanking the path then drops the keys the old leaf knew.
    blank_direct_path(leaf_index);
    return std::move(*this);
}

PublicTree PublicTree::remove_leaf(uint32_t leaf_index) const& {
    if (!leaf(leaf_index)) throw Error("ratchet tree: leaf " + std::to_string(leaf_index) + " is blank");
    return PublicTree(*this).remove_leaf(leaf_index);
}

PublicTree PublicTree::remove_leaf(uint32_t leaf_index) && {
    if (!leaf(leaf_index)) throw Error("ratchet tree: leaf " + std::to_string(leaf_index) + " is blank");
    set_node(tree::leaf_to_node(leaf_index), nullptr);
    blank_direct_path(leaf_index);
    // The freed leaf becomes the first candidate for the next add_leaf().
    if (impl_->first_free > leaf_index) impl_->first_free = leaf_index;
    truncate();
    return std::move(*this);
}

PublicTree::Merged PublicTree::merge_path(uint32_t sender, const std::vector<HPKEPublicKey>& keys) const& {
    return PublicTree(*this).merge_path(sender, keys);
}

PublicTree::Merged PublicTree::merge_path(uint32_t sender, const std::vector<HPKEPublicKey>& keys) && {
    // Taken before blanking, while the tree is still whole. Blanking touches only direct-path
    // nodes, so the copath subtrees do not change.
    std::vector<PathStep> steps = filtered_path_steps(sender);
    if (keys.size() != steps.size())
        throw Error("ratchet tree: the path has " + std::to_string(keys.size()) + " nodes, the filtered direct path " +
                    std::to_string(steps.size()));
    // The copath children's subtrees are disjoint from the direct path:
    // their hashes are the same before and after the merge.
    std::vector<Hash> sibling_hashes;
    {
        std::lock_guard<std::mutex> g(impl_->lock);
        // Copied by value, because own() may swap in a new Impl and leave references into the old
        // one dangling.
        for (const auto& step : steps) sibling_hashes.push_back(hash_locked(step.copath_child));
    }

    blank_direct_path(sender);

    // Parent hashes run from the root down: each node carries the parent
    // hash of the next node up, computed over that node's new key and the
    // tree hash of its copath child.
    Bytes above;
    // Walks from the top step down, with the top node getting an empty parent_hash. For example,
    // with two steps, step 1 gets an empty value and above = H(key1, empty, sib1); step 0 gets
    // that value, and H(key0, above, sib0) becomes leaf_parent_hash. With no steps, above stays
    // empty.
    for (size_t i = steps.size(); i-- > 0;) {
        // The fields are the new key, the parent hash of the node above, and an empty
        // unmerged-leaf list.
        auto p = std::make_shared<Node>(ParentNode{keys[i], above, {}});
        above = parent_hash_of(p->get<ParentNode>(), sibling_hashes[i]);
        set_node(steps[i].node, std::move(p));
    }
    return {std::move(*this), std::move(above)};
}

PublicTree PublicTree::with_leaf(uint32_t leaf_index, LeafNode leaf) const& {
    return PublicTree(*this).with_leaf(leaf_index, std::move(leaf));
}

PublicTree PublicTree::with_leaf(uint32_t leaf_index, LeafNode leaf) && {
    check_leaf_index(leaf_index);
    // Neither a blank leaf nor the direct path is checked; only the hashes above the leaf are
    // cleared.
    set_node(tree::leaf_to_node(leaf_index), std::make_shared<Node>(std::move(leaf)));
    return std::move(*this);
}

}  // namespace mls
