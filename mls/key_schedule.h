// The key schedule of RFC 9420 section 8: the secrets of one epoch from the
// previous init secret, the commit secret, the PSK secret and the epoch's
// GroupContext (given in its serialized form), with the values derived from
// them: the external key pair, exported secrets, the confirmation tag, the
// membership tag's MAC and the Welcome's key and nonce.
#pragma once

#include <string_view>

#include "mls/bytes.h"
#include "mls/crypto.h"
#include "mls/hpke.h"

namespace mls {

// What an epoch keeps. The epoch secret itself is consumed by the
// derivation and not kept; joiner_secret and welcome_secret are kept for
// the committer's Welcome and may be dropped once it is built.
struct EpochSecrets {
    Secret joiner_secret;
    Secret welcome_secret;
    Secret sender_data_secret;
    Secret encryption_secret;
    Secret exporter_secret;
    Secret external_secret;
    Secret confirmation_key;
    Secret membership_key;
    Secret resumption_psk;
    Secret epoch_authenticator;
    Secret init_secret;  // the next epoch's init secret
};

// Nh zero bytes: the commit secret of a commit without a path, the PSK
// secret of an epoch without PSKs.
Secret zero_secret();

// joiner_secret = ExpandWithLabel(Extract(init_secret, commit_secret),
//                                 "joiner", GroupContext, Nh)
Secret derive_joiner_secret(const Secret& prev_init_secret, const Secret& commit_secret,
                            ByteView group_context);
Secret derive_welcome_secret(const Secret& joiner_secret, const Secret& psk_secret);

// Every secret of the epoch from the joiner secret (what a new member
// receives in a Welcome) ...
EpochSecrets derive_epoch_secrets(const Secret& joiner_secret, const Secret& psk_secret, ByteView group_context);
// ... or from the previous epoch's init secret and the commit secret.
EpochSecrets derive_epoch_secrets(const Secret& prev_init_secret, const Secret& commit_secret,
                                  const Secret& psk_secret, ByteView group_context);

// external_priv, external_pub = KEM.DeriveKeyPair(external_secret)
hpke::KeyPair external_key_pair(const Secret& external_secret);

// MLS-Exporter(label, context, length).
Secret mls_export(const Secret& exporter_secret, std::string_view label, ByteView context, uint16_t length);

// MAC(confirmation_key, confirmed_transcript_hash).
Bytes confirmation_tag(const Secret& confirmation_key, ByteView confirmed_transcript_hash);
bool verify_confirmation_tag(const Secret& confirmation_key, ByteView confirmed_transcript_hash, ByteView tag);

// MAC(membership_key, AuthenticatedContentTBM) over the encoded input.
Bytes membership_tag(const Secret& membership_key, ByteView authenticated_content_tbm);
bool verify_membership_tag(const Secret& membership_key, ByteView authenticated_content_tbm, ByteView tag);

// The AEAD key and nonce that encrypt the GroupInfo of a Welcome.
Secret welcome_key(const Secret& welcome_secret);
Secret welcome_nonce(const Secret& welcome_secret);

}  // namespace mls
