// Key packages (RFC 9420 section 10): building one with its private keys,
// its reference, its validation, and the stored bundle.
#pragma once

#include "mls/crypto.h"
#include "mls/hpke.h"
#include "mls/storage.h"

#include <cstdint>
#include <optional>
#include <vector>

#include "mls/messages.h"
#include "mls/ratchet_tree.h"

namespace mls {

inline constexpr auto kCipherSuite = CipherSuite::MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519;

// The last_resort key package extension (MLS extensions registry). A key
// package that carries it may be used for more than one Welcome and is kept
// after a join.
inline constexpr auto kLastResortExtension = ExtensionType(0x000A);

// Default lifetime of a leaf made from a key package or at group creation:
// from now - 3600 s to now + 7,257,600 s (84 days).
inline constexpr uint64_t kLifetimeBackdate = 3600;
inline constexpr uint64_t kLifetimeAhead = 7257600;

// Seconds since 1970-01-01 00:00 UTC by the system clock.
uint64_t unix_now();

// [now - 3600, now + 7,257,600]; Error when the clock reads before 01:00 on
// 1970-01-01, where the start cannot be formed.
Lifetime default_lifetime(uint64_t now);

// versions [mls10]; cipher suites [0x0001, 0x0002, 0x0003, 0x004D] in that
// order; no extension or proposal types; credentials [basic].
Capabilities default_capabilities();

// A credential and the signature public key it goes with.
struct CredentialWithKey {
    Credential credential;
    Bytes signature_key;
};

// Options of the key package builder; unset ones take the defaults above.
struct KeyPackageOptions {
    std::optional<Lifetime> lifetime;
    std::optional<Capabilities> capabilities;
    std::vector<Extension> extensions;       // key package extensions
    std::vector<Extension> leaf_extensions;  // leaf node extensions
    bool last_resort = false;                // adds the last_resort extension
};

// A key package with the private keys of its init key and of its leaf's
// encryption key.
struct KeyPackageBundle {
    KeyPackage key_package;
    Secret init_priv;
    Secret encryption_priv;
};

// Builds and signs a key package for suite 0x0001 with fresh init and
// encryption key pairs. Error when signature_priv is not the private key of
// the credential's signature key.
KeyPackageBundle build_key_package(const CredentialWithKey& credential, const Secret& signature_priv,
                                   const KeyPackageOptions& options = {}, uint64_t now = unix_now());

// The KeyPackageRef (RFC 9420 section 5.2).
Bytes key_package_ref(const KeyPackage& key_package);

bool is_last_resort(const KeyPackage& key_package);

// True when the type is one of the extension types every client supports
// and none lists (RFC 9420 section 7.2).
bool is_default_extension(ExtensionType type);
bool is_default_proposal(ProposalType type);

// The checks of a leaf node that need no group (RFC 9420 section 7.3): key
// sizes, credential type and extensions listed in its capabilities, the
// signature (with group_id and leaf_index for the update and commit
// sources), and when `now` is given, a key_package source's lifetime
// covering it. Throws Error naming the failed check.
void validate_leaf_node(const LeafNode& leaf, LeafNodeSource expected_source, const Bytes& group_id,
                        uint32_t leaf_index, std::optional<uint64_t> now);
// The same checks but the signature, for a caller that verifies the
// signature at another step.
void check_leaf_node_content(const LeafNode& leaf, LeafNodeSource expected_source, std::optional<uint64_t> now);

// The checks of RFC 9420 section 10.1 that need no group: version mls10,
// suite 0x0001, a valid leaf of source key_package (its lifetime covering
// `now` when given), the key package's extensions listed in the leaf's
// capabilities, the key package's signature, and an init key that differs
// from the leaf's encryption key. Throws Error.
void validate_key_package(const KeyPackage& key_package, std::optional<uint64_t> now);

// ---- Stored form ----------------------------------------------------------------

Json key_package_bundle_json(const KeyPackageBundle& bundle);
KeyPackageBundle key_package_bundle_from_json(const Json& doc);  // throws Error

// The change that stores the bundle in Table::KeyPackages under its
// reference (insert or replace).
StorageBatch store_key_package(const KeyPackageBundle& bundle);

// The stored bundle of the reference, or nullopt.
std::optional<KeyPackageBundle> load_key_package(Storage& storage, const Bytes& ref);

}  // namespace mls
