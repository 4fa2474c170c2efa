// The passive client scenarios: join from a Welcome with the given key
// package and keys, then follow the group's epochs, checking the epoch
// authenticator each time. Every passive-client-*.json file of the vectors
// folder is run.
#include "mls/group.h"

#include "mls/codec.h"
#include "tests/mls/vectors/vectors.h"

namespace {

using vectors::hex;

mls::MLSMessage message(const nlohmann::json& j) { return mls::decode_exact<mls::MLSMessage>(hex(j)); }

// A KeyPackage given bare or inside an MLSMessage.
mls::KeyPackage key_package(const mls::Bytes& bytes) {
    try {
        return mls::decode_exact<mls::MLSMessage>(bytes).message.get<mls::KeyPackage>();
    } catch (const mls::Error&) {
        return mls::decode_exact<mls::KeyPackage>(bytes);
    }
}

// Why the library cannot follow an epoch (external commits and ReInit are
// not supported), or empty.
std::string unsupported(const nlohmann::json& epoch) {
    auto commit = message(epoch["commit"]);
    if (const auto* pm = commit.message.get_if<mls::PublicMessage>()) {
        if (pm->content.sender.tag() == mls::SenderType::new_member_commit) return "an external commit";
        for (const auto& por : pm->content.content.get<mls::Commit>().proposals)
            if (const auto* p = por.get_if<mls::Proposal>(); p && p->tag() == mls::ProposalType::reinit)
                return "a ReInit";
    }
    for (const auto& pj : epoch["proposals"]) {
        auto p = message(pj);
        if (const auto* pm = p.message.get_if<mls::PublicMessage>())
            if (pm->content.content.get<mls::Proposal>().tag() == mls::ProposalType::reinit) return "a ReInit";
    }
    return {};
}

// A client that follows a group keeps the resumption PSKs of the epochs it
// went through: a commit may name the PSK of any of them, the epoch it
// joined at included. (The engine keeps none; the library's default.)
mls::JoinConfig following_config(size_t epochs) {
    mls::JoinConfig config = mls::default_join_config();
    config.number_of_resumption_psks = uint32_t(epochs) + 1;
    return config;
}

// Runs one case; returns why it stopped early, or empty.
std::string run_case(const nlohmann::json& c) {
    const auto kp = key_package(hex(c["key_package"]));
    mls::KeyPackageBundle bundle{kp, mls::Secret(hex(c["init_priv"])), mls::Secret(hex(c["encryption_priv"]))};
    const mls::Secret sig_priv(hex(c["signature_priv"]));
    EXPECT_EQ(mls::x25519_public_key(bundle.init_priv), kp.init_key);
    EXPECT_EQ(mls::x25519_public_key(bundle.encryption_priv), kp.leaf_node.encryption_key);
    EXPECT_EQ(mls::ed25519_public_key(sig_priv), kp.leaf_node.signature_key);

    mls::MemoryStorage storage;
    storage.apply(mls::store_key_package(bundle));
    mls::PskSource psks;
    for (const auto& p : c["external_psks"]) psks.external.push_back({hex(p["psk_id"]), mls::Secret(hex(p["psk"]))});
    std::optional<mls::RatchetTree> tree;
    if (!c["ratchet_tree"].is_null()) tree = mls::decode_exact<mls::RatchetTree>(hex(c["ratchet_tree"]));

    auto welcome = message(c["welcome"]).message.get<mls::Welcome>();
    auto joined = mls::join_group(mls::stage_welcome(storage, following_config(c["epochs"].size()), welcome, tree, psks));
    storage.apply(joined.batch);
    mls::GroupState state = joined.state;
    EXPECT_EQ(mls::epoch_authenticator(state).bytes(), hex(c["initial_epoch_authenticator"]));

    size_t n = 0;
    for (const auto& epoch : c["epochs"]) {
        SCOPED_TRACE("epoch " + std::to_string(n++));
        if (auto why = unsupported(epoch); !why.empty()) return why;
        mls::ProcessOptions options{mls::ProposalPolicy::keep, psks};
        for (const auto& pj : epoch["proposals"]) {
            auto p = mls::process_message(state, message(pj), options);
            EXPECT_EQ(p.kind, mls::Processed::Kind::proposal);
            storage.apply(p.batch);
            state = p.state;
        }
        auto p = mls::process_message(state, message(epoch["commit"]), options);
        if (p.kind != mls::Processed::Kind::commit) {
            ADD_FAILURE() << "the commit is not a commit";
            return {};
        }
        storage.apply(p.batch);
        auto merged = mls::merge_staged_commit(p.state, *p.commit);
        storage.apply(merged.batch);
        EXPECT_EQ(mls::epoch_authenticator(merged.state).bytes(), hex(epoch["epoch_authenticator"]));
        // Follow on from the stored state.
        state = mls::load_group(storage, merged.state.group_id());
    }
    return {};
}

TEST(PassiveClient, FollowsEveryScenario) {
    const auto files = vectors::files_with_prefix("passive-client-");
    if (files.empty()) VECTORS_MISSING("no passive-client-*.json in " << vectors::dir().string());
    for (const auto& path : files) {
        const std::string file = path.filename().string();
        SCOPED_TRACE(file);
        auto cases = vectors::load(file);
        ASSERT_TRUE(cases);
        int skipped = 0, run = 0, stopped = 0;
        for (size_t i = 0; i < cases->size(); ++i) {
            const auto& c = (*cases)[i];
            if (c["cipher_suite"] != vectors::kSuite) {
                ++skipped;
                continue;
            }
            SCOPED_TRACE("case " + std::to_string(i));
            ++run;
            try {
                if (auto why = run_case(c); !why.empty()) {
                    ++stopped;
                    std::cout << "[ note ] " << file << " case " << i << " stops at " << why << " (not supported)\n";
                }
            } catch (const mls::Error& e) {
                ADD_FAILURE() << e.what();
            }
        }
        EXPECT_GT(run, 0);
        std::cout << "[ note ] " << file << ": " << run << " case(s) of suite 1 run, " << stopped
                  << " stopped early\n";
        report_skipped_suites(file.c_str(), skipped);
    }
}

}  // namespace
