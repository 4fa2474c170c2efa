/*
 * Checks sender-data key and nonce derivation and SecretTree's per-leaf handshake and application
 * ratchets against secret-tree.json for vectors::kSuite. One tree is built per case with as many
 * leaves as the case lists. Each listed generation of each leaf is requested from that one tree in
 * order, so the tree is queried repeatedly rather than rebuilt.
 */
#include "mls/secret_tree.h"
#include "tests/mls/vectors/vectors.h"

namespace {

using vectors::hex;

TEST(SecretTree, MatchesEveryVector) {
    VECTORS_LOAD_OR_SKIP(cases, "secret-tree.json");
    int skipped = 0, checked = 0;
    for (const auto& c : cases) {
        if (c["cipher_suite"] != vectors::kSuite) {
            ++skipped;
            continue;
        }
        ++checked;
        const auto& sd = c["sender_data"];
        const mls::Secret sender_data_secret(hex(sd["sender_data_secret"]));
        const auto ciphertext = hex(sd["ciphertext"]);
        // The sender-data key and nonce depend on the ciphertext as well as the secret, so both
        // come from the vector.
        EXPECT_EQ(mls::sender_data_key(sender_data_secret, ciphertext).bytes(), hex(sd["key"]));
        EXPECT_EQ(mls::sender_data_nonce(sender_data_secret, ciphertext).bytes(), hex(sd["nonce"]));

        const auto& leaves = c["leaves"];
        mls::SecretTree tree(mls::Secret(hex(c["encryption_secret"])), uint32_t(leaves.size()));
        for (uint32_t leaf = 0; leaf < leaves.size(); ++leaf) {
            for (const auto& g : leaves[leaf]) {
                const uint32_t gen = g["generation"];
                SCOPED_TRACE("n_leaves=" + std::to_string(leaves.size()) + " leaf=" + std::to_string(leaf) +
                             " generation=" + std::to_string(gen));
                // The generation is asked for explicitly and must come back unchanged; the
                // handshake and application ratchets are queried separately for the same leaf and
                // generation.
                auto hs = tree.key_for(leaf, mls::RatchetType::handshake, gen);
                EXPECT_EQ(hs.generation, gen);
                EXPECT_EQ(hs.key.bytes(), hex(g["handshake_key"]));
                EXPECT_EQ(hs.nonce.bytes(), hex(g["handshake_nonce"]));
                auto app = tree.key_for(leaf, mls::RatchetType::application, gen);
                EXPECT_EQ(app.key.bytes(), hex(g["application_key"]));
                EXPECT_EQ(app.nonce.bytes(), hex(g["application_nonce"]));
            }
        }
    }
    EXPECT_GT(checked, 0);
    report_skipped_suites("secret-tree", skipped);
}

}  // namespace
