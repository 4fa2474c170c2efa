// The public ratchet tree of a group (RFC 9420 sections 4 and 7): leaf and
// parent nodes by node index, blank nodes, unmerged leaves, resolutions,
// filtered direct paths, tree hashes and parent hashes, and the ratchet_tree
// wire form.
//
// A PublicTree is a value. Every operation that changes a tree returns the
// changed tree and leaves the one it was called on as it was (called on an
// rvalue, it reuses that tree's storage); a refused operation throws Error.
// Node and leaf indices are those of the array representation
// (tree_math.h): leaf L is node 2L.
//
// Copies are cheap: trees share their nodes, and a tree copies its node
// table (pointers only) the first time it is changed while shared. A blank
// node is a null pointer. Tree hashes are kept per node and recomputed only
// for the nodes above a change; the encoded form is kept until the next
// change.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "mls/bytes.h"
#include "mls/crypto.h"
#include "mls/tree_structs.h"

namespace mls {

// The leaf node's signature: SignWithLabel(., "LeafNodeTBS", LeafNodeTBS).
// group_id and leaf_index enter the signed content for the update and
// commit sources only.
void sign_leaf_node(LeafNode& leaf, const Secret& signature_priv, const Bytes& group_id, uint32_t leaf_index);
void sign_leaf_node(LeafNode& leaf, const SigningKey& signer, const Bytes& group_id, uint32_t leaf_index);
bool verify_leaf_node_signature(const LeafNode& leaf, const Bytes& group_id, uint32_t leaf_index);

class PublicTree {
public:
    // A tree of no leaves; add_leaf() makes it a one-member tree.
    PublicTree() = default;

    // From the ratchet_tree form. Refuses an empty vector, more nodes than a
    // tree of kMaxTreeLeaves leaves has, a last node that
    // is blank, a leaf node at a parent position or the reverse, and
    // unmerged leaves that are unsorted, not non-blank leaves below the
    // node, or missing from the non-blank nodes between the leaf and it.
    // The tree is extended with blank nodes to a full width.
    static PublicTree from_ratchet_tree(RatchetTree nodes);
    // From the encoded optional<Node> ratchet_tree<V>, which must span the
    // input. A tree of too many nodes is refused as soon as the count
    // passes the limit, before more is read.
    static PublicTree decode(ByteView encoded);
    // The ratchet_tree form, trailing blank nodes left out.
    RatchetTree to_ratchet_tree() const;
    Bytes encode() const;

    // A power of two, or 0 for the empty tree.
    uint32_t leaf_count() const { return (node_width() + 1) / 2; }
    uint32_t node_width() const;
    // Node index of the root; Error for the empty tree.
    uint32_t root() const;

    // Null for a blank node; Error for an index outside the tree.
    const Node* node(uint32_t node_index) const;
    bool is_blank(uint32_t node_index) const { return node(node_index) == nullptr; }
    // Null when the node is blank; Error for an index outside the tree or
    // of the other kind.
    const LeafNode* leaf(uint32_t leaf_index) const;
    const ParentNode* parent(uint32_t node_index) const;
    // The node's encryption key; Error for a blank node.
    const HPKEPublicKey& encryption_key(uint32_t node_index) const;

    // The indices of the non-blank leaves, in increasing order.
    std::vector<uint32_t> member_leaves() const;
    std::optional<uint32_t> find_leaf_by_signature_key(ByteView signature_key) const;
    std::optional<uint32_t> find_leaf_by_encryption_key(ByteView encryption_key) const;

    // Section 4.1.1: the non-blank nodes covering the subtree of the node,
    // unmerged leaves following the node that lists them.
    std::vector<uint32_t> resolution(uint32_t node_index) const;
    // Section 4.1.2, as node indices, from the leaf's parent up to the root.
    std::vector<uint32_t> direct_path(uint32_t leaf_index) const;
    std::vector<uint32_t> copath(uint32_t leaf_index) const;
    // The direct path without the nodes whose copath child has an empty resolution.
    std::vector<uint32_t> filtered_direct_path(uint32_t leaf_index) const;
    // The same nodes, each with its child on the leaf's copath.
    struct PathStep {
        uint32_t node = 0;
        uint32_t copath_child = 0;
    };
    std::vector<PathStep> filtered_path_steps(uint32_t leaf_index) const;

    // Section 7.8. tree_hashes() gives the hash of every node, by node index.
    Bytes tree_hash() const;
    std::vector<Bytes> tree_hashes() const;

    // Section 7.9.2, as when joining: every non-blank parent node must be
    // parent-hash valid with respect to exactly one descendant.
    bool parent_hashes_valid() const;
    // The leaf's signature with group_id and its index as context; false for
    // a blank leaf.
    bool verify_leaf_signature(uint32_t leaf_index, const Bytes& group_id) const;

    // Section 12.1.1: the leaf goes into the leftmost blank leaf, the tree
    // doubling to the right when there is none; its index joins the
    // unmerged leaves of the non-blank nodes above it. Gives the new tree
    // and the new leaf's index.
    struct Added;
    Added add_leaf(LeafNode leaf) const&;
    Added add_leaf(LeafNode leaf) &&;
    // Section 12.1.2: the leaf is replaced and its direct path blanked.
    // Error when the leaf is blank.
    PublicTree update_leaf(uint32_t leaf_index, LeafNode leaf) const&;
    PublicTree update_leaf(uint32_t leaf_index, LeafNode leaf) &&;
    // Section 12.1.3: the leaf and its direct path are blanked, then the tree
    // is halved while the right subtree of its root is all blank (section
    // 7.7). Error when the leaf is blank.
    PublicTree remove_leaf(uint32_t leaf_index) const&;
    PublicTree remove_leaf(uint32_t leaf_index) &&;

    // The tree with an UpdatePath's keys merged (section 7.5): the direct
    // path of `sender` blanked, then each node of its filtered direct path
    // set to the key given for it, no unmerged leaves and the parent hash of
    // the next node up (section 7.9). keys has one entry per node of the
    // filtered direct path. The sender's leaf is left as it is (it may be
    // blank, for an external joiner); `leaf_parent_hash` is the parent hash
    // its new leaf node must carry, empty when the filtered direct path is.
    struct Merged;
    Merged merge_path(uint32_t sender, const std::vector<HPKEPublicKey>& keys) const&;
    Merged merge_path(uint32_t sender, const std::vector<HPKEPublicKey>& keys) &&;
    // The tree with the leaf set and nothing else changed: for installing
    // the new leaf node of an UpdatePath after merge_path().
    PublicTree with_leaf(uint32_t leaf_index, LeafNode leaf) const&;
    PublicTree with_leaf(uint32_t leaf_index, LeafNode leaf) &&;

private:
    struct Impl;
    using Hash = std::array<uint8_t, suite::kHashLen>;

    static PublicTree from_nodes(std::vector<std::shared_ptr<Node>> nodes);
    const std::shared_ptr<Node>& slot(uint32_t node_index) const;
    void check_node_index(uint32_t node_index) const;
    void check_leaf_index(uint32_t leaf_index) const;
    bool subtree_has_content(uint32_t node_index) const;
    void resolution_into(uint32_t node_index, std::vector<uint32_t>& out) const;
    // Tree hashes, computed where missing; the caller holds the hash lock.
    const Hash& hash_locked(uint32_t node_index) const;
    Bytes hash_without(uint32_t node_index, std::span<const uint32_t> removed_leaves,
                       const std::vector<Bytes>& hashes) const;
    static Bytes parent_hash_of(const ParentNode& parent, ByteView sibling_hash);

    // Changing the tree: the node table, unshared first; each change drops
    // the kept hashes of the node and the nodes above it.
    Impl& own();
    Node& own_node(uint32_t node_index);
    void set_node(uint32_t node_index, std::shared_ptr<Node> node);
    void blank_direct_path(uint32_t leaf_index);
    void truncate();

    std::shared_ptr<Impl> impl_;
};

struct PublicTree::Added {
    PublicTree tree;
    uint32_t leaf_index = 0;
};

struct PublicTree::Merged {
    PublicTree tree;
    Bytes leaf_parent_hash;
};

}  // namespace mls
