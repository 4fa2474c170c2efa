/*
 * Builds and opens the parts of a Welcome: GroupSecrets HPKE-encrypted to each new member's init
 * key, and the signed GroupInfo AEAD-encrypted under keys from the welcome secret. The sender
 * signs the GroupInfo, encrypts it, and then encrypts GroupSecrets for each key package with that
 * ciphertext as HPKE context. A joiner reverses this with decrypt_group_secrets,
 * decrypt_group_info and verify_group_info, in that order, because the joiner secret comes from
 * the first call. Every function that encrypts or decrypts checks the cipher suite against kSuite.
 */
#include "mls/welcome.h"

#include <algorithm>

#include "mls/codec.h"
#include "mls/key_schedule.h"
#include "mls/labels.h"

namespace mls {

namespace {

constexpr std::string_view kWelcomeLabel = "Welcome";
constexpr std::string_view kGroupInfoLabel = "GroupInfoTBS";
constexpr auto kSuite = CipherSuite::MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519;

void check_suite(CipherSuite suite, const char* what) {
    if (suite != kSuite) throw Error(std::string("welcome: unsupported cipher suite in the ") + what);
}

// Sender and joiner both derive the reference from the key package's encoding, so both must encode
// the same value.
Bytes key_package_ref(const KeyPackage& key_package) { return make_key_package_ref(encode(key_package)); }

}  // namespace

// ---- Joining --------------------------------------------------------------------

const EncryptedGroupSecrets* find_group_secrets(const Welcome& welcome, ByteView key_package_ref) {
    // A linear scan that returns the first matching entry; with duplicate references, later
    // entries are never reached, and with no match the result is nullptr.
    for (const auto& s : welcome.secrets)
        if (std::equal(s.new_member.begin(), s.new_member.end(), key_package_ref.begin(), key_package_ref.end()))
            return &s;
    return nullptr;
}

GroupSecrets decrypt_group_secrets(const Welcome& welcome, const KeyPackage& key_package, const Secret& init_priv) {
    check_suite(welcome.cipher_suite, "welcome");
    if (key_package.cipher_suite != welcome.cipher_suite)
        throw Error("welcome: the key package's cipher suite is not the welcome's");
    const EncryptedGroupSecrets* entry = find_group_secrets(welcome, key_package_ref(key_package));
    if (!entry) throw Error("welcome: no group secrets for this key package");

    // The key package holds the init key's public half: decryption need not
    // derive it.
    Bytes plaintext = group_secrets_encryption(welcome.encrypted_group_info)
                          .decrypt(KemKey(init_priv, key_package.init_key), entry->encrypted_group_secrets.kem_output,
                                   entry->encrypted_group_secrets.ciphertext);
    GroupSecrets secrets;
    // The decrypted plaintext is wiped both on success and when decoding throws.
    try {
        secrets = decode_exact<GroupSecrets>(plaintext);
    } catch (...) {
        wipe(plaintext);
        throw;
    }
    wipe(plaintext);
    // The path secret is optional, so its length is checked only when it is present.
    if (secrets.joiner_secret.size() != suite::kHashLen) throw Error("welcome: bad joiner secret length");
    if (secrets.path_secret && secrets.path_secret->path_secret.size() != suite::kHashLen)
        throw Error("welcome: bad path secret length");
    return secrets;
}

GroupInfo decrypt_group_info(const Welcome& welcome, const Secret& joiner_secret, const Secret& psk_secret) {
    check_suite(welcome.cipher_suite, "welcome");
    // The sender derives the same key and nonce in encrypt_group_info; a wrong joiner or PSK
    // secret makes aead_open fail.
    const Secret welcome_secret = derive_welcome_secret(joiner_secret, psk_secret);
    const Bytes plaintext = aead_open(welcome_key(welcome_secret).bytes(), welcome_nonce(welcome_secret).bytes(), {},
                                      welcome.encrypted_group_info);
    auto group_info = decode_exact<GroupInfo>(plaintext);
    if (group_info.group_context.cipher_suite != welcome.cipher_suite)
        throw Error("welcome: the group info's cipher suite is not the welcome's");
    return group_info;
}

void verify_group_info(const GroupInfo& group_info, ByteView signer_pub) {
    // The signature covers only the GroupInfoTBS part, encoded without the signature field.
    const Bytes tbs = encode(static_cast<const GroupInfoTBS&>(group_info));
    if (!verify_with_label(signer_pub, kGroupInfoLabel, tbs, group_info.signature))
        throw Error("welcome: the group info's signature does not verify");
}

// ---- Sending --------------------------------------------------------------------

GroupInfo sign_group_info(GroupInfoTBS tbs, const Secret& signer_priv) {
    return sign_group_info(std::move(tbs), SigningKey(signer_priv));
}

GroupInfo sign_group_info(GroupInfoTBS tbs, const SigningKey& signer) {
    GroupInfo out;
    // The TBS is encoded and signed before it is moved into the result, because moving it first
    // would sign an emptied value.
    out.signature = sign_with_label(signer, kGroupInfoLabel, encode(tbs));
    static_cast<GroupInfoTBS&>(out) = std::move(tbs);
    return out;
}

Bytes encrypt_group_info(const GroupInfo& group_info, const Secret& joiner_secret, const Secret& psk_secret) {
    check_suite(group_info.group_context.cipher_suite, "group info");
    const Secret welcome_secret = derive_welcome_secret(joiner_secret, psk_secret);
    return aead_seal(welcome_key(welcome_secret).bytes(), welcome_nonce(welcome_secret).bytes(), {},
                     encode(group_info));
}

EncryptedGroupSecrets encrypt_group_secrets(const KeyPackage& key_package, const GroupSecrets& secrets,
                                            ByteView encrypted_group_info) {
    // Each call builds its own labeled encryption; the other overload lets several recipients
    // share one.
    return encrypt_group_secrets(key_package, secrets, group_secrets_encryption(encrypted_group_info));
}

LabeledEncryption group_secrets_encryption(ByteView encrypted_group_info) {
    return LabeledEncryption(kWelcomeLabel, encrypted_group_info);
}

EncryptedGroupSecrets encrypt_group_secrets(const KeyPackage& key_package, const GroupSecrets& secrets,
                                            const LabeledEncryption& encryption) {
    check_suite(key_package.cipher_suite, "key package");
    Bytes plaintext = encode(secrets);
    hpke::Sealed sealed;
    try {
        // The encoded secrets are wiped whether sealing succeeds or throws.
        sealed = encryption.encrypt(key_package.init_key, plaintext);
    } catch (...) {
        wipe(plaintext);
        throw;
    }
    wipe(plaintext);
    EncryptedGroupSecrets out;
    // Computed from the key package the same way the joiner computes it in find_group_secrets.
    out.new_member = key_package_ref(key_package);
    out.encrypted_group_secrets.kem_output = std::move(sealed.enc);
    out.encrypted_group_secrets.ciphertext = std::move(sealed.ct);
    return out;
}

}  // namespace mls
