// The signature key a group state keeps: signatures made with it verify,
// and a key that is not the one of the member's leaf is refused, whether
// it comes with the call, with the load or as the state's kept key.
#include "mls/group.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "mls/labels.h"

namespace {

using mls::Bytes;

// Each client has a fresh Ed25519 pair whose public half is its credential's signature key, plus
// its own in-memory storage.
struct Client {
    mls::Ed25519KeyPair sig = mls::ed25519_generate();
    mls::CredentialWithKey cred;
    mls::MemoryStorage storage;

    explicit Client(const std::string& name) {
        cred.credential = mls::BasicCredential{mls::to_bytes(name)};
        cred.signature_key = sig.pub;
    }
};

const Bytes kGroupId = mls::to_bytes("signer-group");

TEST(SigningKey, SignsAsTheRawKeyAndRecognisesOnlyItsOwnKey) {
    const auto kp = mls::ed25519_generate();
    const auto other = mls::ed25519_generate();
    const mls::SigningKey key(kp.priv);
    const Bytes message = mls::to_bytes("signed content");

    EXPECT_EQ(key.public_key(), kp.pub);
    const Bytes sig = key.sign(message);
    EXPECT_TRUE(mls::ed25519_verify(kp.pub, message, sig));
    EXPECT_EQ(sig, mls::ed25519_sign(kp.priv, message)) << "Ed25519 is deterministic";
    EXPECT_TRUE(mls::verify_with_label(kp.pub, "Label", message, mls::sign_with_label(key, "Label", message)));

    EXPECT_TRUE(key.holds(kp.priv));
    EXPECT_FALSE(key.holds(other.priv));
    // A default SigningKey holds nothing and cannot sign, and a 31-byte secret, one short of an
    // Ed25519 seed, is refused when the key is constructed.
    EXPECT_FALSE(mls::SigningKey().holds(kp.priv));
    EXPECT_THROW(mls::SigningKey().sign(message), mls::Error);
    EXPECT_THROW(mls::SigningKey(mls::Secret(Bytes(31, 1))), mls::Error);
}

// Alice's group of two with Bob; each sends with the key her state keeps.
class KeptSigner : public ::testing::Test {
protected:
    Client alice{"alice"}, bob{"bob"};
    mls::GroupState a, b;

    void SetUp() override {
        // Alice's creation batch is stored before she commits the add.
        auto created = mls::create_group(alice.storage, kGroupId, mls::default_create_config(), alice.cred,
                                         alice.sig.priv);
        alice.storage.apply(created.batch);
        auto bundle = mls::build_key_package(bob.cred, bob.sig.priv);
        // Bob's key package is stored before the Welcome is staged against his storage.
        bob.storage.apply(mls::store_key_package(bundle));
        auto r = mls::commit_add_member(created.state, bundle.key_package, alice.sig.priv);
        // The add is only pending until merge_pending_commit; a becomes the merged state and its
        // batch goes to Alice's storage.
        auto merged = mls::merge_pending_commit(r.state);
        alice.storage.apply(merged.batch);
        a = merged.state;
        auto joined = mls::join_group(
            mls::stage_welcome(bob.storage, mls::default_join_config(), r.welcome->message.get<mls::Welcome>()));
        bob.storage.apply(joined.batch);
        b = joined.state;
    }

    // Alice seals `text` with her raw key; Bob opens it.
    void send_from(const mls::GroupState& state, const std::string& text) {
        auto sent = mls::create_application_message(state, alice.sig.priv, mls::to_bytes(text));
        // The sender's batch is stored before Bob processes the message, and both a and b move to
        // their new states so that later sends start from there.
        alice.storage.apply(sent.batch);
        auto p = mls::process_message(b, sent.message);
        b = p.state;
        EXPECT_EQ(p.application_data, mls::to_bytes(text));
        a = sent.state;
    }
};

TEST_F(KeptSigner, SignaturesWithTheKeptKeyVerifyForTheOtherMember) {
    EXPECT_TRUE(a.signer.holds(alice.sig.priv)) << "made with the key, the state keeps it";
    send_from(a, "from the state that made the group");
    send_from(a, "again with the kept key");

    const auto loaded = mls::load_group(alice.storage, kGroupId, alice.sig.priv);
    EXPECT_TRUE(loaded.signer.holds(alice.sig.priv));
    send_from(loaded, "from the state loaded with the key");

    // Loaded without a key, the state keeps an empty signer, and sending still succeeds with the
    // raw key that send_from passes.
    const auto plain = mls::load_group(alice.storage, kGroupId);
    EXPECT_TRUE(plain.signer.empty());
    send_from(plain, "from a state loaded without it");
    EXPECT_TRUE(a.signer.holds(alice.sig.priv)) << "the state after the first message keeps the key";
}

TEST_F(KeptSigner, AKeyThatIsNotTheLeafsIsRefused) {
    // Every refusal must carry exactly this text.
    const std::string kMismatch = "group: the signer does not match this member's signature key";
    struct Case {
        const char* name;
        std::function<void()> run;
    };
    // The first two cases supply a wrong key with the call or the load; the last three put Bob's
    // key into a copied state and pass the same key, so the raw and kept keys agree with each
    // other but not with Alice's leaf.
    const Case cases[] = {
        {"loading with another member's key",
         [&] { mls::load_group(alice.storage, kGroupId, bob.sig.priv); }},
        {"a raw key other than the kept one",
         [&] { mls::create_application_message(a, bob.sig.priv, mls::to_bytes("x")); }},
        {"a kept key other than the leaf's",
         [&] {
             mls::GroupState forged = a;
             forged.signer = mls::SigningKey(bob.sig.priv);
             mls::create_application_message(forged, bob.sig.priv, mls::to_bytes("x"));
         }},
        {"a commit signed with a kept key other than the leaf's",
         [&] {
             mls::GroupState forged = a;
             forged.signer = mls::SigningKey(bob.sig.priv);
             mls::commit_remove_member(forged, 1, bob.sig.priv);
         }},
        {"a group info signed with a kept key other than the leaf's",
         [&] {
             mls::GroupState forged = a;
             forged.signer = mls::SigningKey(bob.sig.priv);
             mls::export_group_info(forged, bob.sig.priv, false);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A call that returns counts as a failure, and an mls::Error with any other text fails the
        // comparison.
        try {
            c.run();
            ADD_FAILURE() << "accepted";
        } catch (const mls::Error& e) {
            EXPECT_EQ(std::string(e.what()), kMismatch);
        }
    }
}

}  // namespace
