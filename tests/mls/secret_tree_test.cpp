// The secret tree's limits, key deletion and lazy derivation.
#include "mls/secret_tree.h"

#include <gtest/gtest.h>

#include "mls/tree_math.h"

namespace {

using mls::RatchetType;
using mls::SecretTree;

// A fixed 32-byte secret shared by every tree built here, so separately built trees hand out equal
// keys and can be compared key for key.
const mls::Secret kEncryptionSecret(mls::Bytes(32, 0x42));
// A tolerance of 5 keeps the kept-key window small enough to trace by hand: after generation 20 is
// used, only 15..19 are kept.
const mls::RatchetLimits kEngineLimits{5, 1000};  // out-of-order tolerance, maximum forward distance

// The default of four leaves gives a seven-node tree, and all trees share the same secret and
// limits.
SecretTree tree(uint32_t leaves = 4) { return SecretTree(kEncryptionSecret, leaves, kEngineLimits); }

// Every node slot's secret, empty where none is held.
std::vector<mls::Secret> node_secrets(const SecretTree& t) {
    std::vector<mls::Secret> out;
    // Walks every slot from 0 to width()-1, so two trees are compared position by position,
    // including slots that were never derived or were already deleted.
    for (uint32_t x = 0; x < t.width(); ++x) out.push_back(t.node_secret(x));
    return out;
}

std::vector<uint32_t> leaves_used(const SecretTree& t) {
    std::vector<uint32_t> out;
    // Gathers the leaves whose ratchets exist, in the order for_each_ratchets visits them; the
    // restore test expects that order to be ascending.
    t.for_each_ratchets([&](uint32_t leaf, const mls::LeafRatchets&) { out.push_back(leaf); });
    return out;
}

// Whether the key of that generation is still handed out.
bool available(SecretTree t, uint32_t gen) {
    // The tree is taken by value, so a successful probe uses up the key only in this copy and the
    // caller can probe the same tree again.
    try {
        t.key_for(1, RatchetType::application, gen);
        return true;
    } catch (const mls::Error&) {
        return false;
    }
}

TEST(SecretTreeLimits, AcceptsGenerationsWithinTheWindowOnly) {
    // After generation 10 is used, the next is 11: ahead up to 11 + 1000,
    // behind down to 10 - 5.
    auto t = tree();
    t.key_for(1, RatchetType::application, 10);
    struct Case {
        uint32_t gen;
        bool ok;
    };
    // 11 and 1011 are the two ends of the forward range and 5 is the oldest kept skip; 1012 and 4
    // are each one past an end, and 0 is farther behind.
    const Case cases[] = {{1011, true}, {1012, false}, {11, true}, {9, true}, {5, true}, {4, false}, {0, false}};
    for (const auto& c : cases) EXPECT_EQ(available(t, c.gen), c.ok) << "generation " << c.gen;

    auto fresh = tree();
    // On a fresh tree the next generation is 0, so the forward limit ends at 0 + 1000.
    EXPECT_TRUE(available(fresh, 1000));
    EXPECT_FALSE(available(fresh, 1001));
}

TEST(SecretTreeLimits, RefusalChangesNothing) {
    auto t = tree();
    t.key_for(1, RatchetType::application, 3);
    // A copy taken before the refused calls serves as the baseline, because a copy keeps its own
    // state.
    auto expected = t;
    // After 3 is used, the next generation is 4 and the farthest allowed is 4 + 1000 = 1004, so
    // this asks for 1005.
    EXPECT_THROW(t.key_for(1, RatchetType::application, 3 + 1 + 1001), mls::Error);
    EXPECT_THROW(t.key_for(0, RatchetType::handshake, 2000), mls::Error);  // an unused leaf stays underived
    EXPECT_THROW(t.key_for(4, RatchetType::handshake, 0), mls::Error);     // no such leaf
    EXPECT_EQ(node_secrets(t), node_secrets(expected));
    EXPECT_EQ(leaves_used(t), leaves_used(expected));
    // Generation 4 still yields the baseline's key, which shows that no refused call advanced the
    // ratchet.
    EXPECT_EQ(t.key_for(1, RatchetType::application, 4).key, expected.key_for(1, RatchetType::application, 4).key);
}

TEST(SecretTreeLimits, AKeyIsHandedOutOnce) {
    auto t = tree();
    auto k7 = t.key_for(2, RatchetType::handshake, 7);
    EXPECT_THROW(t.key_for(2, RatchetType::handshake, 7), mls::Error);  // the newest
    auto k5 = t.key_for(2, RatchetType::handshake, 5);                   // skipped, kept
    EXPECT_THROW(t.key_for(2, RatchetType::handshake, 5), mls::Error);
    // A skipped key comes from its own generation and is not a copy of the newest key.
    EXPECT_NE(k5.key, k7.key);
    // The other ratchet of the leaf is independent.
    EXPECT_NO_THROW(t.key_for(2, RatchetType::application, 7));

    // Sending takes the generations in order and never repeats one.
    auto s = tree();
    EXPECT_EQ(s.next_key(0, RatchetType::application).generation, 0u);
    EXPECT_EQ(s.next_key(0, RatchetType::application).generation, 1u);
    // A generation taken by next_key counts as used, so key_for refuses it as well.
    EXPECT_THROW(s.key_for(0, RatchetType::application, 1), mls::Error);
}

TEST(SecretTreeLimits, SkippedKeysOutsideTheToleranceAreDropped) {
    auto t = tree();
    t.key_for(3, RatchetType::application, 20);
    ASSERT_NE(t.ratchets_of(3), nullptr);
    const auto& r = t.ratchets_of(3)->application;
    // Jumping from 0 to 20 skips 0..19, and only the last five of those, 15..19, are kept.
    ASSERT_EQ(r.kept.size(), 5u);
    EXPECT_EQ(r.kept.front().generation, 15u);
    EXPECT_EQ(r.kept.back().generation, 19u);
    t.key_for(3, RatchetType::application, 23);  // the window moves to 18..22
    std::vector<uint32_t> gens;
    for (const auto& k : t.ratchets_of(3)->application.kept) gens.push_back(k.generation);
    // 15..17 fall out of the window, and 20 is absent because it was handed out and never kept.
    EXPECT_EQ(gens, (std::vector<uint32_t>{18, 19, 21, 22}));
}

TEST(SecretTree, DeletesNodeSecretsOnceTheirChildrenAreDerived) {
    auto t = tree(4);  // nodes 0..6, root 3, parents 1 and 5
    t.key_for(0, RatchetType::application, 0);
    std::vector<bool> held;
    // A slot is marked true while it still holds a secret.
    for (const auto& n : node_secrets(t)) held.push_back(!n.empty());
    // Root and node 1 are split; leaf 0 became its ratchets; leaf 1 and node 5 wait.
    EXPECT_EQ(held, (std::vector<bool>{false, false, true, false, false, true, false}));
    // Leaf 3 sits at node 6; reaching it splits node 5 and leaves its other child, node 4 (leaf
    // 2), waiting alongside node 2.
    t.key_for(3, RatchetType::handshake, 0);
    for (const auto& n : node_secrets(t)) held.push_back(!n.empty());
    // held was appended to, so the second snapshot is in entries 7..13.
    EXPECT_EQ(std::vector<bool>(held.begin() + 7, held.end()),
              (std::vector<bool>{false, false, true, false, true, false, false}));
}

TEST(SecretTree, KeysDoNotDependOnTheOrderLeavesAreUsed) {
    auto forward = tree(8), backward = tree(8);
    std::vector<mls::Secret> a(8), b(8);
    for (uint32_t l = 0; l < 8; ++l) a[l] = forward.key_for(l, RatchetType::handshake, 2).key;
    // l-- > 0 counts down from 7 to 0 without wrapping the unsigned index.
    for (uint32_t l = 8; l-- > 0;) b[l] = backward.key_for(l, RatchetType::handshake, 2).key;
    EXPECT_EQ(a, b);
    // Once every leaf has ratchets, no node secret is left anywhere in the tree.
    for (const auto& n : node_secrets(forward)) EXPECT_TRUE(n.empty()) << "every node secret is consumed";
}

TEST(SecretTree, ACopyKeepsItsOwnKeys) {
    auto t = tree();
    auto copy = t;
    auto k = t.key_for(1, RatchetType::application, 0);
    // The copy was taken before generation 0 was used, so it still hands that key out and it
    // matches; only the original refuses it.
    EXPECT_EQ(copy.key_for(1, RatchetType::application, 0).key, k.key);
    EXPECT_THROW(t.key_for(1, RatchetType::application, 0), mls::Error);
}

TEST(SecretTree, RefusesALeafCountThatIsNotAPowerOfTwo) {
    // 3 is not a power of two and 0 gives no tree, while a single leaf is accepted.
    EXPECT_THROW(SecretTree(kEncryptionSecret, 3), mls::Error);
    EXPECT_THROW(SecretTree(kEncryptionSecret, 0), mls::Error);
    EXPECT_NO_THROW(SecretTree(kEncryptionSecret, 1));
}

}  // namespace

namespace {

SecretTree restored(const SecretTree& t) {
    // Builds the copy through the restore calls alone: an empty tree of the same shape, then every
    // held node secret and every leaf's ratchets.
    SecretTree r = SecretTree::restore(t.n_leaves, t.width());
    // restore takes only the shape, so the limits are copied across separately.
    r.limits = t.limits;
    t.for_each_node([&](uint32_t x, const mls::Secret& s) { r.restore_node(x, s); });
    t.for_each_ratchets([&](uint32_t leaf, const mls::LeafRatchets& lr) { r.restore_ratchets(leaf, lr); });
    return r;
}

}  // namespace

TEST(SecretTree, RestoredFromItsHeldSecretsItHandsOutTheSameKeys) {
    auto t = tree(8);
    t.key_for(5, RatchetType::application, 3);
    t.key_for(0, RatchetType::handshake, 0);
    auto r = restored(t);
    EXPECT_EQ(node_secrets(r), node_secrets(t));
    EXPECT_EQ(leaves_used(r), (std::vector<uint32_t>{0, 5}));
    // The pairs cover a kept skipped key (5,1), the next generation of a used ratchet (5,4), the
    // untouched application ratchet of a leaf used only for handshake (0,1), and unused leaves 7
    // and 2 that are still derived from node secrets.
    const std::vector<std::pair<uint32_t, uint32_t>> uses{{5, 1}, {5, 4}, {0, 1}, {7, 0}, {2, 9}};
    for (const auto& [leaf, gen] : uses)
        EXPECT_EQ(r.key_for(leaf, RatchetType::application, gen).key, t.key_for(leaf, RatchetType::application, gen).key)
            << "leaf " << leaf << " generation " << gen;
    EXPECT_THROW(r.key_for(5, RatchetType::application, 4), mls::Error) << "a used key stays used";
}

TEST(SecretTree, RestoringRefusesASlotOutsideTheTree) {
    // Four leaves with width 7 allow node slots 0..6 and leaves 0..3.
    auto t = SecretTree::restore(4, 7);
    EXPECT_THROW(t.restore_node(7, kEncryptionSecret), mls::Error);
    EXPECT_THROW(t.restore_ratchets(4, {}), mls::Error);
    EXPECT_NO_THROW(t.restore_node(6, kEncryptionSecret));
    EXPECT_NO_THROW(t.restore_ratchets(3, {}));
}

TEST(SecretTree, CopiesTakenAtEachStepKeepTheirOwnState) {
    auto t = tree(16);
    std::vector<SecretTree> copies;
    std::vector<std::vector<mls::Secret>> nodes_then;
    for (uint32_t leaf = 0; leaf < 16; leaf += 3) {
        copies.push_back(t);
        nodes_then.push_back(node_secrets(t));
        t.key_for(leaf, RatchetType::handshake, 0);
    }
    for (size_t i = 0; i < copies.size(); ++i) {
        EXPECT_EQ(node_secrets(copies[i]), nodes_then[i]) << "copy " << i;
        EXPECT_EQ(leaves_used(copies[i]).size(), i) << "copy " << i;
    }
}
