// The settings of a group: the join configuration that every loaded or
// joined group works with, and the creation configuration that adds what a
// new group's creator chooses. Each has a stored form (a JSON document).
#pragma once

#include "mls/crypto.h"
#include "mls/hpke.h"
#include "mls/storage.h"

#include <cstdint>
#include <vector>

#include "mls/key_package.h"
#include "mls/messages.h"
#include "mls/secret_tree.h"

namespace mls {

// How handshake messages (proposals and commits) travel. Application
// messages are always PrivateMessage.
enum class OutgoingWireFormat : uint8_t { plaintext, ciphertext };  // PublicMessage / PrivateMessage
enum class IncomingWireFormat : uint8_t { plaintext, ciphertext, mixed };

struct WireFormatPolicy {
    OutgoingWireFormat outgoing = OutgoingWireFormat::plaintext;
    IncomingWireFormat incoming = IncomingWireFormat::mixed;
    bool operator==(const WireFormatPolicy&) const = default;
};

struct JoinConfig {
    WireFormatPolicy wire_format_policy;
    // Zero bytes appended to the content of every PrivateMessage sent.
    uint32_t padding_size = 0;
    // The most epochs whose message secrets are kept after a commit. The
    // library keeps none, which every value allows.
    uint32_t max_past_epochs = 0;
    // How many resumption PSKs of past epochs are kept (the current epoch's
    // is always at hand).
    uint32_t number_of_resumption_psks = 0;
    // Whether the GroupInfo of a Welcome carries the ratchet_tree extension.
    bool use_ratchet_tree_extension = true;
    RatchetLimits sender_ratchet{5, 1000};

    bool operator==(const JoinConfig& o) const;
};

struct CreateConfig {
    JoinConfig join;
    CipherSuite cipher_suite = kCipherSuite;
    Capabilities capabilities = default_capabilities();  // of the creator's leaf
    Lifetime lifetime;                                    // of the creator's leaf
    std::vector<Extension> group_context_extensions;
    std::vector<Extension> leaf_extensions;
};

// Outgoing handshake PublicMessage, incoming mixed, padding 0, no past
// epochs, no resumption PSKs, the ratchet_tree extension on, sender ratchet
// tolerance 5 and forward distance 1000.
JoinConfig default_join_config();
// The join configuration above, suite 0x0001, the default capabilities, the
// default lifetime from `now`, no extensions.
CreateConfig default_create_config(uint64_t now = unix_now());

Json join_config_json(const JoinConfig& config);
JoinConfig join_config_from_json(const Json& doc);  // throws Error
Json create_config_json(const CreateConfig& config);
CreateConfig create_config_from_json(const Json& doc);  // throws Error

}  // namespace mls
