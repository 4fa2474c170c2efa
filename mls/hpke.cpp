#include "mls/hpke.h"

#include <cstring>
#include <initializer_list>
#include <limits>
#include <string_view>

namespace mls::hpke {

namespace {

constexpr uint8_t kModeBase = 0x00;

// "HPKE-v1" and a suite id: the start of every labelled input, for the KEM
// and for the whole HPKE suite.
constexpr uint8_t kKemPrefix[] = {'H', 'P', 'K', 'E', '-', 'v', '1', 'K', 'E', 'M', uint8_t(kKemId >> 8),
                                  uint8_t(kKemId)};
constexpr uint8_t kHpkePrefix[] = {'H', 'P', 'K', 'E', '-', 'v', '1', 'H', 'P', 'K', 'E',
                                   uint8_t(kKemId >> 8), uint8_t(kKemId), uint8_t(kKdfId >> 8), uint8_t(kKdfId),
                                   uint8_t(kAeadId >> 8), uint8_t(kAeadId)};

ByteView text(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

Bytes concat(std::initializer_list<ByteView> parts) {
    size_t n = 0;
    for (ByteView p : parts) n += p.size();
    Bytes out(n);
    uint8_t* at = out.data();
    for (ByteView p : parts) {
        if (p.empty()) continue;
        std::memcpy(at, p.data(), p.size());
        at += p.size();
    }
    return out;
}

Secret labeled_extract(ByteView prefix, ByteView salt, std::string_view label, ByteView ikm) {
    Bytes labeled = concat({prefix, text(label), ikm});
    Secret out = hkdf_extract(salt, labeled);
    wipe(labeled);
    return out;
}

Secret labeled_expand(ByteView prefix, const Secret& prk, std::string_view label, ByteView info, size_t length) {
    if (length > 0xffff) throw Error("hpke: output too long");
    const uint8_t encoded_length[2] = {uint8_t(length >> 8), uint8_t(length)};
    return hkdf_expand(prk.bytes(), concat({encoded_length, prefix, text(label), info}), length);
}

Secret extract_and_expand(const Secret& dh, ByteView kem_context) {
    Secret eae_prk = labeled_extract(kKemPrefix, {}, "eae_prk", dh.bytes());
    return labeled_expand(kKemPrefix, eae_prk, "shared_secret", kem_context, suite::kHashLen);
}

// The hash of the empty PSK id: the same in every base-mode schedule.
const Secret& psk_id_hash() {
    static const Secret h = labeled_extract(kHpkePrefix, {}, "psk_id_hash", {});
    return h;
}

Secret schedule_secret(const Secret& shared_secret) {
    return labeled_extract(kHpkePrefix, shared_secret.bytes(), "secret", {});
}

// The key and base nonce of a schedule, without the exporter secret.
Context message_keys(const Secret& secret, const ScheduleContext& context) {
    Context ctx;
    ctx.key = labeled_expand(kHpkePrefix, secret, "key", context.bytes, suite::kAeadKeyLen);
    ctx.base_nonce = labeled_expand(kHpkePrefix, secret, "base_nonce", context.bytes, suite::kAeadNonceLen);
    return ctx;
}

Bytes nonce_for(const Context& ctx, uint64_t seq) {
    Bytes nonce = ctx.base_nonce.bytes();
    if (nonce.size() != suite::kAeadNonceLen) throw Error("hpke: context has no nonce");
    for (size_t i = 0; i < 8; ++i) nonce[nonce.size() - 1 - i] ^= uint8_t(seq >> (8 * i));
    return nonce;
}

Encapsulation encap_with(ByteView pk_r, const KemKey& ephemeral) {
    Secret dh = ephemeral.agree(pk_r);
    return {extract_and_expand(dh, concat({ephemeral.public_key(), pk_r})), ephemeral.public_key()};
}

}  // namespace

KeyPair generate_key_pair() { return derive_key_pair(random_secret(suite::kKemKeyLen).bytes()); }

KeyPair derive_key_pair(ByteView ikm) {
    Secret dkp_prk = labeled_extract(kKemPrefix, {}, "dkp_prk", ikm);
    KeyPair kp{labeled_expand(kKemPrefix, dkp_prk, "sk", {}, suite::kKemKeyLen), {}};
    kp.pub = x25519_public_key(kp.priv);
    return kp;
}

// Any 32 bytes are an X25519 private key, so a fresh ephemeral key is drawn
// directly; loading it derives its public key, and the agreement reuses
// the loaded key: two multiplications per encapsulation.
Encapsulation encap(ByteView pk_r) { return encap_with(pk_r, KemKey(random_secret(suite::kKemKeyLen))); }

Encapsulation encap(ByteView pk_r, const KeyPair& ephemeral) {
    return encap_with(pk_r, KemKey(ephemeral.priv, ephemeral.pub));
}

Secret decap(ByteView enc, const Secret& sk_r) { return decap(enc, KemKey(sk_r)); }

Secret decap(ByteView enc, const KemKey& sk_r) {
    Secret dh = sk_r.agree(enc);
    return extract_and_expand(dh, concat({enc, sk_r.public_key()}));
}

ScheduleContext schedule_context(ByteView info) {
    Secret info_hash = labeled_extract(kHpkePrefix, {}, "info_hash", info);
    const uint8_t mode[1] = {kModeBase};
    return {concat({mode, psk_id_hash().bytes(), info_hash.bytes()})};
}

Context key_schedule(const Secret& shared_secret, ByteView info) {
    return key_schedule(shared_secret, schedule_context(info));
}

Context key_schedule(const Secret& shared_secret, const ScheduleContext& context) {
    Secret secret = schedule_secret(shared_secret);
    Context ctx = message_keys(secret, context);
    ctx.exporter_secret = labeled_expand(kHpkePrefix, secret, "exp", context.bytes, suite::kHashLen);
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
    if (ctx.seq == std::numeric_limits<uint64_t>::max()) throw Error("hpke: message limit reached");
    Bytes ct = aead_seal(ctx.key.bytes(), nonce_for(ctx, ctx.seq), aad, plaintext);
    ++ctx.seq;
    return ct;
}

Bytes open(Context& ctx, ByteView aad, ByteView ciphertext) {
    if (ctx.seq == std::numeric_limits<uint64_t>::max()) throw Error("hpke: message limit reached");
    Bytes pt = aead_open(ctx.key.bytes(), nonce_for(ctx, ctx.seq), aad, ciphertext);
    ++ctx.seq;
    return pt;
}

Secret export_secret(const Context& ctx, ByteView exporter_context, size_t length) {
    if (length > 255 * suite::kHashLen) throw Error("hpke: export too long");
    return labeled_expand(kHpkePrefix, ctx.exporter_secret, "sec", exporter_context, length);
}

Sealed seal_base(ByteView pk_r, ByteView info, ByteView aad, ByteView plaintext) {
    return seal_base(pk_r, schedule_context(info), aad, plaintext);
}

Sealed seal_base(ByteView pk_r, const ScheduleContext& info, ByteView aad, ByteView plaintext) {
    Encapsulation e = encap(pk_r);
    Context ctx = message_keys(schedule_secret(e.shared_secret), info);
    Bytes ct = seal(ctx, aad, plaintext);
    return {std::move(e.enc), std::move(ct)};
}

Bytes open_base(ByteView enc, const Secret& sk_r, ByteView info, ByteView aad, ByteView ciphertext) {
    return open_base(enc, KemKey(sk_r), schedule_context(info), aad, ciphertext);
}

Bytes open_base(ByteView enc, const KemKey& sk_r, const ScheduleContext& info, ByteView aad, ByteView ciphertext) {
    Context ctx = message_keys(schedule_secret(decap(enc, sk_r)), info);
    return open(ctx, aad, ciphertext);
}

}  // namespace mls::hpke
