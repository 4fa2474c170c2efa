/*
 * Derives the PSK secret by chaining each pre-shared key, in list order, through extract, expand
 * and extract, labelled with its encoded id and position.
 */
#include "mls/psk.h"

#include "mls/codec.h"
#include "mls/crypto.h"
#include "mls/key_schedule.h"
#include "mls/labels.h"

namespace mls {

namespace {

// PSKLabel { PreSharedKeyID id; uint16 index; uint16 count; } with the id
// already encoded.
Bytes psk_label(const Bytes& encoded_id, uint16_t index, uint16_t count) {
    Writer w;
    w.raw(encoded_id);
    w.u16(index);
    w.u16(count);
    return w.take();
}

}  // namespace

Secret psk_secret(std::span<const PskInput> psks) {
    if (psks.size() > 0xffff) throw Error("psk: too many pre-shared keys");
    const uint16_t count = uint16_t(psks.size());
    const Secret zero = zero_secret();
    Secret secret = zero;
    for (uint16_t i = 0; i < count; ++i) {
        Secret extracted = hkdf_extract(zero.bytes(), psks[i].psk.bytes());
        Secret input = expand_with_label(extracted, "derived psk", psk_label(psks[i].encoded_id, i, count),
                                         uint16_t(suite::kHashLen));
        // The derived input is the salt and the running secret the key, so reordering changes the
        // result; an empty list returns the zero secret.
        secret = hkdf_extract(input.bytes(), secret.bytes());
    }
    return secret;
}

}  // namespace mls
