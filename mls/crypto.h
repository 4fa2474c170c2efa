// The primitives of cipher suite 0x0001,
// MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519, on OpenSSL 3: SHA-256,
// HMAC-SHA256, HKDF-SHA256, AES-128-GCM, Ed25519 and X25519.
//
// Private keys and derived secrets are returned as Secret; public values
// (hashes, MACs, public keys, signatures, ciphertexts) as Bytes. Every
// failure throws Error; no error text carries key material.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "mls/bytes.h"

namespace mls {

using ByteView = std::span<const uint8_t>;

namespace suite {
inline constexpr uint16_t kId = 0x0001;
inline constexpr size_t kHashLen = 32;       // SHA-256 output, KDF.Nh
inline constexpr size_t kAeadKeyLen = 16;    // AEAD.Nk
inline constexpr size_t kAeadNonceLen = 12;  // AEAD.Nn
inline constexpr size_t kAeadTagLen = 16;    // AEAD.Nt
inline constexpr size_t kKemKeyLen = 32;     // X25519 private and public keys
inline constexpr size_t kSignKeyLen = 32;    // Ed25519 private and public keys
inline constexpr size_t kSignatureLen = 64;  // Ed25519 signature
}  // namespace suite

Bytes hash(ByteView data);
Bytes hmac(ByteView key, ByteView data);
// Compares in time that depends only on the lengths.
bool constant_time_equal(ByteView a, ByteView b);

// HKDF-SHA256 (RFC 5869). An empty salt stands for Nh zero bytes.
Secret hkdf_extract(ByteView salt, ByteView ikm);
// length at most 255 * Nh.
Secret hkdf_expand(ByteView prk, ByteView info, size_t length);

// AES-128-GCM with a 16-byte key and a 12-byte nonce; the ciphertext is the
// encrypted text followed by the 16-byte tag. open throws Error when the
// ciphertext, the AAD, the key or the nonce do not authenticate.
Bytes aead_seal(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext);
Bytes aead_open(ByteView key, ByteView nonce, ByteView aad, ByteView ciphertext);

// Ed25519 with raw 32-byte keys (RFC 8032 encodings).
//
// A SigningKey holds the private key as a ready OpenSSL key object with its
// public key. Loading the key derives the public key, a base-point
// multiplication; each signature then costs one more, so a key kept for
// many signatures saves one multiplication per signature. Copies share the
// key object; an empty SigningKey holds nothing and cannot sign.
class SigningKey {
public:
    SigningKey() = default;
    // Error for a key that is not 32 bytes.
    explicit SigningKey(const Secret& priv);

    bool empty() const { return !key_; }
    const Bytes& public_key() const;
    // True when priv is the private key held (compared in constant time).
    bool holds(const Secret& priv) const;
    Bytes sign(ByteView message) const;

private:
    struct Key;
    std::shared_ptr<const Key> key_;
};

struct Ed25519KeyPair {
    Secret priv;
    Bytes pub;
};
// The private key is drawn from the system's random source.
Ed25519KeyPair ed25519_generate();
Bytes ed25519_public_key(const Secret& priv);
Bytes ed25519_sign(const Secret& priv, ByteView message);
// False for a bad signature and for a malformed key or signature.
bool ed25519_verify(ByteView pub, ByteView message, ByteView signature);

// X25519 (RFC 7748) with raw 32-byte keys. The private key is used as given
// (the scalar is clamped inside the operation).
Bytes x25519_public_key(const Secret& priv);
// Throws Error for a malformed public key and for an all-zero shared secret.
Secret x25519(const Secret& priv, ByteView pub);

// An X25519 private key as a ready OpenSSL key object with its public key,
// for several agreements or for an agreement whose public key is known:
// each agreement costs one scalar multiplication, loading the key one more
// unless its public key is given. Copies share the key object.
class KemKey {
public:
    // Derives the public key. Error for a key that is not 32 bytes.
    explicit KemKey(const Secret& priv);
    // Takes `pub` as the key's public key without deriving it; the caller
    // vouches that it belongs to priv (a key pair kept together). Error for
    // keys that are not 32 bytes.
    KemKey(const Secret& priv, ByteView pub);

    const Bytes& public_key() const;
    // X25519(priv, peer); Error as x25519().
    Secret agree(ByteView peer) const;

private:
    struct Key;
    std::shared_ptr<const Key> key_;
};

// Bytes from the system's random source.
Bytes random_bytes(size_t n);
Secret random_secret(size_t n);

}  // namespace mls
