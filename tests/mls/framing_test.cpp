// What the message-protection vectors do not reach: tampered messages,
// ratchet generations outside the limits, non-zero padding, and the
// caller's secret tree surviving a refused message.
#include "mls/framing.h"

#include <gtest/gtest.h>

#include <functional>

#include "mls/labels.h"

namespace {

using mls::Bytes;
using mls::ContentType;
using mls::PrivateMessage;
using mls::PublicMessage;
using mls::Secret;
using mls::SecretTree;
using mls::WireFormat;

constexpr uint32_t kSender = 1;

struct Group {
    mls::Ed25519KeyPair sig = mls::ed25519_generate();
    Secret membership_key{Bytes(32, 0x11)};
    Secret encryption_secret{Bytes(32, 0x22)};
    Secret sender_data_secret{Bytes(32, 0x33)};
    Bytes group_id = mls::to_bytes("group");
    uint64_t epoch = 7;
    // `group_context` is built from `group_id` and `epoch` in its initializer. It works only
    // because both fields are declared above it; moving it higher would read them before they are
    // initialized.
    Bytes group_context = context(epoch);

    Bytes context(uint64_t e) const {
        mls::GroupContext gc;
        gc.cipher_suite = mls::CipherSuite::MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519;
        gc.group_id = group_id;
        gc.epoch = e;
        gc.tree_hash = Bytes(32, 0xaa);
        gc.confirmed_transcript_hash = Bytes(32, 0xbb);
        return mls::encode(gc);
    }

    // The tree has 4 leaves, 0 to 3, so leaf 4 in the last test lies outside it. `kSender` is leaf
    // 1. Default limits apply unless a test passes its own.
    SecretTree tree(mls::RatchetLimits limits = {}) const { return SecretTree(encryption_secret, 4, limits); }

    // Every message is built at the group's own epoch and with non-empty authenticated data.
    // Tampering tests then have a field to change.
    mls::FramedContent content(mls::MessageContent body, mls::Sender sender = mls::SenderMember{kSender}) const {
        return {group_id, epoch, std::move(sender), mls::to_bytes("aad"), std::move(body)};
    }

    mls::AuthenticatedContent signed_app(const std::string& text) const {
        return mls::sign_content(WireFormat::mls_private_message,
                                 content(mls::ApplicationData{mls::to_bytes(text)}), sig.priv, group_context);
    }

    // The sender's tree is replaced by the one `protect_private` returns, so each call uses the
    // next generation. Four calls in a row give generations 0, 1, 2 and 3. Without the assignment
    // every message would reuse generation 0.
    PrivateMessage send(SecretTree& sender_tree, const std::string& text, size_t padding = 0) const {
        auto out = mls::protect_private(signed_app(text), sender_tree, sender_data_secret, padding);
        sender_tree = std::move(out.tree);
        return out.message;
    }

    // Seals a plaintext of our own making as a PrivateMessage from kSender
    // at the given generation, the way protect_private does.
    PrivateMessage seal(const Bytes& plaintext, uint32_t generation) const {
        // The limits allow no late generations but a forward distance of 1u << 20, so `key_for`
        // can reach any generation the tests ask for. The tree is fresh for each call, so each
        // sealed message starts from generation 0 of a new ratchet.
        SecretTree t = tree({0, 1u << 20});
        auto key = t.key_for(kSender, mls::RatchetType::application, generation);
        // The four bytes XORed into the nonce are the same four carried in the sender data below.
        // They must match there for the message to open.
        const std::array<uint8_t, 4> guard{1, 2, 3, 4};
        Bytes nonce = key.nonce.bytes();
        for (size_t i = 0; i < 4; ++i) nonce[i] ^= guard[i];
        PrivateMessage m;
        m.group_id = group_id;
        m.epoch = epoch;
        m.content_type = ContentType::application;
        // The AAD carries empty authenticated data. That is why `app_plaintext` clears
        // `authenticated_data` before signing.
        m.ciphertext = mls::aead_seal(key.key.bytes(), nonce,
                                      mls::encode(mls::PrivateContentAAD{group_id, epoch, m.content_type, {}}),
                                      plaintext);
        m.encrypted_sender_data = mls::aead_seal(
            mls::sender_data_key(sender_data_secret, m.ciphertext).bytes(),
            mls::sender_data_nonce(sender_data_secret, m.ciphertext).bytes(),
            mls::encode(mls::SenderDataAAD{group_id, epoch, m.content_type}),
            mls::encode(mls::SenderData{kSender, generation, guard}));
        return m;
    }

    // A well-formed application plaintext with `padding` zero bytes.
    Bytes app_plaintext(size_t padding) const {
        mls::FramedContent fc = content(mls::ApplicationData{mls::to_bytes("hi")});
        // This must be cleared to match the empty authenticated data `seal` puts in the AAD;
        // otherwise no message built from this plaintext opens.
        fc.authenticated_data.clear();
        auto ac = mls::sign_content(WireFormat::mls_private_message, fc, sig.priv, group_context);
        // The `padding` count becomes that many zero bytes at the end of the encoding, which
        // `RefusesNonZeroPadding` then overwrites.
        return mls::encode(mls::PrivateMessageContent{ac.content.content, ac.auth, padding});
    }
};

// A proposal, so public messages carrying it need no confirmation tag. Leaf 2 exists in the
// four-leaf tree.
mls::Proposal remove_proposal() { return mls::Remove{2}; }

// The tree is taken by const reference and the tree returned by `unprotect_private` is dropped.
// The caller's tree is therefore never advanced, and one receiver tree can be tried against many
// messages. Only `mls::Error` counts as a refusal; any other exception escapes to the test.
bool opens(const PrivateMessage& m, const SecretTree& tree, const Secret& sender_data_secret) {
    try {
        (void)mls::unprotect_private(m, tree, sender_data_secret);
        return true;
    } catch (const mls::Error&) {
        return false;
    }
}

// ---- PublicMessage --------------------------------------------------------

TEST(PublicMessageProtection, RefusesTamperedMessages) {
    const Group g;
    const auto other = mls::ed25519_generate();
    enum Stage { kUnprotect, kVerify };
    struct Case {
        const char* name;
        mls::Sender sender;
        std::function<void(PublicMessage&)> tamper;
        Stage refused_at;
    };
    // Member messages carry a membership tag over content and signature, so tampering is caught by
    // `unprotect_public`. External senders have no tag, so their tampering passes unprotect and
    // only `verify_content` refuses it. The exception is an added tag, which unprotect rejects.
    const Case cases[] = {
        // A member's membership tag covers the signature and the content.
        {"member: membership tag byte", mls::SenderMember{kSender},
         [](PublicMessage& m) { m.membership_tag->back() ^= 1; }, kUnprotect},
        {"member: membership tag missing", mls::SenderMember{kSender},
         [](PublicMessage& m) { m.membership_tag.reset(); }, kUnprotect},
        {"member: signature byte", mls::SenderMember{kSender},
         [](PublicMessage& m) { m.auth.signature[0] ^= 1; }, kUnprotect},
        {"member: authenticated data", mls::SenderMember{kSender},
         [](PublicMessage& m) { m.content.authenticated_data.push_back(0); }, kUnprotect},
        {"member: other sender leaf", mls::SenderMember{kSender},
         [](PublicMessage& m) { m.content.sender = mls::SenderMember{0}; }, kUnprotect},
        // An external sender has only the signature.
        {"external: signature byte", mls::SenderExternal{0}, [](PublicMessage& m) { m.auth.signature[0] ^= 1; },
         kVerify},
        {"external: authenticated data", mls::SenderExternal{0},
         [](PublicMessage& m) { m.content.authenticated_data.push_back(0); }, kVerify},
        {"external: signed by another key", mls::SenderExternal{0},
         [&](PublicMessage& m) {
             m.auth = mls::sign_content(WireFormat::mls_public_message, m.content, other.priv, g.group_context).auth;
         },
         kVerify},
        {"external: membership tag added", mls::SenderExternal{0},
         [](PublicMessage& m) { m.membership_tag = Bytes(32, 0); }, kUnprotect},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // There is no confirmation tag because the content is a proposal. Each case gets a fresh
        // message, so earlier tampering never carries over.
        auto pm = mls::protect_public(g.content(remove_proposal(), c.sender), g.sig.priv, std::nullopt,
                                      g.membership_key, g.group_context);
        // Untouched, it passes both stages.
        auto ac = mls::unprotect_public(pm, g.membership_key, g.group_context);
        // An ASSERT here ends the whole test on failure. An untouched message that failed would
        // make every later refusal meaningless.
        ASSERT_NO_THROW(mls::verify_content(ac, g.sig.pub, g.group_context));

        c.tamper(pm);
        if (c.refused_at == kUnprotect) {
            EXPECT_THROW(mls::unprotect_public(pm, g.membership_key, g.group_context), mls::Error);
        } else {
            auto tampered = mls::unprotect_public(pm, g.membership_key, g.group_context);
            EXPECT_THROW(mls::verify_content(tampered, g.sig.pub, g.group_context), mls::Error);
        }
    }
}

TEST(PublicMessageProtection, BindsTheGroupContextAndWireFormat) {
    const Group g;
    auto pm = mls::protect_public(g.content(remove_proposal()), g.sig.priv, std::nullopt, g.membership_key,
                                  g.group_context);
    // The membership tag covers the group context. The same message checked against the next
    // epoch's context, or under another membership key, is refused.
    EXPECT_THROW(mls::unprotect_public(pm, g.membership_key, g.context(g.epoch + 1)), mls::Error);
    EXPECT_THROW(mls::unprotect_public(pm, Secret(Bytes(32, 0x12)), g.group_context), mls::Error);

    // The signature covers the wire format: content signed for a private
    // message does not verify as a public one.
    auto ac = mls::unprotect_public(pm, g.membership_key, g.group_context);
    ac.wire_format = WireFormat::mls_private_message;
    EXPECT_THROW(mls::verify_content(ac, g.sig.pub, g.group_context), mls::Error);
}

TEST(PublicMessageProtection, RefusesMalformedContent) {
    const Group g;
    const Bytes tag(32, 0x44);
    const mls::Commit commit;
    struct Case {
        const char* name;
        mls::FramedContent content;
        std::optional<Bytes> confirmation_tag;
    };
    const Case cases[] = {
        {"application data", g.content(mls::ApplicationData{mls::to_bytes("x")}), std::nullopt},
        {"commit without confirmation tag", g.content(commit), std::nullopt},
        {"proposal with confirmation tag", g.content(remove_proposal()), tag},
        {"external sender with a commit", g.content(commit, mls::SenderExternal{0}), tag},
        {"new member proposal other than Add", g.content(remove_proposal(), mls::SenderNewMemberProposal{}),
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(mls::protect_public(c.content, g.sig.priv, c.confirmation_tag, g.membership_key,
                                         g.group_context),
                     mls::Error);
    }
    // Content signed for a private message is not sent as a public one.
    auto priv = mls::sign_content(WireFormat::mls_private_message, g.content(remove_proposal()), g.sig.priv,
                                  g.group_context);
    // This overload takes already-signed content. Content whose wire format says private message
    // is refused before any framing.
    EXPECT_THROW(mls::protect_public(priv, g.membership_key, g.group_context), mls::Error);
}

// ---- PrivateMessage -------------------------------------------------------

TEST(PrivateMessageProtection, RefusesTamperedMessagesAndKeepsTheTree) {
    const Group g;
    SecretTree sender = g.tree();
    // The message uses 8 bytes of padding and generation 0 of the sender's tree.
    const PrivateMessage good = g.send(sender, "hello", 8);
    // A fresh tree from the same encryption secret derives the same keys as the sender's did
    // before sending.
    const SecretTree receiver = g.tree();

    struct Case {
        const char* name;
        std::function<void(PrivateMessage&)> tamper;
    };
    const Case cases[] = {
        {"ciphertext first byte", [](PrivateMessage& m) { m.ciphertext[0] ^= 1; }},
        {"ciphertext last byte", [](PrivateMessage& m) { m.ciphertext.back() ^= 1; }},
        {"sender data byte", [](PrivateMessage& m) { m.encrypted_sender_data[3] ^= 1; }},
        {"authenticated data", [](PrivateMessage& m) { m.authenticated_data.push_back(0); }},
        {"epoch", [](PrivateMessage& m) { ++m.epoch; }},
        {"group id", [](PrivateMessage& m) { m.group_id.back() ^= 1; }},
        {"content type", [](PrivateMessage& m) { m.content_type = ContentType::proposal; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PrivateMessage m = good;
        c.tamper(m);
        EXPECT_FALSE(opens(m, receiver, g.sender_data_secret));
    }
    // With the wrong sender data secret the sender data cannot be decrypted, so the generation and
    // leaf are never learned.
    EXPECT_FALSE(opens(good, receiver, Secret(Bytes(32, 0x34))));

    // None of the refusals used up the key: the genuine message still opens,
    // once; the returned tree has used it.
    auto opened = mls::unprotect_private(good, receiver, g.sender_data_secret);
    EXPECT_EQ(opened.content.content.content.get<mls::ApplicationData>().application_data, mls::to_bytes("hello"));
    EXPECT_NO_THROW(mls::verify_content(opened.content, g.sig.pub, g.group_context));
    // `opened.tree` has used generation 0. Opening the same message again against it is a replay
    // and is refused.
    EXPECT_FALSE(opens(good, opened.tree, g.sender_data_secret));
}

TEST(PrivateMessageProtection, RefusesNonZeroPadding) {
    const Group g;
    struct Case {
        const char* name;
        size_t padding;
        std::optional<size_t> dirty_byte;  // counted from the end
        bool opens;
    };
    const Case cases[] = {
        {"no padding", 0, std::nullopt, true},
        {"zero padding", 5, std::nullopt, true},
        {"last padding byte set", 5, 1, false},
        {"first padding byte set", 5, 5, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes plaintext = g.app_plaintext(c.padding);
        // The index counts back from the end. With padding 5, a `dirty_byte` of 1 sets the last
        // byte, and 5 sets `plaintext[size - 5]`, the first of the five padding bytes.
        if (c.dirty_byte) plaintext[plaintext.size() - *c.dirty_byte] = 0x80;
        // Each case is sealed at generation 0 and opened with a fresh tree, so only the padding
        // decides the outcome.
        EXPECT_EQ(opens(g.seal(plaintext, 0), g.tree(), g.sender_data_secret), c.opens);
    }
}

TEST(PrivateMessageProtection, RefusesGenerationsOutsideTheLimits) {
    const Group g;
    const mls::RatchetLimits limits{1, 3};  // out-of-order tolerance, maximum forward distance

    // From a fresh tree, generation 3 is reachable and 4 is too far ahead.
    EXPECT_TRUE(opens(g.seal(g.app_plaintext(0), 3), g.tree(limits), g.sender_data_secret));
    EXPECT_FALSE(opens(g.seal(g.app_plaintext(0), 4), g.tree(limits), g.sender_data_secret));

    SecretTree sender = g.tree();
    std::vector<PrivateMessage> sent;
    // The sender tree uses default limits. The four messages get generations 0 to 3, since `send`
    // keeps the advanced tree.
    for (int i = 0; i < 4; ++i) sent.push_back(g.send(sender, "m" + std::to_string(i)));

    // The receiver opens generation 3 first, jumping 3 ahead, which is exactly the maximum
    // distance.
    auto r = mls::unprotect_private(sent[3], g.tree(limits), g.sender_data_secret);
    EXPECT_EQ(r.generation, 3u);
    EXPECT_FALSE(opens(sent[3], r.tree, g.sender_data_secret));  // replayed
    // After opening generation 3, generation 0 is 3 behind, beyond the tolerance of 1. Generation
    // 2 is 1 behind and still opens.
    EXPECT_FALSE(opens(sent[0], r.tree, g.sender_data_secret));  // older than the tolerance
    EXPECT_TRUE(opens(sent[2], r.tree, g.sender_data_secret));   // within it
}

TEST(PrivateMessageProtection, RefusesWhatIsNotAMemberPrivateMessage) {
    const Group g;
    auto external = mls::sign_content(WireFormat::mls_private_message,
                                      g.content(remove_proposal(), mls::SenderExternal{0}), g.sig.priv,
                                      g.group_context);
    // Private messages take only member senders, so external content is refused.
    EXPECT_THROW(mls::protect_private(external, g.tree(), g.sender_data_secret), mls::Error);

    auto as_public = mls::sign_content(WireFormat::mls_public_message,
                                       g.content(mls::ApplicationData{mls::to_bytes("x")}), g.sig.priv,
                                       g.group_context);
    // The content was signed for a public message, and the wire format is part of what was signed.
    EXPECT_THROW(mls::protect_private(as_public, g.tree(), g.sender_data_secret), mls::Error);

    auto commit = mls::sign_content(WireFormat::mls_private_message, g.content(mls::Commit{}), g.sig.priv,
                                    g.group_context);
    // Commit content must carry a confirmation tag, and none was given.
    EXPECT_THROW(mls::protect_private(commit, g.tree(), g.sender_data_secret), mls::Error);  // no tag

    auto stranger = mls::sign_content(WireFormat::mls_private_message,
                                      g.content(mls::ApplicationData{}, mls::SenderMember{4}), g.sig.priv,
                                      g.group_context);
    // `SenderMember{4}` names a leaf past the four-leaf tree, so the sender's ratchet cannot
    // exist.
    EXPECT_THROW(mls::protect_private(stranger, g.tree(), g.sender_data_secret), mls::Error);  // no leaf 4
}

}  // namespace
