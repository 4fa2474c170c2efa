/*
 * Implements the labelled operations by encoding a small struct (KDFLabel, SignContent,
 * EncryptContext or RefHashInput) and passing that encoding to the suite primitive as HKDF info,
 * signed content or HPKE info. mls_label supplies the "MLS 1.0 " prefix for every operation but
 * ref_hash, which uses its label as given, so the two reference helpers spell the prefix out
 * themselves.
 */
#include "mls/labels.h"

#include <algorithm>

#include "mls/codec.h"

namespace mls {

namespace {

// Raw label bytes with no prefix, used by ref_hash.
Bytes plain(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Owned copy, because the wire structs hold Bytes rather than views.
Bytes copy(ByteView v) { return Bytes(v.begin(), v.end()); }

Bytes sign_content(std::string_view label, ByteView content) {
    return encode(SignContent{mls_label(label), copy(content)});
}

Bytes encrypt_context(std::string_view label, ByteView context) {
    return encode(EncryptContext{mls_label(label), copy(context)});
}

}  // namespace

Bytes mls_label(std::string_view label) {
    // One allocation and two copies: growing the prefix by insertion trips
    // GCC 12's -Warray-bounds on the inlined copy.
    constexpr std::string_view kPrefix = "MLS 1.0 ";
    Bytes out(kPrefix.size() + label.size());
    std::copy(label.begin(), label.end(), std::copy(kPrefix.begin(), kPrefix.end(), out.begin()));
    return out;
}

Secret expand_with_label(const Secret& secret, std::string_view label, ByteView context, uint16_t length) {
    // The length is encoded into the info as well, so expanding one secret and label to two
    // lengths gives unrelated outputs, not prefixes of one another.
    Bytes info = encode(KDFLabel{length, mls_label(label), copy(context)});
    return hkdf_expand(secret.bytes(), info, length);
}

Secret derive_secret(const Secret& secret, std::string_view label) {
    return expand_with_label(secret, label, {}, uint16_t(suite::kHashLen));
}

// The generation becomes a 4-byte big-endian context; for example 258 encodes as 00 00 01 02.
Secret derive_tree_secret(const Secret& secret, std::string_view label, uint32_t generation, uint16_t length) {
    const uint8_t g[4] = {uint8_t(generation >> 24), uint8_t(generation >> 16), uint8_t(generation >> 8),
                          uint8_t(generation)};
    return expand_with_label(secret, label, ByteView(g, sizeof g), length);
}

Bytes sign_with_label(const Secret& priv, std::string_view label, ByteView content) {
    return ed25519_sign(priv, sign_content(label, content));
}

bool verify_with_label(ByteView pub, std::string_view label, ByteView content, ByteView signature) {
    return ed25519_verify(pub, sign_content(label, content), signature);
}

hpke::Sealed encrypt_with_label(ByteView pub, std::string_view label, ByteView context, ByteView plaintext) {
    // The EncryptContext is the HPKE info and the AAD is empty; decrypt_with_label must rebuild
    // the identical context.
    return hpke::seal_base(pub, encrypt_context(label, context), {}, plaintext);
}

Bytes decrypt_with_label(const Secret& priv, std::string_view label, ByteView context, ByteView kem_output,
                         ByteView ciphertext) {
    return hpke::open_base(kem_output, priv, encrypt_context(label, context), {}, ciphertext);
}

Bytes ref_hash(std::string_view label, ByteView value) {
    return hash(encode(RefHashInput{plain(label), copy(value)}));
}

Bytes make_key_package_ref(ByteView value) { return ref_hash("MLS 1.0 KeyPackage Reference", value); }

Bytes make_proposal_ref(ByteView value) { return ref_hash("MLS 1.0 Proposal Reference", value); }

}  // namespace mls
