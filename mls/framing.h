// Message framing of RFC 9420 section 6: signing FramedContent (6.1),
// PublicMessage with its membership tag (6.2) and PrivateMessage with its
// content and sender data encryption (6.3).
//
// The group context is passed in its serialized form, as the key schedule
// takes it. It is covered by the signature of member and new_member_commit
// senders, and through the membership tag by member senders; it is ignored
// for the other senders.
//
// What this layer checks: the form of the message, the membership tag, the
// AEAD of a PrivateMessage, the padding, the generation against the secret
// tree's limits. What it leaves to the caller: the signature (the caller
// finds the sender's key, then calls verify_content), the group id and epoch
// against its own state, that a member sender's leaf is not blank, and the
// confirmation tag of a commit.
#pragma once

#include <cstddef>
#include <optional>

#include "mls/bytes.h"
#include "mls/crypto.h"
#include "mls/messages.h"
#include "mls/secret_tree.h"

namespace mls {

// ---- Content authentication (RFC 9420 section 6.1) --------------------------

// The encoded FramedContentTBS of content sent in wire_format.
Bytes framed_content_tbs(WireFormat wire_format, const FramedContent& content, ByteView group_context);

// Signs content for sending in wire_format. The result has no confirmation
// tag: for a commit the caller computes it from the new epoch (it depends on
// this signature through the confirmed transcript hash) and sets
// auth.confirmation_tag before protecting the message.
AuthenticatedContent sign_content(WireFormat wire_format, FramedContent content, const Secret& signature_priv,
                                  ByteView group_context);
AuthenticatedContent sign_content(WireFormat wire_format, FramedContent content, const SigningKey& signer,
                                  ByteView group_context);

// Throws Error unless the signature verifies with signature_pub.
void verify_content(const AuthenticatedContent& content, ByteView signature_pub, ByteView group_context);

// ---- PublicMessage (RFC 9420 section 6.2) -----------------------------------

// Wraps signed content (wire format mls_public_message, a confirmation tag
// exactly for commits) as a PublicMessage, with the membership tag for a
// member sender. Application data is refused: it travels only encrypted.
// membership_key is used only for member senders.
PublicMessage protect_public(const AuthenticatedContent& content, const Secret& membership_key,
                             ByteView group_context);

// Signs and wraps in one step; confirmation_tag is required for a commit and
// refused otherwise.
PublicMessage protect_public(FramedContent content, const Secret& signature_priv,
                             std::optional<Bytes> confirmation_tag, const Secret& membership_key,
                             ByteView group_context);

// Checks the membership tag of a member sender and returns the content for
// the caller to verify the signature.
AuthenticatedContent unprotect_public(const PublicMessage& message, const Secret& membership_key,
                                      ByteView group_context);

// ---- PrivateMessage (RFC 9420 section 6.3) ----------------------------------

struct ProtectedPrivate {
    PrivateMessage message;
    SecretTree tree;  // the sender's tree, moved past the key used
};

// Encrypts signed content (wire format mls_private_message, member sender,
// a confirmation tag exactly for commits) with the next key of the sender's
// ratchet for its content type, a fresh reuse guard, and `padding` zero
// bytes after the content (0: none). A failure throws Error; the tree passed
// in is a copy, so the caller's tree is unchanged either way.
ProtectedPrivate protect_private(const AuthenticatedContent& content, SecretTree tree,
                                 const Secret& sender_data_secret, size_t padding = 0);

struct UnprotectedPrivate {
    AuthenticatedContent content;  // wire format mls_private_message
    SecretTree tree;               // the receiver's tree, the key used gone
    uint32_t generation = 0;
};

// Decrypts the sender data, takes the key of the sender's generation from
// the tree (within its limits, not used before), decrypts the content and
// checks its padding. The caller keeps the returned tree only once it
// accepts the message (signature included); a failure throws Error and
// leaves the caller's tree as it was.
UnprotectedPrivate unprotect_private(const PrivateMessage& message, SecretTree tree,
                                     const Secret& sender_data_secret);

}  // namespace mls
