// The ratchet tree and TreeKEM beyond what the interop vectors reach:
// malformed wire trees, resolution and filtered paths on the trees of RFC
// 9420 section 4, truncation, parent-hash validation with unmerged leaves,
// tampered update paths, and commits that add members.
#include "mls/ratchet_tree.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "mls/crypto.h"
#include "mls/labels.h"
#include "mls/treekem.h"

namespace {

using mls::Bytes;
using mls::LeafNode;
using mls::Node;
using mls::ParentNode;
using mls::PublicTree;
using mls::RatchetTree;
using mls::Secret;
using mls::TreeKEMPrivate;

const Bytes kGroupId = mls::to_bytes("ratchet tree test group");

struct Member {
    Secret signature_priv;
    mls::hpke::KeyPair encryption;
    LeafNode leaf;
};

// A member with fresh keys and a key package leaf node.
Member new_member(const std::string& name) {
    auto sig = mls::ed25519_generate();
    Member m{std::move(sig.priv), mls::hpke::generate_key_pair(), {}};
    m.leaf.encryption_key = m.encryption.pub;
    m.leaf.signature_key = sig.pub;
    m.leaf.credential = mls::BasicCredential{mls::to_bytes(name)};
    m.leaf.capabilities.versions = {mls::ProtocolVersion::mls10};
    m.leaf.capabilities.cipher_suites = {mls::CipherSuite::MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519};
    m.leaf.capabilities.credentials = {mls::CredentialType::basic};
    m.leaf.source = mls::Lifetime{0, ~uint64_t(0)};
    mls::sign_leaf_node(m.leaf, m.signature_priv, {}, 0);
    return m;
}

mls::GroupContext context() {
    mls::GroupContext c;
    c.cipher_suite = mls::CipherSuite::MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519;
    c.group_id = kGroupId;
    c.epoch = 7;
    c.confirmed_transcript_hash = Bytes(32, 0x11);
    return c;
}

// A tree of the given members, added in order, and their private states.
struct Group {
    PublicTree tree;
    std::vector<Member> members;
    std::vector<TreeKEMPrivate> privs;
};

Group group_of(size_t n) {
    Group g;
    for (size_t i = 0; i < n; ++i) {
        g.members.push_back(new_member("member " + std::to_string(i)));
        auto added = g.tree.add_leaf(g.members.back().leaf);
        g.tree = added.tree;
        g.privs.push_back(TreeKEMPrivate{added.leaf_index, g.members.back().encryption.priv, {}});
    }
    return g;
}

// The member at `leaf` commits a path; every other member processes it.
void commit(Group& g, uint32_t leaf) {
    auto created = mls::create_update_path(g.tree, leaf, *g.tree.leaf(leaf), g.members[leaf].signature_priv, context());
    for (uint32_t j : g.tree.member_leaves()) {
        if (j == leaf) continue;
        auto r = mls::process_update_path(g.tree, g.privs[j], leaf, created.path, context());
        ASSERT_EQ(r.commit_secret, created.commit_secret) << "leaf " << j;
        g.privs[j] = r.priv;
    }
    g.tree = created.tree;
    g.privs[leaf] = created.priv;
}

// ---- Wire form -----------------------------------------------------------------

// Dummy nodes: the wire checks look at positions and unmerged leaves only.
Node leaf_node(uint8_t tag) {
    LeafNode l;
    l.encryption_key = Bytes(32, tag);
    l.signature_key = Bytes(32, tag);
    l.source = mls::Lifetime{};
    return Node(l);
}

Node parent_node(uint8_t tag, std::vector<uint32_t> unmerged = {}) {
    return Node(ParentNode{Bytes(32, tag), {}, std::move(unmerged)});
}

TEST(RatchetTreeWire, MalformedTreesAreRefused) {
    // Leaves 0, 1, 2 and 3 (blank leaf 1); node 3 lists leaf 2 as unmerged.
    auto valid = [] {
        return RatchetTree{leaf_node(1), parent_node(2), std::nullopt, parent_node(3, {2}), leaf_node(4),
                           std::nullopt, leaf_node(5)};
    };
    ASSERT_NO_THROW(PublicTree::from_ratchet_tree(valid()));

    struct Case {
        const char* name;
        std::function<void(RatchetTree&)> damage;
    };
    const Case cases[] = {
        {"empty", [](RatchetTree& t) { t.clear(); }},
        {"ends in a blank node", [](RatchetTree& t) { t.push_back(std::nullopt); }},
        {"parent node at a leaf position", [](RatchetTree& t) { t[4] = parent_node(9); }},
        {"leaf node at a parent position", [](RatchetTree& t) { t[1] = leaf_node(9); }},
        {"unmerged leaf outside the subtree", [](RatchetTree& t) { t[1] = parent_node(2, {2}); }},
        {"unmerged leaf beyond the tree", [](RatchetTree& t) { t[3] = parent_node(3, {2, 9}); }},
        {"unmerged leaf is blank", [](RatchetTree& t) { t[3] = parent_node(3, {1, 2}); }},
        {"unmerged leaves unsorted", [](RatchetTree& t) { t[3] = parent_node(3, {3, 2}); }},
        {"unmerged leaf missing below", [](RatchetTree& t) { t[5] = parent_node(6); }},
    };
    for (const auto& c : cases) {
        RatchetTree t = valid();
        c.damage(t);
        EXPECT_THROW(PublicTree::from_ratchet_tree(t), mls::Error) << c.name;
    }
}

TEST(RatchetTreeWire, TrailingBlanksAreTrimmedAndRestored) {
    // Five leaves' worth of nodes: the tree is read as eight leaves.
    RatchetTree nodes{leaf_node(1), std::nullopt, leaf_node(2), std::nullopt, leaf_node(3),
                      std::nullopt, leaf_node(4), std::nullopt, leaf_node(5)};
    auto tree = PublicTree::from_ratchet_tree(nodes);
    EXPECT_EQ(tree.leaf_count(), 8u);
    EXPECT_EQ(tree.node_width(), 15u);
    EXPECT_EQ(tree.to_ratchet_tree().size(), nodes.size());
    EXPECT_EQ(tree.encode(), mls::encode(nodes));
    EXPECT_EQ(PublicTree::decode(tree.encode()).tree_hash(), tree.tree_hash());
}

// ---- Resolution and paths ------------------------------------------------------

TEST(RatchetTreeShape, ResolutionFollowsUnmergedLeaves) {
    // RFC 9420 section 4.1.1: leaves A B _ D E F _ H, X[B] at node 3, Y at node 9.
    RatchetTree nodes(15);
    for (uint32_t leaf : {0u, 1u, 3u, 4u, 5u, 7u}) nodes[2 * leaf] = leaf_node(uint8_t(leaf + 1));
    nodes[3] = parent_node(0x30, {1});
    nodes[9] = parent_node(0x90);
    auto tree = PublicTree::from_ratchet_tree(nodes);

    EXPECT_EQ(tree.resolution(3), (std::vector<uint32_t>{3, 2}));
    EXPECT_EQ(tree.resolution(4), std::vector<uint32_t>{});
    EXPECT_EQ(tree.resolution(12), std::vector<uint32_t>{});
    EXPECT_EQ(tree.resolution(7), (std::vector<uint32_t>{3, 2, 9, 14}));
}

TEST(RatchetTreeShape, FilteredDirectPathSkipsEmptyCopathChildren) {
    // RFC 9420 section 4.1.2: leaves A B _ _ E F G _, T, X, Y, W non-blank.
    RatchetTree nodes(15);
    for (uint32_t leaf : {0u, 1u, 4u, 5u, 6u}) nodes[2 * leaf] = leaf_node(uint8_t(leaf + 1));
    nodes[1] = parent_node(0x10);   // T
    nodes[9] = parent_node(0x90);   // X
    nodes[11] = parent_node(0xb0);  // Y
    nodes[7] = parent_node(0x70);   // W
    nodes.resize(13);               // Z and H are blank
    auto tree = PublicTree::from_ratchet_tree(nodes);

    struct Case {
        uint32_t leaf;
        std::vector<uint32_t> filtered;
    };
    const Case cases[] = {{0, {1, 7}}, {1, {1, 7}}, {4, {9, 11, 7}}, {5, {9, 11, 7}}, {6, {11, 7}}};
    for (const auto& c : cases) EXPECT_EQ(tree.filtered_direct_path(c.leaf), c.filtered) << "leaf " << c.leaf;
    EXPECT_EQ(tree.direct_path(6), (std::vector<uint32_t>{13, 11, 7}));
    EXPECT_EQ(tree.copath(6), (std::vector<uint32_t>{14, 9, 3}));
}

// ---- Adding and removing leaves ------------------------------------------------

TEST(RatchetTreeEvolution, AddFillsTheLeftmostBlankAndKeepsUnmergedSorted) {
    // Leaves A _ C D, node 3 non-blank with D unmerged.
    RatchetTree nodes{leaf_node(1), std::nullopt, std::nullopt, parent_node(3, {3}), leaf_node(4),
                      std::nullopt, leaf_node(5)};
    auto tree = PublicTree::from_ratchet_tree(nodes);
    auto added = tree.add_leaf(new_member("b").leaf);
    EXPECT_EQ(added.leaf_index, 1u);
    EXPECT_EQ(added.tree.parent(3)->unmerged_leaves, (std::vector<uint32_t>{1, 3}));
    EXPECT_EQ(tree.parent(3)->unmerged_leaves, std::vector<uint32_t>{3});  // the original is untouched

    // A full tree doubles; the new root is blank and lists nobody.
    auto full = added.tree.add_leaf(new_member("e").leaf);
    EXPECT_EQ(full.leaf_index, 4u);
    EXPECT_EQ(full.tree.leaf_count(), 8u);
    EXPECT_TRUE(full.tree.is_blank(7));
    EXPECT_EQ(full.tree.parent(3)->unmerged_leaves, (std::vector<uint32_t>{1, 3}));
}

TEST(RatchetTreeEvolution, RemovingTheRightmostMembersTruncates) {
    Group g = group_of(5);  // eight leaves
    commit(g, 4);
    ASSERT_EQ(g.tree.leaf_count(), 8u);

    auto t = g.tree.remove_leaf(2);  // a member in the left half: no truncation
    EXPECT_EQ(t.leaf_count(), 8u);
    t = t.remove_leaf(4);  // the right half is empty now
    EXPECT_EQ(t.leaf_count(), 4u);
    t = t.remove_leaf(3);  // leaves 2 and 3 are both blank
    EXPECT_EQ(t.leaf_count(), 2u);
    EXPECT_EQ(t.member_leaves(), (std::vector<uint32_t>{0, 1}));
    EXPECT_EQ(PublicTree::decode(t.encode()).tree_hash(), t.tree_hash());

    // Removing the leftmost member leaves the width alone.
    EXPECT_EQ(g.tree.remove_leaf(0).leaf_count(), 8u);
}

TEST(RatchetTreeEvolution, RefusedOperationsOnBlankLeaves) {
    Group g = group_of(3);  // leaf 3 blank
    const Bytes before = g.tree.encode();
    EXPECT_THROW(g.tree.remove_leaf(3), mls::Error);
    EXPECT_THROW(g.tree.update_leaf(3, g.members[0].leaf), mls::Error);
    EXPECT_THROW(g.tree.remove_leaf(4), mls::Error);
    EXPECT_EQ(g.tree.encode(), before);
}

// ---- Parent hashes -------------------------------------------------------------

// Trees whose parent hashes are valid only when unmerged leaves are handled.
struct PhCase {
    const char* name;
    std::function<PublicTree()> build;
};

const PhCase kParentHashCases[] = {
    // Node 3 was set with leaf 3 blank; leaf 3 joined later, unmerged at 3
    // and inside the copath subtree: it must be blanked for the sibling hash.
    {"unmerged leaf under the sibling",
     [] {
         Group g = group_of(3);
         commit(g, 0);
         return g.tree.add_leaf(new_member("late").leaf).tree;
     }},
    // Leaf 1 was blank when leaf 0 committed, so node 1 was skipped and leaf
    // 0 links straight to node 3; leaf 1 then joined, unmerged at 3 and on
    // the side of the chain.
    {"unmerged leaf beside a skipped blank",
     [] {
         Group g = group_of(4);
         g.tree = g.tree.remove_leaf(1);
         commit(g, 0);
         return g.tree.add_leaf(new_member("late").leaf).tree;
     }},
    {"several commits",
     [] {
         Group g = group_of(7);
         for (uint32_t l : {0u, 6u, 3u, 4u}) commit(g, l);
         return g.tree;
     }},
};

TEST(RatchetTreeParentHash, ValidTreesWithUnmergedLeaves) {
    for (const auto& c : kParentHashCases) {
        auto tree = c.build();
        EXPECT_TRUE(tree.parent_hashes_valid()) << c.name;
        for (uint32_t l : tree.member_leaves())
            EXPECT_TRUE(tree.verify_leaf_signature(l, kGroupId)) << c.name << " leaf " << l;
    }
}

TEST(RatchetTreeParentHash, TamperedTreesAreRefused) {
    // Tree 0: nodes 1 and 3 set by leaf 0, leaf 3 unmerged at 3 (sibling side).
    // Tree 1: node 3 set by leaf 0 past blank node 1, leaf 1 unmerged at 3.
    const PublicTree trees[] = {kParentHashCases[0].build(), kParentHashCases[1].build()};
    auto at = [](RatchetTree& t, uint32_t x) -> ParentNode& { return t[x]->get<ParentNode>(); };
    struct Case {
        const char* name;
        int tree;
        std::function<void(RatchetTree&)> damage;
    };
    const Case cases[] = {
        {"root's parent hash", 0, [&](RatchetTree& t) { at(t, 3).parent_hash = Bytes(32, 1); }},
        {"key of node 1", 0, [&](RatchetTree& t) { at(t, 1).encryption_key = Bytes(32, 2); }},
        {"parent hash of node 1", 0, [&](RatchetTree& t) { at(t, 1).parent_hash.back() ^= 1; }},
        {"unmerged leaf dropped, sibling side", 0, [&](RatchetTree& t) { at(t, 3).unmerged_leaves.clear(); }},
        // The parent hashes still chain; only the unmerged list tells that
        // leaf 1 does not hold node 3's key.
        {"unmerged leaf dropped, chain side", 1, [&](RatchetTree& t) { at(t, 3).unmerged_leaves.clear(); }},
    };
    for (const auto& c : cases) {
        RatchetTree nodes = trees[c.tree].to_ratchet_tree();
        c.damage(nodes);
        EXPECT_FALSE(PublicTree::from_ratchet_tree(nodes).parent_hashes_valid()) << c.name;
    }

    // The committed leaf is bound to its group and its index.
    EXPECT_TRUE(trees[0].verify_leaf_signature(0, kGroupId));
    EXPECT_FALSE(trees[0].verify_leaf_signature(0, mls::to_bytes("another group")));
    EXPECT_FALSE(mls::verify_leaf_node_signature(*trees[0].leaf(0), kGroupId, 1));
}

// ---- Update paths --------------------------------------------------------------

TEST(TreeKEMPath, TamperedPathsAreRefused) {
    Group g = group_of(4);
    commit(g, 3);
    const auto ctx = context();
    const auto created = mls::create_update_path(g.tree, 0, *g.tree.leaf(0), g.members[0].signature_priv, ctx);
    ASSERT_NO_THROW(mls::merge_update_path(g.tree, 0, created.path, kGroupId));

    auto resign = [&](mls::UpdatePath& p) { mls::sign_leaf_node(p.leaf_node, g.members[0].signature_priv, kGroupId, 0); };
    struct Case {
        const char* name;
        std::function<void(mls::UpdatePath&)> damage;
    };
    const Case cases[] = {
        {"leaf source update",
         [&](mls::UpdatePath& p) {
             p.leaf_node.source = mls::Empty{};
             resign(p);
         }},
        {"leaf signed for another index", [&](mls::UpdatePath& p) {
             mls::sign_leaf_node(p.leaf_node, g.members[0].signature_priv, kGroupId, 1);
         }},
        {"a node missing", [](mls::UpdatePath& p) { p.nodes.pop_back(); }},
        {"a node key replaced", [](mls::UpdatePath& p) { p.nodes[1].encryption_key = mls::hpke::generate_key_pair().pub; }},
        {"leaf parent hash altered",
         [&](mls::UpdatePath& p) {
             p.leaf_node.source.get<mls::ParentHash>().parent_hash.back() ^= 1;
             resign(p);
         }},
        {"leaf key already in the tree",
         [&](mls::UpdatePath& p) {
             p.leaf_node.encryption_key = g.tree.leaf(2)->encryption_key;
             resign(p);
         }},
        {"the same key twice", [](mls::UpdatePath& p) { p.nodes[1].encryption_key = p.nodes[0].encryption_key; }},
    };
    for (const auto& c : cases) {
        mls::UpdatePath p = created.path;
        c.damage(p);
        EXPECT_THROW(mls::merge_update_path(g.tree, 0, p, kGroupId), mls::Error) << c.name;
        EXPECT_THROW(mls::process_update_path(g.tree, g.privs[1], 0, p, ctx), mls::Error) << c.name;
    }

    // Ciphertexts: one that does not open, one that opens to the wrong path
    // secret. Leaf 1 decrypts the first node's single ciphertext.
    auto provisional = ctx;
    provisional.tree_hash = created.tree_hash;
    const Bytes context_bytes = mls::encode(provisional);
    mls::UpdatePath garbled = created.path;
    garbled.nodes[0].encrypted_path_secret[0].ciphertext.back() ^= 1;
    EXPECT_THROW(mls::process_update_path(g.tree, g.privs[1], 0, garbled, ctx), mls::Error);

    mls::UpdatePath wrong_secret = created.path;
    auto sealed = mls::encrypt_with_label(g.tree.leaf(1)->encryption_key, "UpdatePathNode", context_bytes,
                                          Bytes(32, 0x77));
    wrong_secret.nodes[0].encrypted_path_secret[0] = mls::HPKECiphertext{sealed.enc, sealed.ct};
    EXPECT_THROW(mls::process_update_path(g.tree, g.privs[1], 0, wrong_secret, ctx), mls::Error);
    EXPECT_NO_THROW(mls::process_update_path(g.tree, g.privs[1], 0, created.path, ctx));

    // Another provisional context does not open either.
    auto other = ctx;
    other.epoch += 1;
    EXPECT_THROW(mls::process_update_path(g.tree, g.privs[1], 0, created.path, other), mls::Error);
}

TEST(TreeKEMPath, CommitAddingAMemberLeavesItToTheWelcome) {
    Group g = group_of(3);
    const auto ctx = context();

    // Leaf 0 adds a member at leaf 3 and commits a path in the same commit.
    Member joiner = new_member("joiner");
    auto added = g.tree.add_leaf(joiner.leaf);
    ASSERT_EQ(added.leaf_index, 3u);
    const uint32_t joiners[] = {3};
    const auto created =
        mls::create_update_path(added.tree, 0, *added.tree.leaf(0), g.members[0].signature_priv, ctx, joiners);

    // Node 3's secret goes to leaf 2 only, not to the new leaf 3 beside it.
    ASSERT_EQ(created.path.nodes.size(), 2u);
    EXPECT_EQ(created.path.nodes[1].encrypted_path_secret.size(), 1u);

    const TreeKEMPrivate before2 = g.privs[2];
    for (uint32_t j : {1u, 2u}) {
        auto r = mls::process_update_path(added.tree, g.privs[j], 0, created.path, ctx, joiners);
        EXPECT_EQ(r.commit_secret, created.commit_secret) << "leaf " << j;
        EXPECT_EQ(r.tree.encode(), created.tree.encode());
        g.privs[j] = r.priv;
    }
    // Whoever forgets the new member counts the wrong recipients.
    EXPECT_THROW(mls::process_update_path(added.tree, before2, 0, created.path, ctx), mls::Error);
    g.privs[0] = created.priv;
    // The new member cannot process the path; its secret comes in the Welcome.
    TreeKEMPrivate joined{3, joiner.encryption.priv, {}};
    EXPECT_THROW(mls::process_update_path(added.tree, joined, 0, created.path, ctx, joiners), mls::Error);

    joined = mls::with_path_secret(joined, created.tree, 3, created.path_secret_for(3));
    EXPECT_TRUE(mls::private_state_consistent(created.tree, joined));
    EXPECT_EQ(joined.path_keys.size(), 1u);
    EXPECT_THROW(mls::with_path_secret(joined, created.tree, 3, Secret(Bytes(32, 1))), mls::Error);
    EXPECT_THROW(created.path_secret_for(0), mls::Error);

    // Everyone's state holds: the new member commits next and all follow.
    g.tree = created.tree;
    g.members.push_back(std::move(joiner));
    g.privs.push_back(joined);
    const auto next = mls::create_update_path(g.tree, 3, *g.tree.leaf(3), g.members[3].signature_priv, ctx);
    for (uint32_t j : {0u, 1u, 2u}) {
        auto r = mls::process_update_path(g.tree, g.privs[j], 3, next.path, ctx);
        EXPECT_EQ(r.commit_secret, next.commit_secret) << "leaf " << j;
        EXPECT_TRUE(mls::private_state_consistent(r.tree, r.priv)) << "leaf " << j;
    }
}

TEST(TreeKEMPath, PrivateStateFollowsBlankedNodes) {
    Group g = group_of(4);
    commit(g, 0);
    auto r = mls::process_update_path(
        g.tree, g.privs[1], 2,
        mls::create_update_path(g.tree, 2, *g.tree.leaf(2), g.members[2].signature_priv, context()).path, context());
    ASSERT_EQ(r.priv.path_keys.count(1), 1u);  // node 1 is not on leaf 2's path
    ASSERT_EQ(r.priv.path_keys.count(3), 1u);

    // Leaf 0's update blanks node 1 and the root: their keys go.
    auto updated = r.tree.update_leaf(0, g.members[0].leaf);
    EXPECT_FALSE(mls::private_state_consistent(updated, r.priv));
    auto pruned = mls::prune_private_state(r.priv, updated);
    EXPECT_TRUE(pruned.path_keys.empty());
    EXPECT_TRUE(mls::private_state_consistent(updated, pruned));
}

}  // namespace

namespace {

// Copies share nodes, hashes and the encoded form until one is changed:
// every change, on a copy or on a tree given up (rvalue), leaves the other
// copies' content, hash and encoding as they were, and the changed tree's
// kept hash and encoding are those of the same tree decoded afresh.
TEST(RatchetTreeCopies, AChangedCopyLeavesTheOthersAsTheyWere) {
    Group g = group_of(6);
    commit(g, 1);  // parents on leaf 1's path
    g.tree = g.tree.add_leaf(new_member("unmerged").leaf).tree;  // and an unmerged leaf
    const Member late = new_member("late");
    struct Case {
        const char* name;
        std::function<PublicTree(const PublicTree&)> copy_changed;  // changes a copy
        std::function<PublicTree(PublicTree)> moved_changed;         // changes a tree given up
    };
    const std::vector<mls::HPKEPublicKey> keys = [&] {
        std::vector<mls::HPKEPublicKey> k;
        for (size_t i = 0; i < g.tree.filtered_direct_path(4).size(); ++i) k.push_back(Bytes(32, uint8_t(0x40 + i)));
        return k;
    }();
    const Case cases[] = {
        {"add", [&](const PublicTree& t) { return t.add_leaf(late.leaf).tree; },
         [&](PublicTree t) { return std::move(t).add_leaf(late.leaf).tree; }},
        {"update", [&](const PublicTree& t) { return t.update_leaf(2, late.leaf); },
         [&](PublicTree t) { return std::move(t).update_leaf(2, late.leaf); }},
        {"remove", [&](const PublicTree& t) { return t.remove_leaf(6); },
         [&](PublicTree t) { return std::move(t).remove_leaf(6); }},
        {"merge a path", [&](const PublicTree& t) { return t.merge_path(4, keys).tree; },
         [&](PublicTree t) { return std::move(t).merge_path(4, keys).tree; }},
        {"set a leaf", [&](const PublicTree& t) { return t.with_leaf(4, late.leaf); },
         [&](PublicTree t) { return std::move(t).with_leaf(4, late.leaf); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const PublicTree original = g.tree;
        const Bytes hash = original.tree_hash();  // kept before the copies change
        const Bytes encoded = original.encode();
        for (int moved = 0; moved < 2; ++moved) {
            PublicTree copy = original;
            PublicTree changed = moved ? c.moved_changed(copy) : c.copy_changed(copy);
            EXPECT_NE(changed.encode(), encoded);
            EXPECT_EQ(changed.tree_hash(), PublicTree::decode(changed.encode()).tree_hash());
            EXPECT_EQ(PublicTree::decode(changed.encode()).encode(), changed.encode());
            EXPECT_EQ(copy.encode(), encoded);
            EXPECT_EQ(copy.tree_hash(), hash);
        }
        EXPECT_EQ(original.encode(), encoded);
        EXPECT_EQ(original.tree_hash(), hash);
        EXPECT_EQ(PublicTree::decode(encoded).tree_hash(), hash);
    }
}

}  // namespace
