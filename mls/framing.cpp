/*
 * Signs and verifies framed content, wraps it as a PublicMessage with a membership tag for member
 * senders, and encrypts or decrypts it as a PrivateMessage. Content is first signed by
 * sign_content over framed_content_tbs. For a commit the confirmation tag is set next, and only
 * then is the content protected. protect_private takes a SecretTree by value, seals the content
 * under the sender's next ratchet key with a guarded nonce, then seals the sender data under a key
 * and nonce derived from that ciphertext. unprotect_private reverses these steps and returns the
 * advanced tree copy for the caller to keep or drop.
 */
#include "mls/framing.h"

#include <algorithm>
#include <array>
#include <utility>

#include "mls/codec.h"
#include "mls/key_schedule.h"
#include "mls/labels.h"

namespace mls {

namespace {

// The same label goes to sign_with_label and verify_with_label; the two sides must agree on it or
// no signature verifies.
constexpr std::string_view kSignLabel = "FramedContentTBS";

// Only these senders append the serialized group context to the signed bytes, so other senders may
// pass an empty group_context.
bool signs_group_context(SenderType s) { return s == SenderType::member || s == SenderType::new_member_commit; }

// Any other wire format, such as a Welcome or GroupInfo, is refused before anything is signed or
// checked.
void check_wire_format(WireFormat wf) {
    if (wf != WireFormat::mls_public_message && wf != WireFormat::mls_private_message)
        throw Error("framing: content is framed only as a public or private message");
}

// The content types that each kind of sender may send (RFC 9420 section 6.1).
void check_sender(const FramedContent& content) {
    // Members may send every content type. Each known tag returns, so the final throw is reached
    // only for a tag outside the four cases. Example: an external sender with a commit throws.
    const ContentType type = content.content_type();
    switch (content.sender.tag()) {
        case SenderType::member:
            return;
        case SenderType::external:
            if (type != ContentType::proposal) throw Error("framing: an external sender sends only proposals");
            return;
        case SenderType::new_member_proposal:
            if (type != ContentType::proposal ||
                content.content.get<Proposal>().tag() != ProposalType::add)
                throw Error("framing: a new_member_proposal sender sends only Add proposals");
            return;
        case SenderType::new_member_commit:
            if (type != ContentType::commit) throw Error("framing: a new_member_commit sender sends only commits");
            return;
    }
    throw Error("framing: unknown sender type");
}

// Encoded AuthenticatedContentTBM: the FramedContentTBS, then the auth data.
Bytes content_tbm(const FramedContent& content, const FramedContentAuthData& auth, ByteView group_context) {
    // The tag input always uses the public wire format, because only a PublicMessage carries a
    // membership tag. The TBS is written raw, not length-prefixed, and the encoded auth data
    // follows it.
    Writer w;
    w.raw(framed_content_tbs(WireFormat::mls_public_message, content, group_context));
    encode(w, auth);
    return w.take();
}

// Application data has its own ratchet; proposals and commits share the handshake ratchet.
RatchetType ratchet_type(ContentType type) {
    return type == ContentType::application ? RatchetType::application : RatchetType::handshake;
}

// The ratchet's nonce with the reuse guard XORed into its first bytes.
Secret guarded_nonce(const Secret& nonce, const std::array<uint8_t, 4>& guard) {
    // The 4-byte guard is XORed into the first four bytes only. Example: guard {1,2,3,4} changes
    // nonce bytes 0 to 3 and leaves bytes 4 to 11 as they were.
    if (nonce.size() != suite::kAeadNonceLen) throw Error("framing: bad nonce length");
    // The XOR works on a copy, so the ratchet key's own nonce stays unchanged.
    Bytes n = nonce.bytes();
    for (size_t i = 0; i < guard.size(); ++i) n[i] ^= guard[i];
    return Secret(std::move(n));
}

}  // namespace

// ---- Content authentication --------------------------------------------------

Bytes framed_content_tbs(WireFormat wire_format, const FramedContent& content, ByteView group_context) {
    // The wire format is part of the signed bytes, so content signed for a private message does
    // not verify as a public one, and the reverse.
    Writer w;
    encode(w, ProtocolVersion::mls10);
    encode(w, wire_format);
    encode(w, content);
    if (signs_group_context(content.sender.tag())) {
        // A member sender with an empty context throws instead of being signed over the shorter
        // input.
        if (group_context.empty()) throw Error("framing: the group context is missing");
        w.raw(group_context.data(), group_context.size());
    }
    return w.take();
}

// This overload loads a SigningKey, deriving its public key, on each call; repeated signing can
// pass a SigningKey to the other overload.
AuthenticatedContent sign_content(WireFormat wire_format, FramedContent content, const Secret& signature_priv,
                                  ByteView group_context) {
    return sign_content(wire_format, std::move(content), SigningKey(signature_priv), group_context);
}

AuthenticatedContent sign_content(WireFormat wire_format, FramedContent content, const SigningKey& signer,
                                  ByteView group_context) {
    check_wire_format(wire_format);
    AuthenticatedContent out;
    out.wire_format = wire_format;
    // The signature is computed before content is moved into out on the next line; swapping them
    // would sign moved-from content. The confirmation tag stays unset here.
    out.auth.signature = sign_with_label(signer, kSignLabel, framed_content_tbs(wire_format, content, group_context));
    out.content = std::move(content);
    return out;
}

void verify_content(const AuthenticatedContent& content, ByteView signature_pub, ByteView group_context) {
    check_wire_format(content.wire_format);
    // The TBS is rebuilt from the content's own wire format and the caller's context; a wrong
    // context for a member or new_member_commit sender makes the check fail.
    const Bytes tbs = framed_content_tbs(content.wire_format, content.content, group_context);
    if (!verify_with_label(signature_pub, kSignLabel, tbs, content.auth.signature))
        throw Error("framing: the signature does not verify");
}

// ---- PublicMessage -----------------------------------------------------------

PublicMessage protect_public(const AuthenticatedContent& content, const Secret& membership_key,
                             ByteView group_context) {
    // Content signed for the private format is refused, since its signature covers that format and
    // would not verify as a public message.
    if (content.wire_format != WireFormat::mls_public_message)
        throw Error("framing: the content was not signed for a public message");
    const ContentType type = content.content.content_type();
    if (type == ContentType::application) throw Error("framing: application data is sent only encrypted");
    content.auth.check(type);
    check_sender(content.content);

    PublicMessage out;
    // The tag covers content and auth exactly as copied here, so changing out afterwards breaks
    // the membership tag.
    out.content = content.content;
    out.auth = content.auth;
    // For non-member senders membership_key is never read and membership_tag stays empty.
    if (out.content.sender.tag() == SenderType::member)
        out.membership_tag = membership_tag(membership_key, content_tbm(out.content, out.auth, group_context));
    return out;
}

PublicMessage protect_public(FramedContent content, const Secret& signature_priv,
                             std::optional<Bytes> confirmation_tag, const Secret& membership_key,
                             ByteView group_context) {
    // Checked before signing, so no signature is made for content the wrapping overload would
    // refuse.
    if (content.content_type() == ContentType::application)
        throw Error("framing: application data is sent only encrypted");
    AuthenticatedContent signed_content =
        sign_content(WireFormat::mls_public_message, std::move(content), signature_priv, group_context);
    // The confirmation tag is not in the signed bytes but is in the membership tag input, so it
    // must be set before the wrapping call.
    signed_content.auth.confirmation_tag = std::move(confirmation_tag);
    return protect_public(signed_content, membership_key, group_context);
}

AuthenticatedContent unprotect_public(const PublicMessage& message, const Secret& membership_key,
                                      ByteView group_context) {
    const ContentType type = message.content.content_type();
    if (type == ContentType::application) throw Error("framing: application data must be encrypted");
    message.auth.check(type);
    check_sender(message.content);
    // A member sender must carry a tag, and any other sender must carry none, so a tag on an
    // external sender throws instead of being ignored.
    if (message.content.sender.tag() == SenderType::member) {
        if (!message.membership_tag) throw Error("framing: the membership tag is missing");
        const Bytes tbm = content_tbm(message.content, message.auth, group_context);
        if (!verify_membership_tag(membership_key, tbm, *message.membership_tag))
            throw Error("framing: the membership tag does not verify");
    } else if (message.membership_tag) {
        throw Error("framing: a membership tag belongs only to member senders");
    }
    // Only the membership tag has been checked; the signature is left to verify_content, which
    // needs this public wire format to rebuild the sender's TBS.
    AuthenticatedContent out;
    out.wire_format = WireFormat::mls_public_message;
    out.content = message.content;
    out.auth = message.auth;
    return out;
}

// ---- PrivateMessage ----------------------------------------------------------

ProtectedPrivate protect_private(const AuthenticatedContent& content, SecretTree tree,
                                 const Secret& sender_data_secret, size_t padding) {
    if (content.wire_format != WireFormat::mls_private_message)
        throw Error("framing: the content was not signed for a private message");
    const FramedContent& fc = content.content;
    // Only a member has a leaf, and its leaf index selects the ratchet in the secret tree.
    const auto* member = fc.sender.get_if<SenderMember>();
    if (!member) throw Error("framing: only a member sends private messages");
    const ContentType type = fc.content_type();
    content.auth.check(type);

    // next_key advances the by-value copy, which is returned with the message; a throw below
    // leaves the caller's tree untouched.
    RatchetKey key = tree.next_key(member->leaf_index, ratchet_type(type));
    SenderData sender_data;
    sender_data.leaf_index = member->leaf_index;
    sender_data.generation = key.generation;
    // A fresh random guard per message changes the nonce, so two messages sealed under the same
    // key and nonce still differ unless the guards collide.
    const Bytes guard = random_bytes(sender_data.reuse_guard.size());
    std::copy(guard.begin(), guard.end(), sender_data.reuse_guard.begin());

    PrivateMessage out;
    out.group_id = fc.group_id;
    out.epoch = fc.epoch;
    out.content_type = type;
    out.authenticated_data = fc.authenticated_data;

    PrivateMessageContent plain{fc.content, content.auth, padding};
    // The plaintext holds the content and its signature; it is wiped right after sealing.
    Bytes plaintext = encode(plain);
    // Group id, epoch, type and authenticated data travel in clear; binding them as AAD makes
    // aead_open fail if any is altered.
    const Bytes content_aad = encode(PrivateContentAAD{fc.group_id, fc.epoch, type, fc.authenticated_data});
    out.ciphertext =
        aead_seal(key.key.bytes(), guarded_nonce(key.nonce, sender_data.reuse_guard).bytes(), content_aad, plaintext);
    wipe(plaintext);

    const Bytes sender_aad = encode(SenderDataAAD{fc.group_id, fc.epoch, type});
    // The sender data key and nonce are derived from the content ciphertext, so the content must
    // be sealed first.
    out.encrypted_sender_data = aead_seal(sender_data_key(sender_data_secret, out.ciphertext).bytes(),
                                          sender_data_nonce(sender_data_secret, out.ciphertext).bytes(), sender_aad,
                                          encode(sender_data));
    return {std::move(out), std::move(tree)};
}

UnprotectedPrivate unprotect_private(const PrivateMessage& message, SecretTree tree,
                                     const Secret& sender_data_secret) {
    // The clear content type selects the ratchet and is in both AADs, so an altered type fails to
    // authenticate.
    const ContentType type = message.content_type;

    const Bytes sender_aad = encode(SenderDataAAD{message.group_id, message.epoch, type});
    // The sender data is opened first because its leaf index and generation are needed to find the
    // content key.
    const Bytes sender_plain = aead_open(sender_data_key(sender_data_secret, message.ciphertext).bytes(),
                                         sender_data_nonce(sender_data_secret, message.ciphertext).bytes(),
                                         sender_aad, message.encrypted_sender_data);
    const auto sender_data = decode_exact<SenderData>(sender_plain);

    // key_for works on the copy, so using up this generation's key only sticks if the caller keeps
    // the returned tree.
    RatchetKey key = tree.key_for(sender_data.leaf_index, ratchet_type(type), sender_data.generation);
    const Bytes content_aad =
        encode(PrivateContentAAD{message.group_id, message.epoch, type, message.authenticated_data});
    Bytes plaintext = aead_open(key.key.bytes(), guarded_nonce(key.nonce, sender_data.reuse_guard).bytes(),
                                content_aad, message.ciphertext);
    PrivateMessageContent plain;
    // The catch wipes the decrypted bytes before rethrowing, so a failed decode does not leave
    // them in memory.
    try {
        plain = decode_private_message_content(plaintext, type);
    } catch (...) {
        wipe(plaintext);
        throw;
    }
    wipe(plaintext);

    UnprotectedPrivate out;
    out.content.wire_format = WireFormat::mls_private_message;
    // The clear header fields are authenticated by the content AAD; the sender is rebuilt as a
    // member from the decrypted sender data. The signature is not checked here.
    out.content.content.group_id = message.group_id;
    out.content.content.epoch = message.epoch;
    out.content.content.sender = SenderMember{sender_data.leaf_index};
    out.content.content.authenticated_data = message.authenticated_data;
    out.content.content.content = std::move(plain.content);
    out.content.auth = std::move(plain.auth);
    out.tree = std::move(tree);
    out.generation = sender_data.generation;
    return out;
}

}  // namespace mls
