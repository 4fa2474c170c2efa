/*
 * Checks TreeKEM against treekem.json. For each case of vectors::kSuite, run_case decodes the
 * ratchet tree, builds a GroupContext from the case, and loads every member's private state with
 * load_members. Each recorded update path is merged into the case's tree, and every other member
 * processes it; their path secret, commit secret and tree hash must equal the vector. The sender
 * then creates a fresh path of its own, and every other member must reach the same commit secret,
 * path secret and encoded tree as the creator.
 */
#include <map>

#include "mls/messages.h"
#include "mls/treekem.h"
#include "tests/mls/vectors/vectors.h"

namespace {

using mls::Bytes;
using mls::PublicTree;
using mls::Secret;
using mls::TreeKEMPrivate;

// One leaf's keys: the TreeKEM private state used for decryption, and a signing key that is used
// only when this member creates the fresh path.
struct Member {
    TreeKEMPrivate priv;
    Secret signature_priv;
};

// The private states of leaves_private, each checked against the tree.
std::map<uint32_t, Member> load_members(const nlohmann::json& c, const PublicTree& tree) {
    std::map<uint32_t, Member> out;
    for (const auto& l : c["leaves_private"]) {
        uint32_t index = l["index"];
        Member m;
        m.priv.leaf_index = index;
        m.priv.leaf_priv = Secret(vectors::hex(l["encryption_priv"]));
        m.signature_priv = Secret(vectors::hex(l["signature_priv"]));
        // Each path secret is turned into its node's private key through node_key_pair, so
        // path_keys maps node index to key rather than to secret.
        for (const auto& ps : l["path_secrets"])
            m.priv.path_keys[ps["node"].get<uint32_t>()] = mls::node_key_pair(Secret(vectors::hex(ps["path_secret"]))).priv;
        EXPECT_TRUE(mls::private_state_consistent(tree, m.priv)) << "leaf " << index;
        out.emplace(index, std::move(m));
    }
    return out;
}

void run_case(const nlohmann::json& c) {
    const PublicTree tree = PublicTree::decode(vectors::hex(c["ratchet_tree"]));
    ASSERT_TRUE(tree.parent_hashes_valid());

    mls::GroupContext context;
    context.cipher_suite = mls::CipherSuite(vectors::kSuite);
    context.group_id = vectors::hex(c["group_id"]);
    context.epoch = c["epoch"].get<uint64_t>();
    // tree_hash is computed from the decoded tree, not read from the case, so the context matches
    // the tree that each receiver holds.
    context.tree_hash = tree.tree_hash();
    context.confirmed_transcript_hash = vectors::hex(c["confirmed_transcript_hash"]);

    const std::map<uint32_t, Member> members = load_members(c, tree);
    // members.at(sender) and both receiver loops rely on every member leaf having private state,
    // so a gap stops the case here.
    for (uint32_t leaf : tree.member_leaves()) ASSERT_TRUE(members.count(leaf)) << "no private state for leaf " << leaf;

    for (const auto& u : c["update_paths"]) {
        const uint32_t sender = u["sender"];
        SCOPED_TRACE("sender " + std::to_string(sender));
        const auto path = mls::decode_exact<mls::UpdatePath>(vectors::hex(u["update_path"]));
        const Bytes tree_hash_after = vectors::hex(u["tree_hash_after"]);
        const Secret commit_secret(vectors::hex(u["commit_secret"]));

        // Each update path is merged into the case's original tree, not into the result of the
        // previous path, so the paths are independent of one another.
        const PublicTree merged = mls::merge_update_path(tree, sender, path, context.group_id);
        EXPECT_EQ(merged.tree_hash(), tree_hash_after);
        EXPECT_TRUE(merged.parent_hashes_valid());

        for (const auto& [j, member] : members) {
            if (j == sender) continue;
            SCOPED_TRACE("receiver " + std::to_string(j));
            auto r = mls::process_update_path(tree, member.priv, sender, path, context);
            // The vector's path_secrets array is indexed by the receiver's leaf index j.
            EXPECT_EQ(r.path_secret.bytes(), vectors::hex(u["path_secrets"][j]));
            EXPECT_EQ(r.commit_secret, commit_secret);
            EXPECT_EQ(r.tree_hash, tree_hash_after);
            EXPECT_TRUE(mls::private_state_consistent(r.tree, r.priv));
        }

        // A path of our own from the same member reaches everyone alike.
        const Member& committer = members.at(sender);
        // The sender's current leaf node is the basis for the new one. The created secrets are not
        // in the vector, so the receivers are compared with created's own values.
        auto created = mls::create_update_path(tree, sender, *tree.leaf(sender), committer.signature_priv, context);
        EXPECT_TRUE(created.tree.parent_hashes_valid());
        EXPECT_TRUE(created.tree.verify_leaf_signature(sender, context.group_id));
        EXPECT_TRUE(mls::private_state_consistent(created.tree, created.priv));
        for (const auto& [j, member] : members) {
            if (j == sender) continue;
            SCOPED_TRACE("receiver of the new path " + std::to_string(j));
            auto r = mls::process_update_path(tree, member.priv, sender, created.path, context);
            EXPECT_EQ(r.commit_secret, created.commit_secret);
            EXPECT_EQ(r.path_secret, created.path_secret_for(j));
            EXPECT_EQ(r.tree.encode(), created.tree.encode());
            EXPECT_TRUE(mls::private_state_consistent(r.tree, r.priv));
        }
    }
}

TEST(TreeKEM, EveryPathIsProcessedByEveryMember) {
    VECTORS_LOAD_OR_SKIP(cases, "treekem.json");
    int skipped = 0, run = 0;
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        if (c["cipher_suite"].get<uint16_t>() != vectors::kSuite) {
            ++skipped;
            continue;
        }
        SCOPED_TRACE("case " + std::to_string(i));
        // ASSERT failures inside run_case return only from run_case, so a failing case still lets
        // the later cases run and be counted.
        run_case(c);
        ++run;
    }
    EXPECT_GT(run, 0);
    report_skipped_suites("treekem", skipped);
}

}  // namespace
