/*
 * Implements HPKE base mode for the suite: a KEM built on X25519, a key schedule built on HKDF,
 * and AEAD sealing and opening with per-message nonces. encap and decap yield the same shared
 * secret from an ephemeral key pair and the recipient's key. key_schedule turns that secret and
 * the info into a Context. seal and open then advance the Context's seq, which must move in step
 * on both sides. The one-shot seal_base and open_base wrap setup plus a single message, and
 * export_secret derives further secrets from the Context.
 */
#include "mls/hpke.h"

#include <limits>
#include <string_view>

namespace mls::hpke {

namespace {

// Mode byte placed first in the key schedule context; only base mode (no PSK, no sender
// authentication) is built here.
constexpr uint8_t kModeBase = 0x00;
constexpr std::string_view kVersionLabel = "HPKE-v1";

// The KEM suite id is "KEM" followed by the two-byte big-endian KEM id, so 0x0020 contributes the
// bytes 0x00 0x20.
Bytes kem_suite_id() { return {'K', 'E', 'M', uint8_t(kKemId >> 8), uint8_t(kKemId)}; }

// Used by the key schedule and the exporter. It is "HPKE" followed by the KEM, KDF and AEAD ids,
// each as two big-endian bytes, for ten bytes in all.
Bytes hpke_suite_id() {
    return {'H', 'P', 'K', 'E', uint8_t(kKemId >> 8), uint8_t(kKemId), uint8_t(kKdfId >> 8),
            uint8_t(kKdfId), uint8_t(kAeadId >> 8), uint8_t(kAeadId)};
}

void append(Bytes& out, ByteView v) { out.insert(out.end(), v.begin(), v.end()); }
void append(Bytes& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }

// Extracts from version label || suite id || label || ikm. The buffer holds secret input keying
// material, so it is wiped before returning.
Secret labeled_extract(const Bytes& suite_id, ByteView salt, std::string_view label, ByteView ikm) {
    Bytes labeled;
    append(labeled, kVersionLabel);
    append(labeled, suite_id);
    append(labeled, label);
    append(labeled, ikm);
    Secret out = hkdf_extract(salt, labeled);
    wipe(labeled);
    return out;
}

Secret labeled_expand(const Bytes& suite_id, const Secret& prk, std::string_view label, ByteView info,
                      size_t length) {
    // The output length is encoded in two bytes, so anything above 65535 cannot be represented and
    // is rejected.
    if (length > 0xffff) throw Error("hpke: output too long");
    // Sized up front: growing a two-byte vector by insertion trips GCC 12's
    // -Warray-bounds on the inlined copy.
    Bytes labeled;
    labeled.reserve(2 + kVersionLabel.size() + suite_id.size() + label.size() + info.size());
    // Big-endian length prefix, e.g. length 32 gives 0x00 0x20, followed by the version label,
    // suite id, label and info.
    labeled.push_back(uint8_t(length >> 8));
    labeled.push_back(uint8_t(length));
    append(labeled, kVersionLabel);
    append(labeled, suite_id);
    append(labeled, label);
    append(labeled, info);
    return hkdf_expand(prk.bytes(), labeled, length);
}

// Yields the KEM shared secret: it extracts from the DH output with an empty salt, then expands
// with the KEM context (enc || pkR) to one hash length.
Secret extract_and_expand(const Secret& dh, const Bytes& kem_context) {
    const Bytes suite_id = kem_suite_id();
    Secret eae_prk = labeled_extract(suite_id, {}, "eae_prk", dh.bytes());
    return labeled_expand(suite_id, eae_prk, "shared_secret", kem_context, suite::kHashLen);
}

// The nonce is base_nonce with seq XORed big-endian into its last eight bytes. For example, seq
// 0x0102 flips 0x01 into the second-to-last byte and 0x02 into the last.
Bytes nonce_for(const Context& ctx, uint64_t seq) {
    Bytes nonce = ctx.base_nonce.bytes();
    if (nonce.size() != suite::kAeadNonceLen) throw Error("hpke: context has no nonce");
    for (size_t i = 0; i < 8; ++i) nonce[nonce.size() - 1 - i] ^= uint8_t(seq >> (8 * i));
    return nonce;
}

}  // namespace

KeyPair generate_key_pair() { return derive_key_pair(random_secret(suite::kKemKeyLen).bytes()); }

// Derives a key pair deterministically: the private key is the "sk" expansion of the "dkp_prk"
// extraction, and the public key is computed from it.
KeyPair derive_key_pair(ByteView ikm) {
    const Bytes suite_id = kem_suite_id();
    Secret dkp_prk = labeled_extract(suite_id, {}, "dkp_prk", ikm);
    KeyPair kp{labeled_expand(suite_id, dkp_prk, "sk", {}, suite::kKemKeyLen), {}};
    kp.pub = x25519_public_key(kp.priv);
    return kp;
}

Encapsulation encap(ByteView pk_r) { return encap(pk_r, generate_key_pair()); }

// enc is the ephemeral public key. The KEM context is pkE || pkR, which decap rebuilds in the same
// order.
Encapsulation encap(ByteView pk_r, const KeyPair& ephemeral) {
    Secret dh = x25519(ephemeral.priv, pk_r);
    Bytes kem_context = ephemeral.pub;
    append(kem_context, pk_r);
    return {extract_and_expand(dh, kem_context), ephemeral.pub};
}

Secret decap(ByteView enc, const Secret& sk_r) {
    Secret dh = x25519(sk_r, enc);
    // Rebuilds enc || pkR with pkR recomputed from sk_r. A mismatch with the sender's order or key
    // gives a different shared secret, and the later AEAD open fails.
    Bytes kem_context(enc.begin(), enc.end());
    append(kem_context, x25519_public_key(sk_r));
    return extract_and_expand(dh, kem_context);
}

Context key_schedule(const Secret& shared_secret, ByteView info) {
    const Bytes suite_id = hpke_suite_id();
    // In base mode the PSK id is empty, so this hash is over empty input.
    Secret psk_id_hash = labeled_extract(suite_id, {}, "psk_id_hash", {});
    Secret info_hash = labeled_extract(suite_id, {}, "info_hash", info);
    Bytes context{kModeBase};
    append(context, psk_id_hash.bytes());
    append(context, info_hash.bytes());
    // The shared secret is used as salt with empty keying material, since base mode has no PSK.
    // key, base_nonce and exporter secret all expand from this one secret with the same context.
    Secret secret = labeled_extract(suite_id, shared_secret.bytes(), "secret", {});
    Context ctx;
    ctx.key = labeled_expand(suite_id, secret, "key", context, suite::kAeadKeyLen);
    ctx.base_nonce = labeled_expand(suite_id, secret, "base_nonce", context, suite::kAeadNonceLen);
    ctx.exporter_secret = labeled_expand(suite_id, secret, "exp", context, suite::kHashLen);
    return ctx;
}

SenderSetup setup_base_s(ByteView pk_r, ByteView info) {
    Encapsulation e = encap(pk_r);
    return {std::move(e.enc), key_schedule(e.shared_secret, info)};
}

Context setup_base_r(ByteView enc, const Secret& sk_r, ByteView info) {
    return key_schedule(decap(enc, sk_r), info);
}

Bytes seal(Context& ctx, ByteView aad, ByteView plaintext) {
    // seq is never allowed to wrap. Once it reaches the maximum, no further messages can be
    // sealed, so no nonce repeats.
    if (ctx.seq == std::numeric_limits<uint64_t>::max()) throw Error("hpke: message limit reached");
    Bytes ct = aead_seal(ctx.key.bytes(), nonce_for(ctx, ctx.seq), aad, plaintext);
    // Incremented only after aead_seal returns. A throw leaves seq unchanged.
    ++ctx.seq;
    return ct;
}

Bytes open(Context& ctx, ByteView aad, ByteView ciphertext) {
    if (ctx.seq == std::numeric_limits<uint64_t>::max()) throw Error("hpke: message limit reached");
    // A failed authentication throws here before seq is incremented, so the recipient stays in
    // step with the sender.
    Bytes pt = aead_open(ctx.key.bytes(), nonce_for(ctx, ctx.seq), aad, ciphertext);
    ++ctx.seq;
    return pt;
}

Secret export_secret(const Context& ctx, ByteView exporter_context, size_t length) {
    // HKDF-Expand yields at most 255 hash blocks. With a 32-byte hash that is 8160 bytes.
    if (length > 255 * suite::kHashLen) throw Error("hpke: export too long");
    return labeled_expand(hpke_suite_id(), ctx.exporter_secret, "sec", exporter_context, length);
}

// Sets up a fresh context and seals exactly one message with seq 0.
Sealed seal_base(ByteView pk_r, ByteView info, ByteView aad, ByteView plaintext) {
    SenderSetup s = setup_base_s(pk_r, info);
    Bytes ct = seal(s.ctx, aad, plaintext);
    return {std::move(s.enc), std::move(ct)};
}

Bytes open_base(ByteView enc, const Secret& sk_r, ByteView info, ByteView aad, ByteView ciphertext) {
    // The context lives only for this call, so its exporter secret and sequence number are
    // discarded.
    Context ctx = setup_base_r(enc, sk_r, info);
    return open(ctx, aad, ciphertext);
}

}  // namespace mls::hpke
