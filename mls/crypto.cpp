/*
 * Provides the crypto primitives on top of OpenSSL: SHA-256, HMAC and HKDF, AES-128-GCM, Ed25519
 * signing and verifying, X25519 agreement, and random bytes from getrandom. The digest and cipher
 * are fetched once per process. The HMAC code reuses one digest context per thread and pads its
 * key once per Hmac object. Failures clear OpenSSL's error queue and throw Error, except in
 * ed25519_verify, which reports a bad key or signature as false. Secret intermediates such as
 * padded keys, inner hashes and unauthenticated plaintext are wiped before they go out of scope.
 */
#include "mls/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <initializer_list>
#include <memory>

namespace mls {

namespace {

// Adapts an OpenSSL free function so that unique_ptr can own the object.
template <class T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, Deleter<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>>;

// Drops OpenSSL's queued error records and throws. The text names the
// operation only.
[[noreturn]] void fail(const char* what) {
    // Clearing the queue keeps stale records from being picked up by a later, unrelated OpenSSL
    // call on this thread.
    ERR_clear_error();
    throw Error(what);
}

// A non-null pointer for a possibly empty view; OpenSSL refuses some null
// inputs even with a zero length.
const uint8_t* ptr(ByteView v) {
    // The byte itself is never read, since the length passed with it is zero.
    static const uint8_t zero[1] = {0};
    return v.empty() ? zero : v.data();
}

// OpenSSL's update calls take int lengths; a longer input fails rather than being truncated.
int int_len(size_t n, const char* what) {
    if (n > size_t(INT_MAX)) fail(what);
    return int(n);
}

// The algorithms, fetched once per process; freed at exit before OpenSSL's
// own cleanup (which was registered earlier, by the first fetch).
struct Algorithms {
    EVP_MD* sha256 = nullptr;
    EVP_CIPHER* aes128gcm = nullptr;

    Algorithms() {
        sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        aes128gcm = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
        if (!sha256 || !aes128gcm) {
            // The destructor does not run when the constructor throws, so a half-successful fetch
            // is freed here.
            release();
            fail("crypto: algorithms unavailable");
        }
    }
    ~Algorithms() { release(); }
    Algorithms(const Algorithms&) = delete;
    Algorithms& operator=(const Algorithms&) = delete;

    void release() {
        EVP_MD_free(sha256);
        EVP_CIPHER_free(aes128gcm);
        sha256 = nullptr;
        aes128gcm = nullptr;
    }
};

const Algorithms& algorithms() {
    // A function-local static is initialised once, thread-safely, on first use. If initialisation
    // throws, the next call tries again.
    static const Algorithms a;
    return a;
}

constexpr size_t kBlockLen = 64;  // SHA-256's block size

// One digest context per thread, reused by every HMAC of the thread: HMAC
// inputs here are short, and setting up a fresh context (or a MAC
// context) costs several times what hashing them does.
EVP_MD_CTX* thread_digest_context() {
    // Created once per thread and freed at thread exit. If creation failed, the null stays and
    // every HMAC on that thread throws.
    thread_local const MdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx) fail("crypto: hmac failed");
    return ctx.get();
}

// HMAC-SHA256 (RFC 2104) with its key padded once, for one or more MACs.
class Hmac {
public:
    // A key longer than the 64-byte block is hashed first, and a shorter one is zero-padded. For a
    // 32-byte key, the last 32 bytes of ipad_ are 0x36 and those of opad_ are 0x5c.
    explicit Hmac(ByteView key) {
        uint8_t k[kBlockLen] = {};
        if (key.size() > kBlockLen) {
            unsigned n = 0;
            if (EVP_Digest(key.data(), key.size(), k, &n, algorithms().sha256, nullptr) != 1) fail("crypto: hmac failed");
        } else if (!key.empty()) {
            std::copy(key.begin(), key.end(), k);
        }
        for (size_t i = 0; i < kBlockLen; ++i) {
            ipad_[i] = uint8_t(k[i] ^ 0x36);
            opad_[i] = uint8_t(k[i] ^ 0x5c);
        }
        // The padded key copy lives on the stack and is wiped; only the xored pads are kept.
        wipe(k, sizeof k);
    }
    ~Hmac() {
        wipe(ipad_, sizeof ipad_);
        wipe(opad_, sizeof opad_);
    }
    Hmac(const Hmac&) = delete;
    Hmac& operator=(const Hmac&) = delete;

    // The MAC of the parts joined; writes Nh bytes to out, which may be one
    // of the parts.
    void mac(std::initializer_list<ByteView> parts, uint8_t* out) const {
        // Computes H(opad || H(ipad || parts)). The inner hash is finished before out is written,
        // which is why out may alias one of the parts.
        EVP_MD_CTX* ctx = thread_digest_context();
        const EVP_MD* md = algorithms().sha256;
        uint8_t inner[suite::kHashLen];
        unsigned n = 0, m = 0;
        bool ok = EVP_DigestInit_ex2(ctx, md, nullptr) == 1 && EVP_DigestUpdate(ctx, ipad_, kBlockLen) == 1;
        // Empty parts are skipped, so a null data pointer never reaches OpenSSL.
        for (ByteView p : parts) ok = ok && (p.empty() || EVP_DigestUpdate(ctx, p.data(), p.size()) == 1);
        ok = ok && EVP_DigestFinal_ex(ctx, inner, &n) == 1 && n == suite::kHashLen;
        ok = ok && EVP_DigestInit_ex2(ctx, md, nullptr) == 1 && EVP_DigestUpdate(ctx, opad_, kBlockLen) == 1 &&
             EVP_DigestUpdate(ctx, inner, sizeof inner) == 1 && EVP_DigestFinal_ex(ctx, out, &m) == 1 &&
             m == suite::kHashLen;
        wipe(inner, sizeof inner);
        if (!ok) fail("crypto: hmac failed");
    }

private:
    uint8_t ipad_[kBlockLen];
    uint8_t opad_[kBlockLen];
};

PkeyPtr raw_private(int type, const Secret& priv, const char* what) {
    // Both Ed25519 and X25519 raw private keys are 32 bytes; any other length throws before
    // OpenSSL is called.
    if (priv.size() != 32) fail(what);
    PkeyPtr k(EVP_PKEY_new_raw_private_key(type, nullptr, priv.data(), priv.size()));
    if (!k) fail(what);
    return k;
}

PkeyPtr raw_public(int type, ByteView pub) {
    // Returns null instead of throwing. Verify turns that into false, and agree turns it into an
    // error.
    if (pub.size() != 32) return nullptr;
    PkeyPtr k(EVP_PKEY_new_raw_public_key(type, nullptr, pub.data(), pub.size()));
    if (!k) ERR_clear_error();
    return k;
}

Bytes public_of(const EVP_PKEY* k, const char* what) {
    Bytes pub(32);
    size_t n = pub.size();
    if (EVP_PKEY_get_raw_public_key(k, pub.data(), &n) != 1 || n != 32) fail(what);
    return pub;
}

// A key object K (pkey, pub) loaded from a raw private key, its public key
// derived.
template <class K>
std::shared_ptr<K> load_private(int type, const Secret& priv, const char* what) {
    auto k = std::make_shared<K>();
    k->pkey = raw_private(type, priv, what);
    k->pub = public_of(k->pkey.get(), what);
    return k;
}

}  // namespace

Bytes hash(ByteView data) {
    Bytes out(suite::kHashLen);
    unsigned n = 0;
    // ptr() makes an empty input hash without a null pointer.
    if (EVP_Digest(ptr(data), data.size(), out.data(), &n, algorithms().sha256, nullptr) != 1 ||
        n != suite::kHashLen)
        fail("crypto: hash failed");
    return out;
}

Bytes hmac(ByteView key, ByteView data) {
    Bytes out(suite::kHashLen);
    Hmac(key).mac({data}, out.data());
    return out;
}

bool constant_time_equal(ByteView a, ByteView b) {
    // Only the contents are compared in constant time. A length mismatch returns at once.
    if (a.size() != b.size()) return false;
    return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The salt is the HMAC key and the input keying material the message.
Secret hkdf_extract(ByteView salt, ByteView ikm) { return Secret(hmac(salt, ikm)); }

Secret hkdf_expand(ByteView prk, ByteView info, size_t length) {
    // The counter is one byte, so at most 255 blocks can be produced.
    if (length > 255 * suite::kHashLen) fail("crypto: hkdf output too long");
    Hmac keyed(prk);
    Bytes out(length);
    uint8_t block[suite::kHashLen];
    size_t done = 0;
    // Block i is HMAC(prk, previous block || info || i), with no previous block for i = 1. With
    // blocks of Nh bytes, a length of Nh + 8 takes two blocks, and only 8 bytes of the second are
    // used. block is both an input and the output, which mac permits.
    for (uint8_t i = 1; done < length; ++i) {
        const ByteView previous = i > 1 ? ByteView(block, sizeof block) : ByteView();
        keyed.mac({previous, info, ByteView(&i, 1)}, block);
        size_t take = std::min(sizeof block, length - done);
        std::copy(block, block + take, out.begin() + done);
        done += take;
    }
    wipe(block, sizeof block);
    return Secret(std::move(out));
}

Bytes aead_seal(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext) {
    if (key.size() != suite::kAeadKeyLen || nonce.size() != suite::kAeadNonceLen)
        fail("aead: bad key or nonce length");
    CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_EncryptInit_ex2(ctx.get(), algorithms().aes128gcm, key.data(), nonce.data(), nullptr) != 1)
        fail("aead: seal failed");
    int n = 0;
    // AAD is fed with a null output buffer, as GCM requires. Empty AAD skips the call.
    if (!aad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &n, aad.data(), int_len(aad.size(), "aead: too long")) != 1)
        fail("aead: seal failed");
    // The output is the ciphertext followed by the tag. GCM does not change length, and the check
    // after Final enforces that.
    Bytes out(plaintext.size() + suite::kAeadTagLen);
    int len = 0;
    if (!plaintext.empty()) {
        if (EVP_EncryptUpdate(ctx.get(), out.data(), &n, plaintext.data(),
                              int_len(plaintext.size(), "aead: too long")) != 1)
            fail("aead: seal failed");
        len = n;
    }
    if (EVP_EncryptFinal_ex(ctx.get(), out.data() + len, &n) != 1) fail("aead: seal failed");
    len += n;
    if (size_t(len) != plaintext.size() ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, int(suite::kAeadTagLen), out.data() + len) != 1)
        fail("aead: seal failed");
    return out;
}

Bytes aead_open(ByteView key, ByteView nonce, ByteView aad, ByteView ciphertext) {
    if (key.size() != suite::kAeadKeyLen || nonce.size() != suite::kAeadNonceLen)
        fail("aead: bad key or nonce length");
    // The tag is the last kAeadTagLen bytes of the ciphertext.
    if (ciphertext.size() < suite::kAeadTagLen) fail("aead: ciphertext too short");
    size_t text_len = ciphertext.size() - suite::kAeadTagLen;
    CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_DecryptInit_ex2(ctx.get(), algorithms().aes128gcm, key.data(), nonce.data(), nullptr) != 1)
        fail("aead: open failed");
    int n = 0;
    if (!aad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &n, aad.data(), int_len(aad.size(), "aead: too long")) != 1)
        fail("aead: open failed");
    Bytes out(text_len);
    int len = 0;
    if (text_len) {
        if (EVP_DecryptUpdate(ctx.get(), out.data(), &n, ciphertext.data(), int_len(text_len, "aead: too long")) != 1) {
            // Decrypted bytes are not yet authenticated, so they are wiped before throwing.
            wipe(out);
            fail("aead: open failed");
        }
        len = n;
    }
    // The tag is only read by OpenSSL; the const_cast is its API's.
    auto* tag = const_cast<uint8_t*>(ciphertext.data() + text_len);
    // The tag is checked only in Final. A mismatch there wipes the whole decrypted output instead
    // of returning it.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, int(suite::kAeadTagLen), tag) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), out.data() + len, &n) != 1) {
        wipe(out);
        fail("aead: authentication failed");
    }
    return out;
}

// Holds the OpenSSL key, a copy of the raw private key used by holds(), and the derived public
// key.
struct SigningKey::Key {
    PkeyPtr pkey;
    Secret priv;
    Bytes pub;
};

SigningKey::SigningKey(const Secret& priv) {
    auto k = load_private<Key>(EVP_PKEY_ED25519, priv, "ed25519: bad private key");
    k->priv = priv;
    // key_ is shared, so copies of a SigningKey share one OpenSSL key object.
    key_ = std::move(k);
}

const Bytes& SigningKey::public_key() const {
    if (!key_) fail("ed25519: no signing key");
    return key_->pub;
}

// Without a loaded key the answer is false; otherwise the stored private key is compared in
// constant time.
bool SigningKey::holds(const Secret& priv) const { return key_ && constant_time_equal(key_->priv.bytes(), priv.bytes()); }

Bytes SigningKey::sign(ByteView message) const {
    if (!key_) fail("ed25519: no signing key");
    MdCtxPtr ctx(EVP_MD_CTX_new());
    // Ed25519 signs the message itself, so no digest is named.
    if (!ctx || EVP_DigestSignInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, key_->pkey.get(), nullptr) != 1)
        fail("ed25519: sign failed");
    Bytes sig(suite::kSignatureLen);
    size_t n = sig.size();
    if (EVP_DigestSign(ctx.get(), sig.data(), &n, ptr(message), message.size()) != 1 || n != sig.size())
        fail("ed25519: sign failed");
    return sig;
}

Ed25519KeyPair ed25519_generate() {
    Ed25519KeyPair kp{random_secret(suite::kSignKeyLen), {}};
    kp.pub = ed25519_public_key(kp.priv);
    return kp;
}

Bytes ed25519_public_key(const Secret& priv) { return SigningKey(priv).public_key(); }

Bytes ed25519_sign(const Secret& priv, ByteView message) { return SigningKey(priv).sign(message); }

bool ed25519_verify(ByteView pub, ByteView message, ByteView signature) {
    // A malformed signature or public key gives false, but a failure to set up the context throws.
    if (signature.size() != suite::kSignatureLen) return false;
    auto k = raw_public(EVP_PKEY_ED25519, pub);
    if (!k) return false;
    MdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestVerifyInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, k.get(), nullptr) != 1)
        fail("ed25519: verify failed");
    int r = EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), ptr(message), message.size());
    if (r != 1) ERR_clear_error();
    return r == 1;
}

struct KemKey::Key {
    PkeyPtr pkey;
    Bytes pub;
};

KemKey::KemKey(const Secret& priv) : key_(load_private<Key>(EVP_PKEY_X25519, priv, "x25519: bad private key")) {}

// Both halves must be kKemKeyLen bytes, and the public half is stored as given.
KemKey::KemKey(const Secret& priv, ByteView pub) {
    if (priv.size() != suite::kKemKeyLen || pub.size() != suite::kKemKeyLen) fail("x25519: bad key pair");
    // Loading both halves spares the derivation of the public key, which a
    // raw private key import always does.
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "X25519", nullptr));
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PRIV_KEY, const_cast<uint8_t*>(priv.data()), priv.size()),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<uint8_t*>(pub.data()), pub.size()),
        OSSL_PARAM_construct_end()};
    EVP_PKEY* raw = nullptr;
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_KEYPAIR, params) != 1)
        fail("x25519: bad key pair");
    auto k = std::make_shared<Key>();
    k->pkey.reset(raw);
    k->pub.assign(pub.begin(), pub.end());
    key_ = std::move(k);
}

const Bytes& KemKey::public_key() const { return key_->pub; }

Secret KemKey::agree(ByteView pub) const {
    auto peer = raw_public(EVP_PKEY_X25519, pub);
    // A public key of the wrong length, or one OpenSSL rejects, throws here.
    if (!peer) fail("x25519: bad public key");
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key_->pkey.get(), nullptr));
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1)
        fail("x25519: key agreement failed");
    Bytes out(suite::kKemKeyLen);
    size_t n = out.size();
    // OpenSSL refuses an all-zero result (a small-order public key).
    if (EVP_PKEY_derive(ctx.get(), out.data(), &n) != 1 || n != out.size()) {
        wipe(out);
        fail("x25519: key agreement failed");
    }
    // Every byte is ORed in, so acc is zero only when the whole shared secret is zero.
    uint8_t acc = 0;
    for (uint8_t b : out) acc |= b;
    if (acc == 0) fail("x25519: key agreement failed");
    return Secret(std::move(out));
}

Bytes x25519_public_key(const Secret& priv) { return KemKey(priv).public_key(); }

Secret x25519(const Secret& priv, ByteView pub) { return KemKey(priv).agree(pub); }

// getrandom can return fewer bytes than asked, so the loop runs until n bytes are filled. An
// interrupted call is retried. Any other error wipes the partial output and throws. n = 0 returns
// an empty vector without a call.
Bytes random_bytes(size_t n) {
    Bytes out(n);
    size_t done = 0;
    while (done < n) {
        ssize_t r = getrandom(out.data() + done, n - done, 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            wipe(out);
            throw Error("random: system random source failed");
        }
        done += size_t(r);
    }
    return out;
}

Secret random_secret(size_t n) { return Secret(random_bytes(n)); }

}  // namespace mls
