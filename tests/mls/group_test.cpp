// Groups of several members in memory: adds and removes in varying orders,
// messages between every pair, agreement on the epoch and its
// authenticator, and save-and-load of every member between operations; the
// refusals that must leave a member's stored state as it was.
#include "mls/group.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "mls/codec.h"
#include "mls/framing.h"
#include "mls/group_internal.h"
#include "mls/labels.h"
#include "mls/welcome.h"

namespace {

using mls::Bytes;
using mls::MLSMessage;

// One client: its signature key, its storage, and its view of the group.
struct Client {
    std::string name;
    mls::Secret sig_priv;
    mls::CredentialWithKey cred;
    mls::MemoryStorage storage;
    std::optional<mls::GroupState> state;

    explicit Client(std::string n) : name(std::move(n)) {
        auto kp = mls::ed25519_generate();
        sig_priv = kp.priv;
        cred.credential = mls::BasicCredential{mls::to_bytes(name)};
        cred.signature_key = kp.pub;
    }

    void keep(const mls::GroupUpdate& u) {
        storage.apply(u.batch);
        state = u.state;
    }
    mls::KeyPackage key_package(const mls::KeyPackageOptions& options = {}) {
        auto bundle = mls::build_key_package(cred, sig_priv, options);
        storage.apply(mls::store_key_package(bundle));
        return bundle.key_package;
    }
    // Saves the storage as JSON, reloads it and loads the group from it.
    void reload() {
        const auto gid = state->group_id();
        storage = mls::MemoryStorage::load(mls::Json::parse(storage.dump().dump()));
        state = mls::load_group(storage, gid);
    }
    std::string stored() const { return storage.dump().dump(); }
};

const Bytes kGroupId = mls::to_bytes("group-one");

// A leaf that is blank or was cut off when the tree shrank.
bool blank(const mls::PublicTree& tree, uint32_t leaf) { return leaf >= tree.leaf_count() || !tree.leaf(leaf); }

// A group and its members by leaf index; each operation brings every member
// to the new epoch and reloads every member from its saved storage.
class Sim {
public:
    std::map<uint32_t, Client*> members;
    std::vector<std::unique_ptr<Client>> all;

    Client& creator() {
        Client& c = fresh();
        c.keep(mls::create_group(c.storage, kGroupId, mls::default_create_config(), c.cred, c.sig_priv));
        members[0] = &c;
        return c;
    }

    Client& fresh() {
        all.push_back(std::make_unique<Client>("client-" + std::to_string(all.size())));
        return *all.back();
    }

    // `by` commits the add of a new client; returns the new member's leaf.
    uint32_t add(uint32_t by) {
        Client& joiner = fresh();
        auto kp = joiner.key_package();
        Client& c = *members.at(by);
        auto r = mls::commit_add_member(*c.state, kp, c.sig_priv);
        c.storage.apply(r.batch);
        c.state = r.state;
        c.reload();  // the pending commit survives a save and load
        c.keep(mls::merge_pending_commit(*c.state));
        deliver(r.commit, by);
        EXPECT_TRUE(r.welcome.has_value());
        auto staged = mls::stage_welcome(joiner.storage, mls::default_join_config(),
                                         r.welcome->message.get<mls::Welcome>());
        joiner.keep(mls::join_group(staged));
        uint32_t leaf = joiner.state->own_leaf;
        EXPECT_FALSE(members.count(leaf));
        members[leaf] = &joiner;
        settle();
        return leaf;
    }

    void remove(uint32_t by, uint32_t leaf) {
        Client& c = *members.at(by);
        auto r = mls::commit_remove_member(*c.state, leaf, c.sig_priv);
        c.storage.apply(r.batch);
        c.state = r.state;
        c.keep(mls::merge_pending_commit(*c.state));
        Client* gone = members.at(leaf);
        deliver(r.commit, by);
        EXPECT_FALSE(gone->state->active);
        EXPECT_FALSE(mls::group_exists(gone->storage, kGroupId)) << "a removed member deletes the group";
        members.erase(leaf);
        for (auto& [i, m] : members) EXPECT_TRUE(blank(m->state->tree, leaf)) << "leaf " << leaf;
        settle();
    }

    // Every member but the committer processes and merges the commit.
    void deliver(const MLSMessage& commit, uint32_t from) {
        for (auto& [leaf, m] : members) {
            if (leaf == from) continue;
            auto p = mls::process_message(*m->state, commit);
            ASSERT_EQ(p.kind, mls::Processed::Kind::commit);
            m->storage.apply(p.batch);
            m->keep(mls::merge_staged_commit(p.state, *p.commit));
        }
    }

    // Every member sends one message that every other member opens.
    void talk() {
        for (auto& [from, s] : members) {
            const Bytes text = mls::to_bytes(s->name + " at epoch " + std::to_string(s->state->epoch()));
            auto sent = mls::create_application_message(*s->state, s->sig_priv, text);
            s->storage.apply(sent.batch);
            s->state = sent.state;
            for (auto& [to, r] : members) {
                if (to == from) continue;
                auto p = mls::process_message(*r->state, sent.message);
                ASSERT_EQ(p.kind, mls::Processed::Kind::application);
                EXPECT_EQ(p.application_data, text);
                r->storage.apply(p.batch);
                r->state = p.state;
            }
        }
        reload_all();
    }

    void settle() {
        check_agreement();
        reload_all();
        check_agreement();
    }

    void check_agreement() {
        const Client& first = *members.begin()->second;
        for (auto& [leaf, m] : members) {
            EXPECT_EQ(m->state->own_leaf, leaf);
            EXPECT_EQ(m->state->epoch(), first.state->epoch()) << m->name;
            EXPECT_EQ(mls::epoch_authenticator(*m->state), mls::epoch_authenticator(*first.state)) << m->name;
            EXPECT_EQ(mls::export_ratchet_tree(*m->state), mls::export_ratchet_tree(*first.state)) << m->name;
        }
        EXPECT_EQ(mls::members(*first.state).size(), members.size());
    }

    void reload_all() {
        for (auto& [leaf, m] : members) m->reload();
    }
};

// ---- Scenarios --------------------------------------------------------------------

// Operations: "a<by>" adds a member committed by leaf <by>; "r<by>:<leaf>"
// removes a leaf; "m" has every member message every other; "=<leaf>"
// checks that the last add took that leaf.
struct Scenario {
    const char* name;
    std::vector<std::string> ops;
    size_t members_at_end;
};

const Scenario kScenarios[] = {
    {"three members, the last removed and a new one added by another",
     {"a0", "a1", "m", "r0:2", "m", "a1", "=2", "m"},
     3},
    {"a removed middle leaf stays blank and takes the next add",
     {"a0", "a0", "a2", "m", "r3:1", "m", "a2", "=1", "m"},
     4},
    {"eight members, removes in varying orders, the creator among them",
     {"a0", "a1", "a0", "a3", "a2", "a4", "a6", "m", "r3:0", "r7:5", "m", "r1:2", "a4", "=0", "a6", "=2", "a7", "=5",
      "m"},
     8},
    {"removing the right half shrinks the tree, adds grow it again",
     {"a0", "a0", "a0", "a1", "m", "r0:4", "r0:3", "r1:2", "m", "a1", "=2", "a0", "=3", "a0", "=4", "m"},
     5},
};

TEST(GroupScenarios, MembersAgreeAfterEveryOperationAndSurviveReload) {
    for (const auto& sc : kScenarios) {
        SCOPED_TRACE(sc.name);
        Sim sim;
        sim.creator();
        uint32_t last = 0;
        for (const auto& op : sc.ops) {
            SCOPED_TRACE(op);
            if (op == "m") {
                sim.talk();
            } else if (op[0] == 'a') {
                last = sim.add(uint32_t(std::stoul(op.substr(1))));
            } else if (op[0] == '=') {
                EXPECT_EQ(last, uint32_t(std::stoul(op.substr(1))));
            } else {
                auto colon = op.find(':');
                sim.remove(uint32_t(std::stoul(op.substr(1, colon - 1))), uint32_t(std::stoul(op.substr(colon + 1))));
            }
            if (::testing::Test::HasFatalFailure()) return;
        }
        EXPECT_EQ(sim.members.size(), sc.members_at_end);
    }
}

// ---- The parts the engine relies on ------------------------------------------------

TEST(KeyPackages, DefaultsAndStoredBundle) {
    Client c("alice");
    const uint64_t now = 1'700'000'000;
    auto bundle = mls::build_key_package(c.cred, c.sig_priv, {}, now);
    const auto& kp = bundle.key_package;
    const auto& lt = kp.leaf_node.source.get<mls::Lifetime>();
    EXPECT_EQ(lt.not_before, now - 3600);
    EXPECT_EQ(lt.not_after, now + 7'257'600);
    const auto& caps = kp.leaf_node.capabilities;
    EXPECT_EQ(caps.versions, std::vector{mls::ProtocolVersion::mls10});
    EXPECT_EQ(caps.cipher_suites, (std::vector{mls::CipherSuite(1), mls::CipherSuite(2), mls::CipherSuite(3),
                                               mls::CipherSuite(0x4D)}));
    EXPECT_TRUE(caps.extensions.empty());
    EXPECT_TRUE(caps.proposals.empty());
    EXPECT_EQ(caps.credentials, std::vector{mls::CredentialType::basic});
    EXPECT_TRUE(kp.extensions.empty());
    EXPECT_TRUE(kp.leaf_node.extensions.empty());
    EXPECT_FALSE(mls::is_last_resort(kp));
    const Bytes encoded = mls::encode(kp);
    EXPECT_EQ(Bytes(encoded.begin(), encoded.begin() + 4), (Bytes{0, 1, 0, 1}));
    EXPECT_NO_THROW(mls::validate_key_package(kp, now));

    c.storage.apply(mls::store_key_package(bundle));
    auto loaded = mls::load_key_package(c.storage, mls::key_package_ref(kp));
    ASSERT_TRUE(loaded);
    EXPECT_EQ(mls::encode(loaded->key_package), encoded);
    EXPECT_EQ(loaded->init_priv, bundle.init_priv);
    EXPECT_EQ(loaded->encryption_priv, bundle.encryption_priv);

    auto other = mls::build_key_package(c.cred, c.sig_priv, {}, now);
    EXPECT_NE(other.key_package.init_key, kp.init_key);
    EXPECT_NE(mls::key_package_ref(other.key_package), mls::key_package_ref(kp));
}

TEST(KeyPackages, ValidationRefusals) {
    Client c("alice");
    const uint64_t now = 1'700'000'000;
    auto with_lifetime = [&](mls::Lifetime lt) {
        mls::KeyPackageOptions options;
        options.lifetime = lt;
        return mls::build_key_package(c.cred, c.sig_priv, options, now);
    };
    auto resign = [&](mls::KeyPackageBundle& b) {
        b.key_package.signature = mls::sign_with_label(
            c.sig_priv, "KeyPackageTBS", mls::encode(static_cast<const mls::KeyPackageTBS&>(b.key_package)));
    };
    struct Case {
        const char* name;
        std::function<void(mls::KeyPackageBundle&)> spoil;
        const char* error;
    };
    const Case cases[] = {
        {"lifetime ended", [&](auto& b) { b = with_lifetime({now - 20, now - 10}); }, "lifetime"},
        {"lifetime not begun", [&](auto& b) { b = with_lifetime({now + 10, now + 20}); }, "lifetime"},
        {"key package signature", [](auto& b) { b.key_package.signature[3] ^= 1; }, "signature"},
        {"leaf signature", [](auto& b) { b.key_package.leaf_node.signature[3] ^= 1; }, "signature"},
        {"init key equals encryption key",
         [&](auto& b) {
             b.key_package.init_key = b.key_package.leaf_node.encryption_key;
             resign(b);
         },
         "init key"},
        {"extension not in capabilities",
         [&](auto& b) {
             b.key_package.extensions.push_back({mls::ExtensionType(0x0A0A), {}});
             resign(b);
         },
         "capabilities"},
        {"version", [](auto& b) { b.key_package.version = mls::ProtocolVersion(2); }, "version"},
    };
    for (const auto& k : cases) {
        auto b = mls::build_key_package(c.cred, c.sig_priv, {}, now);
        k.spoil(b);
        try {
            mls::validate_key_package(b.key_package, now);
            ADD_FAILURE() << k.name << " accepted";
        } catch (const mls::Error& e) {
            EXPECT_NE(std::string(e.what()).find(k.error), std::string::npos) << k.name << ": " << e.what();
        }
    }
}

TEST(Group, CreationConfigurationAndLoading) {
    Client c("alice");
    const uint64_t t = 1'700'000'000;
    auto cfg = mls::default_create_config(t);
    auto u = mls::create_group(c.storage, kGroupId, cfg, c.cred, c.sig_priv);
    c.keep(u);
    EXPECT_EQ(c.state->epoch(), 0u);
    const auto& lt = c.state->tree.leaf(0)->source.get<mls::Lifetime>();
    EXPECT_EQ(lt.not_before, t - 3600);
    EXPECT_EQ(lt.not_after, t + 7'257'600);
    EXPECT_TRUE(c.state->context.extensions.empty());

    EXPECT_THROW(mls::create_group(c.storage, kGroupId, cfg, c.cred, c.sig_priv), mls::Error);
    try {
        mls::load_group(c.storage, mls::to_bytes("other"));
        ADD_FAILURE();
    } catch (const mls::Error& e) {
        EXPECT_EQ(std::string(e.what()), "no group other");
    }

    // A stored configuration that asks for ciphertext is replaced by the one set.
    auto odd = mls::default_join_config();
    odd.wire_format_policy = {mls::OutgoingWireFormat::ciphertext, mls::IncomingWireFormat::ciphertext};
    c.keep(mls::set_config(*c.state, odd));
    c.reload();
    EXPECT_EQ(c.state->config, odd);
    c.keep(mls::set_config(*c.state, mls::default_join_config()));
    c.reload();
    EXPECT_EQ(c.state->config, mls::default_join_config());
    EXPECT_EQ(mls::join_config_from_json(mls::join_config_json(odd)), odd);
    auto cc = mls::create_config_from_json(mls::create_config_json(cfg));
    EXPECT_EQ(mls::encode(cc.capabilities), mls::encode(cfg.capabilities));
    EXPECT_EQ(cc.lifetime.not_after, cfg.lifetime.not_after);
}

TEST(Group, GroupInfoTreeExportAndMemberList) {
    Sim sim;
    Client& a = sim.creator();
    sim.add(0);
    auto gi = mls::export_group_info(*a.state, a.sig_priv, false).message.get<mls::GroupInfo>();
    ASSERT_EQ(gi.extensions.size(), 1u);
    EXPECT_EQ(gi.extensions[0].extension_type, mls::ExtensionType::external_pub);
    EXPECT_EQ(gi.group_context.epoch, a.state->epoch());
    EXPECT_NO_THROW(mls::verify_group_info(gi, a.cred.signature_key));
    auto with_tree = mls::export_group_info(*a.state, a.sig_priv, true).message.get<mls::GroupInfo>();
    auto* rt = mls::find_extension(with_tree.extensions, mls::ExtensionType::ratchet_tree);
    ASSERT_TRUE(rt);
    EXPECT_EQ(rt->extension_data, mls::export_ratchet_tree(*a.state));
    EXPECT_EQ(mls::PublicTree::decode(mls::export_ratchet_tree(*a.state)).tree_hash(), a.state->context.tree_hash);

    auto list = mls::members(*a.state);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1].leaf_index, 1u);
    EXPECT_EQ(list[1].signature_key, sim.members.at(1)->cred.signature_key);
    EXPECT_EQ(list[1].credential.get<mls::BasicCredential>().identity, mls::to_bytes(sim.members.at(1)->name));
}

TEST(Group, CommitRefusalsForTheCommitter) {
    Sim sim;
    Client& a = sim.creator();
    sim.add(0);
    EXPECT_THROW(mls::commit_remove_member(*a.state, 0, a.sig_priv), mls::Error);
    EXPECT_THROW(mls::commit_remove_member(*a.state, 3, a.sig_priv), mls::Error);
    auto r = mls::commit_remove_member(*a.state, 1, a.sig_priv);
    EXPECT_THROW(mls::commit_remove_member(r.state, 1, a.sig_priv), mls::Error) << "a second pending commit";
    EXPECT_THROW(mls::create_application_message(r.state, a.sig_priv, mls::to_bytes("x")), mls::Error);
    EXPECT_THROW(mls::merge_pending_commit(*a.state), mls::Error) << "nothing pending";
    // Its own commit coming back is the pending one.
    auto echo = mls::process_message(r.state, r.commit);
    ASSERT_EQ(echo.kind, mls::Processed::Kind::commit);
    EXPECT_EQ(echo.commit, r.state.pending_commit);
}

TEST(Group, JoinWithTheTreeFromTheCaller) {
    Sim sim;
    Client& a = sim.creator();
    auto cfg = mls::default_join_config();
    cfg.use_ratchet_tree_extension = false;
    a.keep(mls::set_config(*a.state, cfg));
    Client& b = sim.fresh();
    auto r = mls::commit_add_member(*a.state, b.key_package(), a.sig_priv);
    a.storage.apply(r.batch);
    a.keep(mls::merge_pending_commit(r.state));
    const auto& welcome = r.welcome->message.get<mls::Welcome>();

    const std::string before = b.stored();
    EXPECT_THROW(mls::stage_welcome(b.storage, cfg, welcome), mls::Error) << "no tree";
    EXPECT_EQ(b.stored(), before);
    auto tree = mls::decode_exact<mls::RatchetTree>(mls::export_ratchet_tree(*a.state));
    b.keep(mls::join_group(mls::stage_welcome(b.storage, cfg, welcome, tree)));
    EXPECT_EQ(mls::epoch_authenticator(*b.state), mls::epoch_authenticator(*a.state));
    // The key package is used up: the same Welcome cannot be joined again.
    EXPECT_FALSE(mls::load_key_package(b.storage, welcome.secrets[0].new_member));
    EXPECT_THROW(mls::stage_welcome(b.storage, cfg, welcome, tree), mls::Error);
}

TEST(Group, LastResortKeyPackageIsKeptAfterJoin) {
    Sim sim;
    Client& a = sim.creator();
    Client& b = sim.fresh();
    mls::KeyPackageOptions options;
    options.last_resort = true;
    auto kp = b.key_package(options);
    EXPECT_TRUE(mls::is_last_resort(kp));
    auto r = mls::commit_add_member(*a.state, kp, a.sig_priv);
    b.keep(mls::join_group(mls::stage_welcome(b.storage, mls::default_join_config(),
                                              r.welcome->message.get<mls::Welcome>())));
    EXPECT_TRUE(mls::load_key_package(b.storage, mls::key_package_ref(kp)));
}

// Handshake messages as PrivateMessage, and a receiver that takes only
// PublicMessage.
TEST(Group, EncryptedHandshakeAndIncomingPolicy) {
    Sim sim;
    Client& a = sim.creator();
    sim.add(0);
    sim.add(0);
    auto cfg = mls::default_join_config();
    cfg.wire_format_policy.outgoing = mls::OutgoingWireFormat::ciphertext;
    a.keep(mls::set_config(*a.state, cfg));
    Client& c = *sim.members.at(2);
    auto strict = mls::default_join_config();
    strict.wire_format_policy.incoming = mls::IncomingWireFormat::plaintext;
    c.keep(mls::set_config(*c.state, strict));

    auto r = mls::commit_remove_member(*a.state, 1, a.sig_priv);
    EXPECT_EQ(r.commit.wire_format(), mls::WireFormat::mls_private_message);
    EXPECT_EQ(mls::process_message(r.state, r.commit).commit, r.state.pending_commit) << "its own commit";
    EXPECT_THROW(mls::process_message(*c.state, r.commit), mls::Error);
    c.keep(mls::set_config(*c.state, mls::default_join_config()));
    a.storage.apply(r.batch);
    a.keep(mls::merge_pending_commit(r.state));
    auto p = mls::process_message(*c.state, r.commit);
    c.keep(mls::merge_staged_commit(p.state, *p.commit));
    EXPECT_EQ(mls::epoch_authenticator(*c.state), mls::epoch_authenticator(*a.state));
}

// Signs and frames a standalone proposal from a member, as another client
// would send it.
MLSMessage proposal_from(const Client& m, mls::Proposal proposal) {
    mls::FramedContent fc;
    fc.group_id = m.state->group_id();
    fc.epoch = m.state->epoch();
    fc.sender = mls::SenderMember{m.state->own_leaf};
    fc.content = std::move(proposal);
    MLSMessage out;
    out.message = mls::protect_public(std::move(fc), m.sig_priv, std::nullopt, m.state->secrets.membership_key,
                                      mls::encode(m.state->context));
    return out;
}

TEST(Group, ProposalsByReferenceAndCommitsWithoutPath) {
    Sim sim;
    Client& a = sim.creator();
    for (int i = 0; i < 3; ++i) sim.add(0);
    Client& b = *sim.members.at(1);
    Client& c = *sim.members.at(2);
    Client& d = *sim.members.at(3);

    // B proposes removing C; A and D keep the proposal, C drops it.
    auto prop = proposal_from(b, mls::Remove{2});
    for (Client* m : {&a, &d}) {
        auto p = mls::process_message(*m->state, prop, {mls::ProposalPolicy::keep, {}});
        ASSERT_EQ(p.kind, mls::Processed::Kind::proposal);
        m->keep({p.state, p.batch});
        m->reload();
        ASSERT_EQ(m->state->proposals.size(), 1u);
    }
    EXPECT_THROW(mls::process_message(*a.state, prop, {mls::ProposalPolicy::keep, {}}), mls::Error) << "kept twice";
    EXPECT_THROW(mls::create_application_message(*a.state, a.sig_priv, mls::to_bytes("x")), mls::Error);
    auto at_c = mls::process_message(*c.state, prop);
    c.keep({at_c.state, at_c.batch});
    EXPECT_TRUE(c.state->proposals.empty());

    // A commits it by reference.
    auto r = mls::detail::create_commit(*a.state, {{}, true, true}, a.sig_priv, std::nullopt);
    a.storage.apply(r.batch);
    a.keep(mls::merge_pending_commit(r.state));
    EXPECT_TRUE(a.state->proposals.empty());
    EXPECT_TRUE(blank(a.state->tree, 2));
    EXPECT_THROW(mls::process_message(*c.state, r.commit), mls::Error) << "C did not keep the proposal";
    auto at_d = mls::process_message(*d.state, r.commit);
    ASSERT_EQ(at_d.commit->proposals.size(), 1u);
    EXPECT_EQ(at_d.commit->proposals[0].sender.get<mls::SenderMember>().leaf_index, 1u);
    d.keep(mls::merge_staged_commit(at_d.state, *at_d.commit));
    d.reload();
    EXPECT_TRUE(d.state->proposals.empty());
    EXPECT_EQ(mls::epoch_authenticator(*d.state), mls::epoch_authenticator(*a.state));

    // An Add committed without a path; the joiner gets no path secret.
    Client& e = sim.fresh();
    auto add = mls::detail::create_commit(*d.state, {{mls::Add{e.key_package()}}, false, false}, d.sig_priv,
                                          mls::unix_now());
    EXPECT_FALSE(add.commit.message.get<mls::PublicMessage>().content.content.get<mls::Commit>().path);
    d.storage.apply(add.batch);
    d.keep(mls::merge_pending_commit(add.state));
    auto at_a = mls::process_message(*a.state, add.commit);
    a.keep(mls::merge_staged_commit(at_a.state, *at_a.commit));
    e.keep(mls::join_group(
        mls::stage_welcome(e.storage, mls::default_join_config(), add.welcome->message.get<mls::Welcome>())));
    EXPECT_EQ(mls::epoch_authenticator(*a.state), mls::epoch_authenticator(*d.state));
    EXPECT_EQ(mls::epoch_authenticator(*e.state), mls::epoch_authenticator(*d.state));

    // A Remove needs a path.
    EXPECT_THROW(mls::detail::create_commit(*a.state, {{mls::Remove{3}}, false, false}, a.sig_priv, std::nullopt),
                 mls::Error);
    // The new member and the others message each other, and the next
    // commit with a path reaches all of them.
    auto sent = mls::create_application_message(*e.state, e.sig_priv, mls::to_bytes("hi"));
    EXPECT_EQ(mls::process_message(*a.state, sent.message).application_data, mls::to_bytes("hi"));
    auto next = mls::commit_remove_member(*a.state, 1, a.sig_priv);
    a.keep(mls::merge_pending_commit(next.state));
    for (Client* m : {&d, &e}) {
        auto p = mls::process_message(*m->state, next.commit);
        m->keep(mls::merge_staged_commit(p.state, *p.commit));
        EXPECT_EQ(mls::epoch_authenticator(*m->state), mls::epoch_authenticator(*a.state));
    }
}

// The stored integers that only the library writes (a pending commit's
// committer, a kept proposal's position) and the table number of a saved
// row: a float, a negative or one past the type's range is refused as
// malformed when the member is loaded.
TEST(Group, StoredIntegersOfPendingCommitsAndKeptProposals) {
    Sim sim;
    Client& a = sim.creator();
    sim.add(0);
    sim.add(0);
    Client& b = *sim.members.at(1);
    // B keeps A's proposal to remove C; A has a commit pending.
    auto kept = mls::process_message(*b.state, proposal_from(a, mls::Remove{2}), {mls::ProposalPolicy::keep, {}});
    b.keep({kept.state, kept.batch});
    auto pending = mls::commit_remove_member(*a.state, 2, a.sig_priv);
    a.storage.apply(pending.batch);
    a.reload();
    b.reload();
    ASSERT_TRUE(a.state->pending_commit);
    ASSERT_EQ(b.state->proposals.size(), 1u);

    const int queued = int(mls::Table::QueuedProposals);
    struct Case {
        const char* field;
        Client* who;
        std::function<bool(const mls::Json& row)> is_row;  // of the saved storage: [table, key, value]
        const char* pointer;                                // into the row
        std::vector<mls::Json> bad;
    };
    const Case cases[] = {
        {"committer", &a,
         [](const mls::Json& r) { return r.at(1).get<std::string>().find("\"group_state\"") != std::string::npos; },
         "/2/pending_commit/committer", {0.0, -1, uint64_t(1) << 32}},
        {"position", &b, [&](const mls::Json& r) { return r.at(0) == queued; }, "/2/position",
         {0.0, -1, mls::Json::parse("18446744073709551616")}},
        {"table", &b, [&](const mls::Json& r) { return r.at(0) == queued; }, "/0",
         {double(queued), (uint64_t(1) << 31) + uint64_t(queued)}},
    };
    for (const Case& c : cases) {
        const mls::Json saved = c.who->storage.dump();
        auto row = std::find_if(saved.at("rows").begin(), saved.at("rows").end(), c.is_row);
        ASSERT_NE(row, saved.at("rows").end()) << c.field;
        const size_t index = size_t(row - saved.at("rows").begin());
        for (const mls::Json& v : c.bad) {
            SCOPED_TRACE(std::string(c.field) + " = " + v.dump());
            mls::Json changed = saved;
            changed.at("rows").at(index)[mls::Json::json_pointer(c.pointer)] = v;
            try {
                mls::MemoryStorage storage = mls::MemoryStorage::load(changed);
                mls::load_group(storage, kGroupId);
                ADD_FAILURE() << "loaded";
            } catch (const mls::Error& e) {
                EXPECT_EQ(std::string(e.what()), std::string("storage: ") + c.field + " is not an integer in range");
            }
        }
    }
}

// A member that joined at epoch n follows commits that name the resumption
// PSK of epoch n, by value and by reference, in that epoch and the next,
// when its configuration keeps past epochs' PSKs; with none kept (the
// engine's configuration), the PSK of a past epoch is out of reach.
TEST(Group, ResumptionPsksOfTheJoinEpoch) {
    struct Case {
        const char* name;
        uint32_t kept;        // number_of_resumption_psks of B, the joiner; A and C keep 4
        bool later_epoch;     // committed one epoch after the join
        bool by_reference;    // proposed by C, kept by A and B, committed by A by reference
        bool follows;
    };
    const Case cases[] = {
        {"by value, in the join epoch", 0, false, false, true},
        {"by reference, in the join epoch", 0, false, true, true},
        {"by value, one epoch later", 4, true, false, true},
        {"by reference, one epoch later", 4, true, true, true},
        {"one epoch later, no PSKs kept", 0, true, false, false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        mls::JoinConfig config = mls::default_join_config();
        config.number_of_resumption_psks = k.kept;
        // A creates the group and adds C, then B joins; C makes the
        // proposals that A commits by reference.
        Client a("a"), b("b"), c("c");
        mls::CreateConfig create = mls::default_create_config();
        create.join.number_of_resumption_psks = 4;
        a.keep(mls::create_group(a.storage, kGroupId, create, a.cred, a.sig_priv));
        auto with_c = mls::commit_add_member(*a.state, c.key_package(), a.sig_priv);
        a.keep(mls::merge_pending_commit(with_c.state));
        c.keep(mls::join_group(
            mls::stage_welcome(c.storage, create.join, with_c.welcome->message.get<mls::Welcome>())));
        auto with_b = mls::commit_add_member(*a.state, b.key_package(), a.sig_priv);
        a.keep(mls::merge_pending_commit(with_b.state));
        auto at_c = mls::process_message(*c.state, with_b.commit);
        c.keep(mls::merge_staged_commit(at_c.state, *at_c.commit));
        b.keep(mls::join_group(
            mls::stage_welcome(b.storage, config, with_b.welcome->message.get<mls::Welcome>())));
        const uint64_t join_epoch = b.state->epoch();

        // C does not hold its own proposal: a commit of it by reference
        // goes to B alone.
        auto step = [&](std::vector<mls::Proposal> by_value, std::vector<Client*> receivers) {
            auto r = mls::detail::create_commit(*a.state, {std::move(by_value), true, true}, a.sig_priv,
                                                std::nullopt);
            a.keep(mls::merge_pending_commit(r.state));
            for (Client* m : receivers) {
                auto p = mls::process_message(*m->state, r.commit);
                m->storage.apply(p.batch);
                m->keep(mls::merge_staged_commit(p.state, *p.commit));
                m->reload();
                EXPECT_EQ(mls::epoch_authenticator(*m->state), mls::epoch_authenticator(*a.state));
            }
        };
        if (k.later_epoch) step({}, {&b, &c});

        const mls::PreSharedKeyID psk{
            mls::ResumptionPSK{mls::ResumptionPSKUsage::application, kGroupId, join_epoch}, Bytes(32, 9)};
        std::vector<mls::Proposal> by_value;
        if (k.by_reference) {
            auto prop = proposal_from(c, mls::PreSharedKey{psk});
            for (Client* m : {&a, &b}) {
                auto p = mls::process_message(*m->state, prop, {mls::ProposalPolicy::keep, {}});
                m->keep({p.state, p.batch});
            }
        } else {
            by_value.push_back(mls::PreSharedKey{psk});
        }
        if (k.follows) {
            step(std::move(by_value), k.by_reference ? std::vector<Client*>{&b} : std::vector<Client*>{&b, &c});
            EXPECT_EQ(b.state->epoch(), join_epoch + (k.later_epoch ? 2 : 1));
        } else {
            auto r = mls::detail::create_commit(*a.state, {std::move(by_value), true, true}, a.sig_priv,
                                                std::nullopt);
            const std::string before = b.stored();
            EXPECT_THROW(mls::process_message(*b.state, r.commit), mls::Error);
            EXPECT_EQ(b.stored(), before);
        }
    }
}

// Proposal lists a commit may not carry; the committer refuses them with the
// same checks a receiver applies.
TEST(Group, InvalidProposalLists) {
    Sim sim;
    Client& a = sim.creator();
    sim.add(0);
    sim.add(0);
    Client& b = *sim.members.at(1);
    Client& x = sim.fresh();
    Client& y = sim.fresh();
    const auto kx = x.key_package();
    auto kx_again = x.key_package();
    const auto ky = y.key_package();
    const mls::PreSharedKeyID psk{mls::ExternalPSK{mls::to_bytes("unknown")}, Bytes(32, 1)};
    const mls::PreSharedKeyID short_nonce{mls::ExternalPSK{mls::to_bytes("p")}, Bytes(3, 1)};
    const mls::GroupContextExtensions gce{};
    mls::RequiredCapabilities rc;
    rc.extension_types = {mls::ExtensionType(0x0A0A)};
    const mls::GroupContextExtensions unsupported{{{mls::ExtensionType::required_capabilities, mls::encode(rc)}}};
    struct Case {
        const char* name;
        std::vector<mls::Proposal> list;
        const char* error;
    };
    const Case cases[] = {
        {"two Removes of one leaf", {mls::Remove{1}, mls::Remove{1}}, "one leaf"},
        {"Remove of the committer", {mls::Remove{0}}, "committer"},
        {"Remove of a blank leaf", {mls::Remove{3}}, "blank"},
        {"two Adds of one client", {mls::Add{kx}, mls::Add{kx_again}}, "same client"},
        {"Add of a member", {mls::Add{b.key_package()}}, "already in the group"},
        {"PSK not available", {mls::PreSharedKey{psk}}, "not available"},
        {"PSK nonce length", {mls::PreSharedKey{short_nonce}}, "nonce"},
        {"two GroupContextExtensions", {gce, gce}, "two GroupContextExtensions"},
        {"required capability no member has", {unsupported}, "required extension"},
        {"ExternalInit", {mls::ExternalInit{Bytes(32, 2)}}, "ExternalInit"},
        {"ReInit", {mls::ReInit{kGroupId, mls::ProtocolVersion::mls10, mls::CipherSuite(1), {}}}, "ReInit"},
    };
    const std::string before = a.stored();
    for (const auto& k : cases) {
        try {
            mls::detail::create_commit(*a.state, {k.list, false, true}, a.sig_priv, mls::unix_now());
            ADD_FAILURE() << k.name << " accepted";
        } catch (const mls::Error& e) {
            EXPECT_NE(std::string(e.what()).find(k.error), std::string::npos) << k.name << ": " << e.what();
        }
    }
    EXPECT_EQ(a.stored(), before);
    // Remove and re-add of the same client in one commit is fine, and so
    // are several Adds at once.
    auto kb = b.key_package();
    auto ok = mls::detail::create_commit(*a.state, {{mls::Remove{1}, mls::Add{kb}, mls::Add{ky}}, false, true},
                                         a.sig_priv, mls::unix_now());
    EXPECT_EQ(ok.welcome->message.get<mls::Welcome>().secrets.size(), 2u);
}

// Standalone proposals a receiver refuses before keeping them.
TEST(Group, StandaloneProposalRefusals) {
    Sim sim;
    Client& a = sim.creator();
    sim.add(0);
    Client& b = *sim.members.at(1);
    auto forged = sim.fresh().key_package();
    forged.signature[1] ^= 1;
    const mls::PreSharedKeyID resumption_branch{
        mls::ResumptionPSK{mls::ResumptionPSKUsage::branch, kGroupId, 0}, Bytes(32, 1)};
    struct Case {
        const char* name;
        mls::Proposal proposal;
        const char* error;
    };
    const Case cases[] = {
        {"Remove of a blank leaf", mls::Remove{5}, "blank"},
        {"Add with a bad signature", mls::Add{forged}, "signature"},
        {"branch PSK", mls::PreSharedKey{resumption_branch}, "branch"},
        {"ReInit", mls::ReInit{kGroupId, mls::ProtocolVersion::mls10, mls::CipherSuite(1), {}}, "ReInit"},
    };
    for (const auto& k : cases) {
        const std::string before = a.stored();
        try {
            mls::process_message(*a.state, proposal_from(b, k.proposal), {mls::ProposalPolicy::keep, {}});
            ADD_FAILURE() << k.name << " accepted";
        } catch (const mls::Error& e) {
            EXPECT_NE(std::string(e.what()).find(k.error), std::string::npos) << k.name << ": " << e.what();
        }
        EXPECT_EQ(a.stored(), before);
    }
    // An external sender in a group that names none.
    mls::FramedContent fc;
    fc.group_id = kGroupId;
    fc.epoch = a.state->epoch();
    fc.sender = mls::SenderExternal{0};
    fc.content = mls::Proposal{mls::Remove{1}};
    MLSMessage ext;
    ext.message = mls::protect_public(std::move(fc), b.sig_priv, std::nullopt, {}, {});
    EXPECT_THROW(mls::process_message(*a.state, ext), mls::Error);
}

// ---- Refusals that leave the stored state as it was --------------------------------

class Refusals : public ::testing::Test {
protected:
    Sim sim;
    Client* a = nullptr;  // leaf 0, commits
    Client* b = nullptr;  // leaf 1, receives
    Client* c = nullptr;  // leaf 2
    Client* d = nullptr;  // leaf 3

    void SetUp() override {
        a = &sim.creator();
        for (int i = 0; i < 3; ++i) sim.add(0);
        b = sim.members.at(1);
        c = sim.members.at(2);
        d = sim.members.at(3);
    }

    // Expects `receiver` to refuse the message with an error naming `what`,
    // with its stored state unchanged.
    void expect_refused(Client& receiver, const MLSMessage& msg, const std::string& what) {
        const std::string before = receiver.stored();
        try {
            mls::process_message(*receiver.state, msg);
            ADD_FAILURE() << "accepted; expected an error about " << what;
        } catch (const mls::Error& e) {
            EXPECT_NE(std::string(e.what()).find(what), std::string::npos) << e.what();
        }
        EXPECT_EQ(receiver.stored(), before);
    }

    // A's next commit (removing D), kept pending at A.
    mls::CommitResult next_commit() { return mls::commit_remove_member(*a->state, 3, a->sig_priv); }

    // The membership tag recomputed after the content was changed.
    void retag(mls::PublicMessage& m) {
        mls::AuthenticatedContentTBM tbm;
        tbm.content_tbs.wire_format = mls::WireFormat::mls_public_message;
        tbm.content_tbs.content = m.content;
        tbm.content_tbs.context = a->state->context;
        tbm.auth = m.auth;
        m.membership_tag = mls::membership_tag(a->state->secrets.membership_key, mls::encode(tbm));
    }
};

TEST_F(Refusals, TamperedCommits) {
    struct Case {
        const char* name;
        std::function<void(mls::PublicMessage&)> tamper;
        bool retag;
        const char* error;
    };
    const Case cases[] = {
        {"signature", [](auto& m) { m.auth.signature[5] ^= 1; }, true, "signature"},
        {"membership tag", [](auto& m) { (*m.membership_tag)[5] ^= 1; }, false, "membership tag"},
        {"confirmation tag", [](auto& m) { (*m.auth.confirmation_tag)[5] ^= 1; }, true, "confirmation tag"},
        {"group id", [](auto& m) { m.content.group_id.push_back('x'); }, true, "another group"},
    };
    auto r = next_commit();
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        MLSMessage msg = r.commit;
        auto& pm = msg.message.get<mls::PublicMessage>();
        k.tamper(pm);
        if (k.retag) retag(pm);
        expect_refused(*b, msg, k.error);
    }
    {
        // The path's leaf node with a bad signature, in a commit signed anew
        // by its sender: refused for the leaf's signature.
        SCOPED_TRACE("path leaf signature");
        MLSMessage msg = r.commit;
        auto& pm = msg.message.get<mls::PublicMessage>();
        pm.content.content.get<mls::Commit>().path->leaf_node.signature[5] ^= 1;
        pm.auth.signature = mls::sign_with_label(
            a->sig_priv, "FramedContentTBS",
            mls::framed_content_tbs(mls::WireFormat::mls_public_message, pm.content, mls::encode(a->state->context)));
        retag(pm);
        expect_refused(*b, msg, "signature");
    }
    // The genuine commit still goes through.
    auto p = mls::process_message(*b->state, r.commit);
    EXPECT_EQ(p.kind, mls::Processed::Kind::commit);
}

TEST_F(Refusals, CommitsOfOtherEpochsAndReplays) {
    // C's commit loses the race against A's: it is of a past epoch once
    // A's is merged.
    auto lost = mls::commit_remove_member(*c->state, 1, c->sig_priv);
    auto first = next_commit();
    a->storage.apply(first.batch);
    a->keep(mls::merge_pending_commit(first.state));
    auto second = mls::commit_remove_member(*a->state, 2, a->sig_priv);

    expect_refused(*b, second.commit, "epoch");  // of a future epoch
    auto p = mls::process_message(*b->state, first.commit);
    b->keep(mls::merge_staged_commit(p.state, *p.commit));
    expect_refused(*b, first.commit, "epoch");  // replayed
    expect_refused(*b, lost.commit, "epoch");   // of a past epoch
    // D, removed by the first commit and still at the old epoch, sends one.
    auto from_removed = mls::commit_remove_member(*d->state, 1, d->sig_priv);
    expect_refused(*b, from_removed.commit, "epoch");
    // The same commit framed for the current epoch with a valid membership
    // tag is refused for its sender.
    auto pm = from_removed.commit.message.get<mls::PublicMessage>();
    pm.content.epoch = b->state->epoch();
    pm.auth.signature = mls::sign_with_label(
        d->sig_priv, "FramedContentTBS",
        mls::framed_content_tbs(mls::WireFormat::mls_public_message, pm.content, mls::encode(b->state->context)));
    mls::AuthenticatedContentTBM tbm{{mls::ProtocolVersion::mls10, mls::WireFormat::mls_public_message, pm.content,
                                      b->state->context},
                                     pm.auth};
    pm.membership_tag = mls::membership_tag(b->state->secrets.membership_key, mls::encode(tbm));
    MLSMessage crafted;
    crafted.message = pm;
    expect_refused(*b, crafted, "not a member");
    // Second commit now applies.
    auto q = mls::process_message(*b->state, second.commit);
    EXPECT_EQ(q.kind, mls::Processed::Kind::commit);
}

TEST_F(Refusals, WelcomeAndKeyPackages) {
    Client& e = sim.fresh();
    Client& f = sim.fresh();
    auto r = mls::commit_add_member(*a->state, e.key_package(), a->sig_priv);
    const std::string before = f.stored();
    f.key_package();  // a key package of F, not the one the Welcome is for
    const std::string with_kp = f.stored();
    EXPECT_NE(before, with_kp);
    EXPECT_THROW(
        mls::stage_welcome(f.storage, mls::default_join_config(), r.welcome->message.get<mls::Welcome>()),
        mls::Error);
    EXPECT_EQ(f.stored(), with_kp);

    const std::string at_a = a->stored();
    const uint64_t now = mls::unix_now();
    mls::KeyPackageOptions options;
    options.lifetime = mls::Lifetime{now - 7200, now - 3600};
    auto expired = f.key_package(options);
    EXPECT_THROW(mls::commit_add_member(*a->state, expired, a->sig_priv), mls::Error);
    auto forged = f.key_package();
    forged.signature[0] ^= 1;
    EXPECT_THROW(mls::commit_add_member(*a->state, forged, a->sig_priv), mls::Error);
    auto member_again = b->key_package();
    EXPECT_THROW(mls::commit_add_member(*a->state, member_again, a->sig_priv), mls::Error) << "already a member";
    EXPECT_EQ(a->stored(), at_a);
}

// B's stored private keys edited so that one no longer fits the tree. A key
// at a node off B's direct path is refused when the group loads. A key that
// merely is not the private key of its node's public key is only found when
// it is used: the commit whose path secret was encrypted to it is refused,
// naming the key, and B's state stays as it was.
TEST_F(Refusals, StoredPrivateKeysThatDoNotFitTheTree) {
    const mls::Json other_key = mls::bytes_json(mls::random_secret(32).bytes());
    struct Case {
        const char* name;
        mls::Table table;
        std::function<void(mls::Json&)> edit;  // of the row's value
        const char* load_error;                // null: the load succeeds
        std::function<mls::CommitResult()> commit;
    };
    auto by_a = [this] { return next_commit(); };
    // C's path secret reaches B at node 1, the parent of leaves 0 and 1.
    auto by_c = [this] { return mls::commit_remove_member(*c->state, 3, c->sig_priv); };
    const Case cases[] = {
        {"leaf key, used for a commit by A", mls::Table::EncryptionKeyPairs,
         [&](mls::Json& v) { v["private_key"] = other_key; }, nullptr, by_a},
        {"key of node 1, used for a commit by C", mls::Table::EpochKeyPairs,
         [&](mls::Json& v) {
             for (auto& k : v)
                 if (k.at(0) == 1) k[1] = other_key;
         },
         nullptr, by_c},
        {"key of node 5, off B's direct path", mls::Table::EpochKeyPairs,
         [&](mls::Json& v) { v.push_back({5, other_key}); }, "do not fit", nullptr},
    };
    const mls::Json saved = b->storage.dump();
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        mls::Json doc = saved;
        int edited = 0;
        for (auto& row : doc.at("rows"))
            if (row.at(0) == int(k.table)) k.edit(row.at(2)), ++edited;
        ASSERT_EQ(edited, 1);
        b->storage = mls::MemoryStorage::load(doc);
        if (k.load_error) {
            try {
                mls::load_group(b->storage, kGroupId);
                ADD_FAILURE() << "loaded; expected an error about " << k.load_error;
            } catch (const mls::Error& e) {
                EXPECT_NE(std::string(e.what()).find(k.load_error), std::string::npos) << e.what();
            }
            continue;
        }
        b->state = mls::load_group(b->storage, kGroupId);
        expect_refused(*b, k.commit().commit, "does not fit");
    }
}

TEST_F(Refusals, ApplicationMessagesOutsideTheRatchetWindow) {
    // B sends generations 0..6; A opens 6 first, then 1 (5 late) and 0 (6 late).
    std::vector<MLSMessage> sent;
    for (int i = 0; i < 7; ++i) {
        auto s = mls::create_application_message(*b->state, b->sig_priv, mls::to_bytes(std::to_string(i)));
        b->state = s.state;
        sent.push_back(s.message);
    }
    auto p6 = mls::process_message(*a->state, sent[6]);
    a->keep({p6.state, p6.batch});
    expect_refused(*a, sent[0], "too old");
    auto p1 = mls::process_message(*a->state, sent[1]);
    EXPECT_EQ(p1.application_data, mls::to_bytes("1"));
    a->keep({p1.state, p1.batch});
    expect_refused(*a, sent[1], "already used");

    // C skips 1000 generations (accepted), then 1001 more (refused).
    for (int i = 0; i < 1000; ++i) c->state->secret_tree.next_key(2, mls::RatchetType::application);
    auto far = mls::create_application_message(*c->state, c->sig_priv, mls::to_bytes("far"));
    for (int i = 0; i < 1001; ++i) far.state.secret_tree.next_key(2, mls::RatchetType::application);
    auto too_far = mls::create_application_message(far.state, c->sig_priv, mls::to_bytes("too far"));
    auto pf = mls::process_message(*a->state, far.message);
    EXPECT_EQ(pf.application_data, mls::to_bytes("far"));
    a->keep({pf.state, pf.batch});
    expect_refused(*a, too_far.message, "too far");

    // After a commit, the old epoch's messages no longer open.
    auto old = mls::create_application_message(*b->state, b->sig_priv, mls::to_bytes("old"));
    auto r = next_commit();
    a->storage.apply(r.batch);
    a->keep(mls::merge_pending_commit(r.state));
    expect_refused(*a, old.message, "epoch");
}

}  // namespace
