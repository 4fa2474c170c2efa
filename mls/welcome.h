// Joining from a Welcome (RFC 9420 section 12.4.3.1), the steps that need
// no group state, and their counterparts for the member that sends it.
//
// A joiner: decrypt_group_secrets() with the key package it published and
// that package's init private key; derives the PSK secret of the PSKs the
// GroupSecrets name (none: zero_secret()); decrypt_group_info(); finds the
// signer's key in the ratchet tree and calls verify_group_info(). Checking
// the tree, the confirmation tag and building the group's state come after.
//
// A sender: sign_group_info(), encrypt_group_info(), then one
// encrypt_group_secrets() for each new member's key package.
#pragma once

#include "mls/bytes.h"
#include "mls/crypto.h"
#include "mls/labels.h"
#include "mls/messages.h"

namespace mls {

// ---- Joining ------------------------------------------------------------------

// The entry of the Welcome for the given KeyPackageRef, or null.
const EncryptedGroupSecrets* find_group_secrets(const Welcome& welcome, ByteView key_package_ref);

// Finds the entry for key_package (by its KeyPackageRef) and decrypts it with
// the private key of the package's init key. Error when the Welcome has no
// entry for it, when the cipher suites of the Welcome and the key package
// differ, or when the entry does not decrypt to well-formed GroupSecrets.
GroupSecrets decrypt_group_secrets(const Welcome& welcome, const KeyPackage& key_package, const Secret& init_priv);

// Decrypts the GroupInfo with the welcome key and nonce derived from the
// joiner secret and the PSK secret. Error when it does not decrypt, or when
// its cipher suite is not the Welcome's.
GroupInfo decrypt_group_info(const Welcome& welcome, const Secret& joiner_secret, const Secret& psk_secret);

// Throws Error unless the GroupInfo's signature verifies with signer_pub, the
// signature key of the leaf at GroupInfo.signer.
void verify_group_info(const GroupInfo& group_info, ByteView signer_pub);

// ---- Sending ------------------------------------------------------------------

GroupInfo sign_group_info(GroupInfoTBS tbs, const Secret& signer_priv);
GroupInfo sign_group_info(GroupInfoTBS tbs, const SigningKey& signer);

// Welcome.encrypted_group_info: the GroupInfo under the welcome key and
// nonce of the joiner secret and PSK secret.
Bytes encrypt_group_info(const GroupInfo& group_info, const Secret& joiner_secret, const Secret& psk_secret);

// The entry of one new member: the GroupSecrets encrypted to the key
// package's init key, bound to the Welcome's encrypted_group_info.
EncryptedGroupSecrets encrypt_group_secrets(const KeyPackage& key_package, const GroupSecrets& secrets,
                                            ByteView encrypted_group_info);
// The same for a Welcome to several members: the encryption made once with
// group_secrets_encryption(encrypted_group_info) serves every entry.
LabeledEncryption group_secrets_encryption(ByteView encrypted_group_info);
EncryptedGroupSecrets encrypt_group_secrets(const KeyPackage& key_package, const GroupSecrets& secrets,
                                            const LabeledEncryption& encryption);

}  // namespace mls
