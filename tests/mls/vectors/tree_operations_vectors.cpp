/*
 * Replays each tree-operations.json case of suite vectors::kSuite. It decodes tree_before and
 * checks its round-trip encoding and its tree hash, then applies the decoded proposal through
 * apply and compares the new tree's encoding and hash with tree_after. Cases of other suites are
 * only counted and reported.
 */
#include "mls/messages.h"
#include "mls/ratchet_tree.h"
#include "tests/mls/vectors/vectors.h"

namespace {

using mls::PublicTree;

// Applies the proposal as the member `sender` sent it.
PublicTree apply(const PublicTree& tree, const mls::Proposal& proposal, uint32_t sender) {
    // For Add only the .tree part of add_leaf's result is kept; sender plays no part.
    if (const auto* add = proposal.get_if<mls::Add>()) return tree.add_leaf(add->key_package.leaf_node).tree;
    // Update is the only kind that uses sender, because the replaced leaf is the sender's own.
    if (const auto* update = proposal.get_if<mls::Update>()) return tree.update_leaf(sender, update->leaf_node);
    if (const auto* remove = proposal.get_if<mls::Remove>()) return tree.remove_leaf(remove->removed);
    throw mls::Error("unexpected proposal type");
}

TEST(TreeOperations, EachProposalGivesTheExpectedTree) {
    VECTORS_LOAD_OR_SKIP(cases, "tree-operations.json");
    int skipped = 0, run = 0;
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        if (c["cipher_suite"].get<uint16_t>() != vectors::kSuite) {
            ++skipped;
            continue;
        }
        SCOPED_TRACE("case " + std::to_string(i));
        const auto before = PublicTree::decode(vectors::hex(c["tree_before"]));
        EXPECT_EQ(before.encode(), vectors::hex(c["tree_before"]));
        EXPECT_EQ(before.tree_hash(), vectors::hex(c["tree_hash_before"]));

        const auto proposal = mls::decode_exact<mls::Proposal>(vectors::hex(c["proposal"]));
        const auto after = apply(before, proposal, c["proposal_sender"].get<uint32_t>());
        EXPECT_EQ(after.encode(), vectors::hex(c["tree_after"]));
        EXPECT_EQ(after.tree_hash(), vectors::hex(c["tree_hash_after"]));
        ++run;
    }
    // Without this, a file with no case of this suite would pass with nothing checked.
    EXPECT_GT(run, 0);
    report_skipped_suites("tree-operations", skipped);
}

}  // namespace
