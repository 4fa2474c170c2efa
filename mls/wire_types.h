// The enumerations of RFC 9420 and the small structs every message uses.
//
// Registries that grow (protocol versions, cipher suites, extension,
// proposal and credential types, wire formats) are open enums: a decoded
// value may be any 16-bit number, and whether an unknown value is an error
// depends on where it appears (an extension of unknown type is carried as
// opaque data; a proposal of unknown type cannot be decoded). The uint8
// enums are closed: decoding refuses values they do not list.
#pragma once

#include <cstdint>
#include <tuple>
#include <vector>

#include "mls/bytes.h"
#include "mls/codec.h"
#include "mls/select.h"

namespace mls {

enum class ProtocolVersion : uint16_t { mls10 = 1 };

enum class CipherSuite : uint16_t {
    MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519 = 0x0001,
    MLS_128_DHKEMP256_AES128GCM_SHA256_P256 = 0x0002,
    MLS_128_DHKEMX25519_CHACHA20POLY1305_SHA256_Ed25519 = 0x0003,
    MLS_256_DHKEMX448_AES256GCM_SHA512_Ed448 = 0x0004,
    MLS_256_DHKEMP521_AES256GCM_SHA512_P521 = 0x0005,
    MLS_256_DHKEMX448_CHACHA20POLY1305_SHA512_Ed448 = 0x0006,
    MLS_256_DHKEMP384_AES256GCM_SHA384_P384 = 0x0007,
};

enum class ExtensionType : uint16_t {
    application_id = 0x0001,
    ratchet_tree = 0x0002,
    required_capabilities = 0x0003,
    external_pub = 0x0004,
    external_senders = 0x0005,
};

enum class ProposalType : uint16_t {
    add = 0x0001,
    update = 0x0002,
    remove = 0x0003,
    psk = 0x0004,
    reinit = 0x0005,
    external_init = 0x0006,
    group_context_extensions = 0x0007,
};

enum class CredentialType : uint16_t { basic = 0x0001, x509 = 0x0002 };

enum class WireFormat : uint16_t {
    mls_public_message = 0x0001,
    mls_private_message = 0x0002,
    mls_welcome = 0x0003,
    mls_group_info = 0x0004,
    mls_key_package = 0x0005,
};

enum class ContentType : uint8_t { application = 1, proposal = 2, commit = 3 };
enum class SenderType : uint8_t { member = 1, external = 2, new_member_proposal = 3, new_member_commit = 4 };
enum class LeafNodeSource : uint8_t { key_package = 1, update = 2, commit = 3 };
enum class NodeType : uint8_t { leaf = 1, parent = 2 };
enum class PSKType : uint8_t { external = 1, resumption = 2 };
enum class ResumptionPSKUsage : uint8_t { application = 1, reinit = 2, branch = 3 };
enum class ProposalOrRefType : uint8_t { proposal = 1, reference = 2 };

inline bool wire_valid(ContentType v) { return v >= ContentType::application && v <= ContentType::commit; }
inline bool wire_valid(SenderType v) { return v >= SenderType::member && v <= SenderType::new_member_commit; }
inline bool wire_valid(LeafNodeSource v) { return v >= LeafNodeSource::key_package && v <= LeafNodeSource::commit; }
inline bool wire_valid(NodeType v) { return v == NodeType::leaf || v == NodeType::parent; }
inline bool wire_valid(PSKType v) { return v == PSKType::external || v == PSKType::resumption; }
inline bool wire_valid(ResumptionPSKUsage v) {
    return v >= ResumptionPSKUsage::application && v <= ResumptionPSKUsage::branch;
}
inline bool wire_valid(ProposalOrRefType v) {
    return v == ProposalOrRefType::proposal || v == ProposalOrRefType::reference;
}

inline const char* wire_name(ProposalType) { return "proposal type"; }
inline const char* wire_name(CredentialType) { return "credential type"; }
inline const char* wire_name(WireFormat) { return "wire format"; }
inline const char* wire_name(ContentType) { return "content type"; }
inline const char* wire_name(SenderType) { return "sender type"; }
inline const char* wire_name(LeafNodeSource) { return "leaf node source"; }
inline const char* wire_name(NodeType) { return "node type"; }
inline const char* wire_name(PSKType) { return "psk type"; }
inline const char* wire_name(ProposalOrRefType) { return "proposal-or-ref type"; }

// opaque<V> values with a meaning of their own.
using HPKEPublicKey = Bytes;
using SignaturePublicKey = Bytes;
using HashReference = Bytes;
using KeyPackageRef = HashReference;
using ProposalRef = HashReference;

struct Extension {
    ExtensionType extension_type{};
    Bytes extension_data;
    static constexpr auto wire_fields = std::make_tuple(&Extension::extension_type, &Extension::extension_data);
};

// The first extension of the given type in the list, or null.
inline const Extension* find_extension(const std::vector<Extension>& list, ExtensionType type) {
    for (const auto& e : list)
        if (e.extension_type == type) return &e;
    return nullptr;
}

struct Capabilities {
    std::vector<ProtocolVersion> versions;
    std::vector<CipherSuite> cipher_suites;
    std::vector<ExtensionType> extensions;
    std::vector<ProposalType> proposals;
    std::vector<CredentialType> credentials;
    static constexpr auto wire_fields =
        std::make_tuple(&Capabilities::versions, &Capabilities::cipher_suites, &Capabilities::extensions,
                        &Capabilities::proposals, &Capabilities::credentials);
};

struct Lifetime {
    uint64_t not_before = 0;
    uint64_t not_after = 0;
    static constexpr auto wire_fields = std::make_tuple(&Lifetime::not_before, &Lifetime::not_after);
};

struct Certificate {
    Bytes cert_data;
    static constexpr auto wire_fields = std::make_tuple(&Certificate::cert_data);
};

struct BasicCredential {
    Bytes identity;
    static constexpr auto wire_fields = std::make_tuple(&BasicCredential::identity);
};

struct X509Credential {
    std::vector<Certificate> certificates;
    static constexpr auto wire_fields = std::make_tuple(&X509Credential::certificates);
};

// A credential of another type cannot be decoded: its layout is unknown and
// nothing delimits it.
using Credential = Select<Case<CredentialType::basic, BasicCredential>, Case<CredentialType::x509, X509Credential>>;

struct HPKECiphertext {
    Bytes kem_output;
    Bytes ciphertext;
    static constexpr auto wire_fields = std::make_tuple(&HPKECiphertext::kem_output, &HPKECiphertext::ciphertext);
};

}  // namespace mls
