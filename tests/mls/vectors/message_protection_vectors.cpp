// message-protection.json: each proposal, commit and application message of
// a case is unprotected as given, then protected again and unprotected from
// our own output, as PublicMessage (not for application data) and as
// PrivateMessage. Leaf 1 of a two-member group sends them all.
#include <optional>

#include "mls/framing.h"
#include "tests/mls/vectors/vectors.h"

namespace {

using mls::Bytes;
using mls::ContentType;
using mls::WireFormat;
using vectors::hex;

// Leaf index of the sender of every message; expect_content checks it on the vector's messages,
// and the re-protected content is built with it.
constexpr uint32_t kSender = 1;

// Everything one case supplies for protecting and unprotecting. It is filled once per case by
// keys_of, and group_context holds the encoded GroupContext passed to signing and verification.
struct Keys {
    Bytes group_context;
    mls::Secret signature_priv;
    Bytes signature_pub;
    mls::Secret encryption_secret;
    mls::Secret sender_data_secret;
    mls::Secret membership_key;
    Bytes group_id;
    uint64_t epoch = 0;

    // Builds a new two-leaf SecretTree on each call, so no ratchet state is carried from one
    // protect or unprotect to the next.
    mls::SecretTree tree() const { return mls::SecretTree(encryption_secret, 2); }
};

// Builds the GroupContext from the case's fields and stores its encoding, plus group_id and epoch
// for the content checks.
Keys keys_of(const nlohmann::json& c) {
    mls::GroupContext gc;
    gc.cipher_suite = mls::CipherSuite(c["cipher_suite"].get<uint16_t>());
    gc.group_id = hex(c["group_id"]);
    gc.epoch = c["epoch"].get<uint64_t>();
    gc.tree_hash = hex(c["tree_hash"]);
    gc.confirmed_transcript_hash = hex(c["confirmed_transcript_hash"]);
    return {mls::encode(gc),
            mls::Secret(hex(c["signature_priv"])),
            hex(c["signature_pub"]),
            mls::Secret(hex(c["encryption_secret"])),
            mls::Secret(hex(c["sender_data_secret"])),
            mls::Secret(hex(c["membership_key"])),
            gc.group_id,
            gc.epoch};
}

// The encoded body of the content: the Proposal, the Commit, or the
// application data's bytes.
Bytes body_of(const mls::FramedContent& fc) {
    // Application data is compared as its raw bytes; a proposal or commit is re-encoded with
    // encode_body to match the vector's raw field.
    if (const auto* app = fc.content.get_if<mls::ApplicationData>()) return app->application_data;
    mls::Writer w;
    fc.content.encode_body(w);
    return w.take();
}

// What the vector gives as raw value, decoded into the content it describes.
mls::MessageContent content_of(ContentType type, const Bytes& raw) {
    switch (type) {
        case ContentType::proposal:
            return mls::decode_exact<mls::Proposal>(raw);
        case ContentType::commit:
            return mls::decode_exact<mls::Commit>(raw);
        case ContentType::application:
            return mls::ApplicationData{raw};
    }
    // Reached only if type holds a value outside the three handled enumerators, since each case
    // returns.
    throw mls::Error("unknown content type");
}

// Checks group, epoch, sender, content type and body against the case, and that the signature
// verifies under the case's public key. The ASSERTs stop early on a wrong sender or type, since
// get and body_of would otherwise read the wrong alternative.
void expect_content(const mls::AuthenticatedContent& ac, const Keys& k, ContentType type, const Bytes& raw) {
    EXPECT_EQ(ac.content.group_id, k.group_id);
    EXPECT_EQ(ac.content.epoch, k.epoch);
    ASSERT_EQ(ac.content.sender.tag(), mls::SenderType::member);
    EXPECT_EQ(ac.content.sender.get<mls::SenderMember>().leaf_index, kSender);
    ASSERT_EQ(ac.content.content_type(), type);
    EXPECT_EQ(body_of(ac.content), raw);
    EXPECT_NO_THROW(mls::verify_content(ac, k.signature_pub, k.group_context));
}

template <class M>
M message_of(const Bytes& encoded, WireFormat wf) {
    // decode_exact must consume every byte, and the wire format is checked before get pulls out
    // the expected message type.
    auto msg = mls::decode_exact<mls::MLSMessage>(encoded);
    EXPECT_EQ(msg.wire_format(), wf);
    return msg.message.get<M>();
}

// Reads an encoded MLSMessage back from bytes, as a receiver would.
template <class M>
M over_the_wire(M m) {
    mls::MLSMessage msg;
    msg.message = std::move(m);
    // Encodes and decodes the message, so unprotecting works on what a receiver parses and not on
    // the object that protect returned.
    return mls::decode_exact<mls::MLSMessage>(mls::encode(msg)).message.template get<M>();
}

void check_public(const Keys& k, ContentType type, const Bytes& raw, const Bytes& encoded_pub) {
    SCOPED_TRACE("public");
    auto given = mls::unprotect_public(message_of<mls::PublicMessage>(encoded_pub, WireFormat::mls_public_message),
                                       k.membership_key, k.group_context);
    EXPECT_EQ(given.wire_format, WireFormat::mls_public_message);
    expect_content(given, k, type, raw);

    // Content is rebuilt from the raw value with empty authenticated data, so protection starts
    // from plain content rather than from the decoded message.
    mls::FramedContent fc{k.group_id, k.epoch, mls::SenderMember{kSender}, {}, content_of(type, raw)};
    // Keys holds no confirmation key, so the vector's confirmation tag is reused and must come
    // back unchanged.
    auto pm = mls::protect_public(fc, k.signature_priv, given.auth.confirmation_tag, k.membership_key,
                                  k.group_context);
    auto ours = mls::unprotect_public(over_the_wire(pm), k.membership_key, k.group_context);
    expect_content(ours, k, type, raw);
    EXPECT_EQ(ours.auth.confirmation_tag, given.auth.confirmation_tag);
}

void check_private(const Keys& k, ContentType type, const Bytes& raw, const Bytes& encoded_priv) {
    SCOPED_TRACE("private");
    auto given =
        mls::unprotect_private(message_of<mls::PrivateMessage>(encoded_priv, WireFormat::mls_private_message),
                               k.tree(), k.sender_data_secret);
    EXPECT_EQ(given.content.wire_format, WireFormat::mls_private_message);
    expect_content(given.content, k, type, raw);

    // Authenticated data is set to "aad" here so the check after unprotecting shows it survives
    // encryption.
    mls::FramedContent fc{k.group_id, k.epoch, mls::SenderMember{kSender}, mls::to_bytes("aad"),
                          content_of(type, raw)};
    // For a PrivateMessage the content is signed first and encrypted in a separate step; the
    // vector's confirmation tag is copied in between.
    auto signed_content =
        mls::sign_content(WireFormat::mls_private_message, fc, k.signature_priv, k.group_context);
    signed_content.auth.confirmation_tag = given.content.auth.confirmation_tag;
    // Protects with 0 and with 17 bytes of padding; both must unprotect to the same content.
    for (size_t padding : {size_t(0), size_t(17)}) {
        SCOPED_TRACE("padding " + std::to_string(padding));
        auto sent = mls::protect_private(signed_content, k.tree(), k.sender_data_secret, padding);
        auto ours = mls::unprotect_private(over_the_wire(sent.message), k.tree(), k.sender_data_secret);
        expect_content(ours.content, k, type, raw);
        EXPECT_EQ(ours.content.content.authenticated_data, mls::to_bytes("aad"));
        EXPECT_EQ(ours.content.auth.confirmation_tag, given.content.auth.confirmation_tag);
    }
}

TEST(MessageProtection, MatchesEveryVector) {
    VECTORS_LOAD_OR_SKIP(cases, "message-protection.json");
    int skipped = 0, checked = 0;
    for (const auto& c : cases) {
        if (c["cipher_suite"] != vectors::kSuite) {
            ++skipped;
            continue;
        }
        ++checked;
        // Keys are read once per case and shared by the proposal, commit and application checks.
        const Keys k = keys_of(c);
        {
            SCOPED_TRACE("proposal");
            check_public(k, ContentType::proposal, hex(c["proposal"]), hex(c["proposal_pub"]));
            check_private(k, ContentType::proposal, hex(c["proposal"]), hex(c["proposal_priv"]));
        }
        {
            SCOPED_TRACE("commit");
            check_public(k, ContentType::commit, hex(c["commit"]), hex(c["commit_pub"]));
            check_private(k, ContentType::commit, hex(c["commit"]), hex(c["commit_priv"]));
        }
        {
            SCOPED_TRACE("application");
            const Bytes app = hex(c["application"]);
            // Application data may not be sent as a PublicMessage, so protect_public must throw
            // mls::Error; it is tried with no confirmation tag.
            mls::FramedContent fc{k.group_id, k.epoch, mls::SenderMember{kSender}, {}, mls::ApplicationData{app}};
            EXPECT_THROW(mls::protect_public(fc, k.signature_priv, std::nullopt, k.membership_key, k.group_context),
                         mls::Error);
            check_private(k, ContentType::application, app, hex(c["application_priv"]));
        }
    }
    EXPECT_GT(checked, 0);
    report_skipped_suites("message-protection", skipped);
}

}  // namespace
