/*
 * Derives an epoch's secrets along the key schedule: Extract of the previous init secret with the
 * commit secret, ExpandWithLabel to the joiner secret, Extract with the PSK secret to a member
 * secret, then one ExpandWithLabel to the epoch secret, from which each kept secret is a
 * DeriveSecret with its own label. Both derive_epoch_secrets overloads share that path; a joiner
 * enters at the joiner secret, an existing member at the init and commit secrets. The remaining
 * functions derive tags, exports and Welcome keys from secrets this produces.
 */
#include "mls/key_schedule.h"

#include "mls/labels.h"

namespace mls {

namespace {

// Nh as the uint16_t length type that expand_with_label takes.
constexpr uint16_t kNh = uint16_t(suite::kHashLen);

}  // namespace

Secret zero_secret() { return Secret(Bytes(suite::kHashLen, 0)); }

Secret derive_joiner_secret(const Secret& prev_init_secret, const Secret& commit_secret,
                            ByteView group_context) {
    // The previous init secret is the HKDF salt and the commit secret the input keying material;
    // swapping them gives a different joiner secret.
    Secret extracted = hkdf_extract(prev_init_secret.bytes(), commit_secret.bytes());
    return expand_with_label(extracted, "joiner", group_context, kNh);
}

Secret derive_welcome_secret(const Secret& joiner_secret, const Secret& psk_secret) {
    // Same extraction as in derive_epoch_secrets, so both yield the same welcome secret for the
    // same inputs.
    Secret member = hkdf_extract(joiner_secret.bytes(), psk_secret.bytes());
    return derive_secret(member, "welcome");
}

EpochSecrets derive_epoch_secrets(const Secret& joiner_secret, const Secret& psk_secret, ByteView group_context) {
    Secret member = hkdf_extract(joiner_secret.bytes(), psk_secret.bytes());
    EpochSecrets s;
    s.joiner_secret = joiner_secret;
    s.welcome_secret = derive_secret(member, "welcome");
    // The epoch secret exists only in this local; init_secret derived from it feeds the next
    // epoch's derive_joiner_secret.
    Secret epoch = expand_with_label(member, "epoch", group_context, kNh);
    s.sender_data_secret = derive_secret(epoch, "sender data");
    s.encryption_secret = derive_secret(epoch, "encryption");
    s.exporter_secret = derive_secret(epoch, "exporter");
    s.external_secret = derive_secret(epoch, "external");
    s.confirmation_key = derive_secret(epoch, "confirm");
    s.membership_key = derive_secret(epoch, "membership");
    s.resumption_psk = derive_secret(epoch, "resumption");
    s.epoch_authenticator = derive_secret(epoch, "authentication");
    s.init_secret = derive_secret(epoch, "init");
    return s;
}

EpochSecrets derive_epoch_secrets(const Secret& prev_init_secret, const Secret& commit_secret,
                                  const Secret& psk_secret, ByteView group_context) {
    return derive_epoch_secrets(derive_joiner_secret(prev_init_secret, commit_secret, group_context), psk_secret,
                                group_context);
}

hpke::KeyPair external_key_pair(const Secret& external_secret) {
    return hpke::derive_key_pair(external_secret.bytes());
}

Secret mls_export(const Secret& exporter_secret, std::string_view label, ByteView context, uint16_t length) {
    // The context is hashed first, so the info carries a fixed-size digest whatever the context's
    // length; length is the output size in bytes.
    return expand_with_label(derive_secret(exporter_secret, label), "exported", hash(context), length);
}

Bytes confirmation_tag(const Secret& confirmation_key, ByteView confirmed_transcript_hash) {
    return hmac(confirmation_key.bytes(), confirmed_transcript_hash);
}

bool verify_confirmation_tag(const Secret& confirmation_key, ByteView confirmed_transcript_hash, ByteView tag) {
    // Recomputes the tag and compares in constant time rather than with an early-exit comparison.
    return constant_time_equal(confirmation_tag(confirmation_key, confirmed_transcript_hash), tag);
}

Bytes membership_tag(const Secret& membership_key, ByteView authenticated_content_tbm) {
    return hmac(membership_key.bytes(), authenticated_content_tbm);
}

bool verify_membership_tag(const Secret& membership_key, ByteView authenticated_content_tbm, ByteView tag) {
    return constant_time_equal(membership_tag(membership_key, authenticated_content_tbm), tag);
}

Secret welcome_key(const Secret& welcome_secret) {
    // Empty context; the lengths are the suite's AEAD key and nonce sizes.
    return expand_with_label(welcome_secret, "key", {}, uint16_t(suite::kAeadKeyLen));
}

Secret welcome_nonce(const Secret& welcome_secret) {
    return expand_with_label(welcome_secret, "nonce", {}, uint16_t(suite::kAeadNonceLen));
}

}  // namespace mls
