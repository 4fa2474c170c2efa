// HPKE (RFC 9180) in base mode for DHKEM(X25519, HKDF-SHA256),
// HKDF-SHA256 and AES-128-GCM: the suite's public-key encryption.
#pragma once

#include <cstdint>

#include "mls/bytes.h"
#include "mls/crypto.h"

namespace mls::hpke {

inline constexpr uint16_t kKemId = 0x0020;   // DHKEM(X25519, HKDF-SHA256)
inline constexpr uint16_t kKdfId = 0x0001;   // HKDF-SHA256
inline constexpr uint16_t kAeadId = 0x0001;  // AES-128-GCM

// An X25519 key pair in its serialized forms (32 bytes each).
struct KeyPair {
    Secret priv;
    Bytes pub;
};

KeyPair generate_key_pair();  // from the system's random source
// RFC 9180 section 7.1.3 for X25519: deterministic in ikm.
KeyPair derive_key_pair(ByteView ikm);

struct Encapsulation {
    Secret shared_secret;
    Bytes enc;
};
// Encap with a fresh ephemeral key pair, or with the one given.
Encapsulation encap(ByteView pk_r);
Encapsulation encap(ByteView pk_r, const KeyPair& ephemeral);
Secret decap(ByteView enc, const Secret& sk_r);
// With the recipient's key object, whose public key is taken as pkRm.
Secret decap(ByteView enc, const KemKey& sk_r);

// The encryption context of one side. The sequence number counts the
// messages sealed (sender) or opened (recipient) so far.
struct Context {
    Secret key;
    Secret base_nonce;
    Secret exporter_secret;
    uint64_t seq = 0;
};

// The key schedule's context in base mode (mode, psk_id_hash, info_hash).
// It depends on info alone, so one serves every message sent or opened
// with that info.
struct ScheduleContext {
    Bytes bytes;
};
ScheduleContext schedule_context(ByteView info);

// KeySchedule in base mode (no PSK).
Context key_schedule(const Secret& shared_secret, ByteView info);
Context key_schedule(const Secret& shared_secret, const ScheduleContext& context);

struct SenderSetup {
    Bytes enc;
    Context ctx;
};
SenderSetup setup_base_s(ByteView pk_r, ByteView info);
Context setup_base_r(ByteView enc, const Secret& sk_r, ByteView info);

// Seal and open with the context's next nonce. open throws Error when the
// ciphertext does not authenticate and leaves the sequence number unchanged.
Bytes seal(Context& ctx, ByteView aad, ByteView plaintext);
Bytes open(Context& ctx, ByteView aad, ByteView ciphertext);
// Context.Export; length at most 255 * Nh.
Secret export_secret(const Context& ctx, ByteView exporter_context, size_t length);

// Single-shot SealBase / OpenBase. They derive no exporter secret, which a
// single message has no use for.
struct Sealed {
    Bytes enc;
    Bytes ct;
};
Sealed seal_base(ByteView pk_r, ByteView info, ByteView aad, ByteView plaintext);
Sealed seal_base(ByteView pk_r, const ScheduleContext& info, ByteView aad, ByteView plaintext);
Bytes open_base(ByteView enc, const Secret& sk_r, ByteView info, ByteView aad, ByteView ciphertext);
Bytes open_base(ByteView enc, const KemKey& sk_r, const ScheduleContext& info, ByteView aad, ByteView ciphertext);

}  // namespace mls::hpke
