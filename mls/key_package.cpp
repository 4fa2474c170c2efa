/*
 * Builds signed key packages with fresh HPKE init and encryption key pairs, validates received
 * ones, and stores a key package together with its two private keys. build_key_package fills the
 * leaf node, signs it with sign_leaf_node, and then signs the KeyPackageTBS view of the whole
 * package, so the leaf signature sits inside what the package signature covers.
 * validate_key_package runs the leaf checks through validate_leaf_node before checking the
 * package's own extensions and signature. Stored bundles are keyed by key_package_ref of the
 * encoded package, so load_key_package must be given the same reference that store_key_package
 * computed.
 */
#include "mls/key_package.h"

#include <algorithm>
#include <chrono>

#include "mls/codec.h"
#include "mls/hpke.h"
#include "mls/labels.h"

namespace mls {

namespace {

// Bare label: sign_with_label and verify_with_label add the "MLS 1.0 " prefix, so signing and
// verifying must both pass this same constant.
constexpr std::string_view kKeyPackageLabel = "KeyPackageTBS";

// Linear search by equality; an empty vector yields false.
template <class T>
bool contains(const std::vector<T>& v, T x) {
    return std::find(v.begin(), v.end(), x) != v.end();
}

// Throws at the first extension whose type is neither a default type nor listed in
// caps.extensions; `what` only names the list in the message. Default-type extensions pass even
// when caps lists no extensions.
void check_extensions_listed(const std::vector<Extension>& extensions, const Capabilities& caps, const char* what) {
    for (const auto& e : extensions)
        if (!is_default_extension(e.extension_type) && !contains(caps.extensions, e.extension_type))
            throw Error(std::string("key package: ") + what + " extension " +
                        std::to_string(unsigned(e.extension_type)) + " is not in the leaf's capabilities");
}

}  // namespace

// Clamps a clock reading before the epoch to 0 so the cast cannot wrap; default_lifetime then
// rejects that 0 because it is below kLifetimeBackdate.
uint64_t unix_now() {
    using namespace std::chrono;
    auto s = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
    return s < 0 ? 0 : uint64_t(s);
}

Lifetime default_lifetime(uint64_t now) {
    // Checked first because now - kLifetimeBackdate would wrap around in uint64_t for any now
    // below 3600.
    if (now < kLifetimeBackdate) throw Error("key package: the system clock is before 1970-01-01 01:00 UTC");
    // Example: now = 1,000,000 gives not_before 996,400 and not_after 8,257,600.
    return {now - kLifetimeBackdate, now + kLifetimeAhead};
}

// Lists no extension types, so a leaf with these capabilities accepts only default extension types
// unless build_key_package adds last_resort.
Capabilities default_capabilities() {
    Capabilities c;
    c.versions = {ProtocolVersion::mls10};
    c.cipher_suites = {CipherSuite(0x0001), CipherSuite(0x0002), CipherSuite(0x0003), CipherSuite(0x004D)};
    c.credentials = {CredentialType::basic};
    return c;
}

// Inclusive range test on the numeric codes, so it depends on the default extension types being
// contiguous from application_id to external_senders.
bool is_default_extension(ExtensionType type) {
    return uint16_t(type) >= uint16_t(ExtensionType::application_id) &&
           uint16_t(type) <= uint16_t(ExtensionType::external_senders);
}

// Same inclusive range test, from add to group_context_extensions.
bool is_default_proposal(ProposalType type) {
    return uint16_t(type) >= uint16_t(ProposalType::add) &&
           uint16_t(type) <= uint16_t(ProposalType::group_context_extensions);
}

KeyPackageBundle build_key_package(const CredentialWithKey& credential, const Secret& signature_priv,
                                   const KeyPackageOptions& options, uint64_t now) {
    // Recomputes the public key from signature_priv and compares it with the credential's, so a
    // mismatched signer fails before any key pair is generated.
    if (ed25519_public_key(signature_priv) != credential.signature_key)
        throw Error("key package: the signer does not match the credential's signature key");

    // Two independent key pairs; validate_key_package rejects a package whose init key equals the
    // leaf encryption key.
    hpke::KeyPair init = hpke::generate_key_pair();
    hpke::KeyPair enc = hpke::generate_key_pair();

    KeyPackageBundle out;
    KeyPackage& kp = out.key_package;
    kp.version = ProtocolVersion::mls10;
    kp.cipher_suite = kCipherSuite;
    kp.init_key = init.pub;
    kp.extensions = options.extensions;

    LeafNode& leaf = kp.leaf_node;
    leaf.encryption_key = enc.pub;
    leaf.signature_key = credential.signature_key;
    leaf.credential = credential.credential;
    // A caller's capabilities replace the defaults wholesale, so they must themselves list every
    // non-default type in leaf_extensions and extensions, or validation rejects the package.
    leaf.capabilities = options.capabilities ? *options.capabilities : default_capabilities();
    leaf.source = options.lifetime ? *options.lifetime : default_lifetime(now);
    leaf.extensions = options.leaf_extensions;
    // Adds last_resort only once: if options.extensions already carries it, is_last_resort is true
    // and nothing is appended. The type is also listed in the leaf capabilities, without
    // duplicating an entry the caller gave.
    if (options.last_resort && !is_last_resort(kp)) {
        kp.extensions.push_back({kLastResortExtension, {}});
        if (!contains(leaf.capabilities.extensions, kLastResortExtension))
            leaf.capabilities.extensions.push_back(kLastResortExtension);
    }
    // The leaf is signed only after every leaf field, including the capabilities edited above, is
    // final, and the package signature on the next line covers that signed leaf. The empty
    // group_id and index 0 match what validate_key_package verifies with.
    sign_leaf_node(leaf, signature_priv, {}, 0);
    // The cast encodes only the KeyPackageTBS part, leaving out the signature being computed.
    kp.signature = sign_with_label(signature_priv, kKeyPackageLabel, encode(static_cast<const KeyPackageTBS&>(kp)));

    // The private halves move into the bundle; the public halves are already in kp.
    out.init_priv = std::move(init.priv);
    out.encryption_priv = std::move(enc.priv);
    return out;
}

// Hashes the full encoding, signature included, so any change to the package gives a different
// reference and storage key.
Bytes key_package_ref(const KeyPackage& key_package) { return make_key_package_ref(encode(key_package)); }

bool is_last_resort(const KeyPackage& key_package) {
    return find_extension(key_package.extensions, kLastResortExtension) != nullptr;
}

// Runs cheap structural checks in a fixed order and throws at the first failure. Unlike
// extensions, the credential type gets no default exemption and must be listed.
void check_leaf_node_content(const LeafNode& leaf, LeafNodeSource expected_source, std::optional<uint64_t> now) {
    if (leaf.leaf_node_source() != expected_source)
        throw Error("leaf node: source " + std::to_string(unsigned(leaf.leaf_node_source())) + " where " +
                    std::to_string(unsigned(expected_source)) + " is required");
    if (leaf.encryption_key.size() != suite::kKemKeyLen) throw Error("leaf node: malformed encryption key");
    if (leaf.signature_key.size() != suite::kSignKeyLen) throw Error("leaf node: malformed signature key");
    if (!contains(leaf.capabilities.credentials, leaf.credential.tag()))
        throw Error("leaf node: its credential type is not in its capabilities");
    for (const auto& e : leaf.extensions)
        if (!is_default_extension(e.extension_type) && !contains(leaf.capabilities.extensions, e.extension_type))
            throw Error("leaf node: extension " + std::to_string(unsigned(e.extension_type)) +
                        " is not in its capabilities");
    // Applies only when `now` is given and the source holds a Lifetime. Bounds are inclusive: with
    // lifetime [996,400, 8,257,600], now 8,257,600 passes and 8,257,601 throws.
    if (now) {
        if (const auto* lt = leaf.source.get_if<Lifetime>())
            if (*now < lt->not_before || *now > lt->not_after)
                throw Error("leaf node: the lifetime does not cover the current time");
    }
}

void validate_leaf_node(const LeafNode& leaf, LeafNodeSource expected_source, const Bytes& group_id,
                        uint32_t leaf_index, std::optional<uint64_t> now) {
    check_leaf_node_content(leaf, expected_source, now);
    // The signature is checked after the content checks, so malformed keys are reported before any
    // verification runs.
    if (!verify_leaf_node_signature(leaf, group_id, leaf_index))
        throw Error("leaf node: the signature does not verify");
}

void validate_key_package(const KeyPackage& key_package, std::optional<uint64_t> now) {
    if (key_package.version != ProtocolVersion::mls10) throw Error("key package: unsupported protocol version");
    if (key_package.cipher_suite != kCipherSuite) throw Error("key package: unsupported cipher suite");
    if (key_package.init_key.size() != suite::kKemKeyLen) throw Error("key package: malformed init key");
    // Key package leaves are signed with no group, hence the empty group_id and index 0, matching
    // build_key_package.
    validate_leaf_node(key_package.leaf_node, LeafNodeSource::key_package, {}, 0, now);
    check_extensions_listed(key_package.extensions, key_package.leaf_node.capabilities, "key package");
    if (!verify_with_label(key_package.leaf_node.signature_key, kKeyPackageLabel,
                           encode(static_cast<const KeyPackageTBS&>(key_package)), key_package.signature))
        throw Error("key package: the signature does not verify");
    if (key_package.init_key == key_package.leaf_node.encryption_key)
        throw Error("key package: the init key equals the leaf's encryption key");
}

// ---- Stored form ----------------------------------------------------------------

Json key_package_bundle_json(const KeyPackageBundle& bundle) {
    // The package is kept in its wire encoding and read back with decode_exact; the private keys
    // are kept as their raw bytes.
    return {{"key_package", bytes_json(encode(bundle.key_package))},
            {"init_priv", bytes_json(bundle.init_priv.bytes())},
            {"encryption_priv", bytes_json(bundle.encryption_priv.bytes())}};
}

// Only Json::exception (missing key or wrong type) becomes Error here; other exceptions, such as
// from decoding the package, pass through unchanged.
KeyPackageBundle key_package_bundle_from_json(const Json& doc) {
    try {
        KeyPackageBundle b;
        b.key_package = decode_exact<KeyPackage>(json_bytes(doc.at("key_package")));
        b.init_priv = Secret(json_bytes(doc.at("init_priv")));
        b.encryption_priv = Secret(json_bytes(doc.at("encryption_priv")));
        return b;
    } catch (const Json::exception&) {
        throw Error("storage: malformed key package bundle");
    }
}

// Touches no storage itself; the row exists only once the caller applies the returned batch.
StorageBatch store_key_package(const KeyPackageBundle& bundle) {
    StorageBatch batch;
    batch.put(Table::KeyPackages, {bytes_json(key_package_ref(bundle.key_package))},
              key_package_bundle_json(bundle));
    return batch;
}

// A missing row gives nullopt, but a malformed row throws rather than returning nullopt.
std::optional<KeyPackageBundle> load_key_package(Storage& storage, const Bytes& ref) {
    auto doc = storage.get(Table::KeyPackages, {bytes_json(ref)});
    if (!doc) return std::nullopt;
    return key_package_bundle_from_json(*doc);
}

}  // namespace mls
