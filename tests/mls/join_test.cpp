// Joining from a Welcome whose ratchet tree was altered by the member that
// sent it: the GroupInfo is signed again by that member over the altered
// tree's hash, so signature, tree hash and confirmation tag all hold, and
// only the chain of parent hashes tells that the tree is not one the group
// built. The joiner must refuse it and store nothing.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "mls/codec.h"
#include "mls/group.h"
#include "mls/key_schedule.h"
#include "mls/welcome.h"

namespace {

using mls::Bytes;
using mls::RatchetTree;

struct Member {
    mls::Secret sig_priv;
    mls::CredentialWithKey cred;

    explicit Member(const std::string& name) {
        auto kp = mls::ed25519_generate();
        sig_priv = kp.priv;
        cred.credential = mls::BasicCredential{mls::to_bytes(name)};
        cred.signature_key = kp.pub;
    }
};

mls::ParentNode& parent_at(RatchetTree& t, size_t node) { return t.at(node)->get<mls::ParentNode>(); }

// The Welcome made again with the tree in its GroupInfo changed by `alter`:
// the tree hash in the GroupContext recomputed, the confirmation tag of
// that context, the sender's signature, and both encryptions.
mls::Welcome with_altered_tree(const mls::Welcome& welcome, const mls::KeyPackageBundle& joiner,
                               const mls::Secret& sender_priv, const std::function<void(RatchetTree&)>& alter) {
    const mls::GroupSecrets secrets = mls::decrypt_group_secrets(welcome, joiner.key_package, joiner.init_priv);
    const mls::Secret psk = mls::zero_secret();
    mls::GroupInfo info = mls::decrypt_group_info(welcome, secrets.joiner_secret, psk);

    mls::PublicTree tree;
    for (mls::Extension& ext : info.extensions) {
        if (ext.extension_type != mls::ExtensionType::ratchet_tree) continue;
        RatchetTree nodes = mls::PublicTree::decode(ext.extension_data).to_ratchet_tree();
        alter(nodes);
        tree = mls::PublicTree::from_ratchet_tree(std::move(nodes));
        ext.extension_data = tree.encode();
    }
    mls::GroupInfoTBS tbs = info;
    tbs.group_context.tree_hash = tree.tree_hash();
    const mls::EpochSecrets epoch =
        mls::derive_epoch_secrets(secrets.joiner_secret, psk, mls::encode(tbs.group_context));
    tbs.confirmation_tag = mls::confirmation_tag(epoch.confirmation_key, tbs.group_context.confirmed_transcript_hash);

    mls::Welcome out;
    out.cipher_suite = welcome.cipher_suite;
    out.encrypted_group_info = mls::encrypt_group_info(mls::sign_group_info(tbs, sender_priv), secrets.joiner_secret, psk);
    out.secrets = {mls::encrypt_group_secrets(joiner.key_package, secrets, out.encrypted_group_info)};
    return out;
}

TEST(Join, WelcomeWithABrokenParentHashChainIsRefused) {
    // A adds B, C and D, each commit with a path: the tree has four leaves
    // and A's direct path, nodes 1 and 3 (the root), carries keys.
    Member a("a");
    mls::MemoryStorage a_store;
    mls::GroupUpdate group = mls::create_group(a_store, mls::to_bytes("join-group"), mls::default_create_config(),
                                               a.cred, a.sig_priv);
    Member d("d");
    const mls::KeyPackageBundle d_package = mls::build_key_package(d.cred, d.sig_priv);
    for (const char* name : {"b", "c"}) {
        Member m(name);
        auto r = mls::commit_add_member(group.state, mls::build_key_package(m.cred, m.sig_priv).key_package,
                                        a.sig_priv);
        group = mls::merge_pending_commit(r.state);
    }
    auto r = mls::commit_add_member(group.state, d_package.key_package, a.sig_priv);
    ASSERT_TRUE(r.welcome);
    const mls::Welcome welcome = r.welcome->message.get<mls::Welcome>();

    struct Case {
        const char* name;
        std::function<void(RatchetTree&)> alter;
        bool joins;
    };
    const Case cases[] = {
        {"tree unchanged", [](RatchetTree&) {}, true},
        {"parent hash of node 1", [](RatchetTree& t) { parent_at(t, 1).parent_hash.back() ^= 1; }, false},
        {"key of node 1", [](RatchetTree& t) { parent_at(t, 1).encryption_key.back() ^= 1; }, false},
        {"a parent hash on the root", [](RatchetTree& t) { parent_at(t, 3).parent_hash = Bytes(32, 7); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const mls::Welcome altered = with_altered_tree(welcome, d_package, a.sig_priv, c.alter);
        mls::MemoryStorage d_store;
        d_store.apply(mls::store_key_package(d_package));
        const std::string stored = d_store.dump().dump();
        // Joining as a client does it: stage, then store what the join gives.
        auto join = [&] {
            d_store.apply(mls::join_group(mls::stage_welcome(d_store, mls::default_join_config(), altered)).batch);
        };
        if (c.joins) {
            join();
            EXPECT_EQ(mls::load_group(d_store, mls::to_bytes("join-group")).epoch(), 3u);
            continue;
        }
        try {
            join();
            ADD_FAILURE() << "joined";
        } catch (const mls::Error& e) {
            EXPECT_NE(std::string(e.what()).find("parent hash"), std::string::npos) << e.what();
        }
        EXPECT_EQ(d_store.dump().dump(), stored);
    }
}

}  // namespace
