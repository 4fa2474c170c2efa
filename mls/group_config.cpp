/*
 * Converts the join and creation configurations to and from their stored JSON form, and compares
 * join configurations. Enum values are stored by name, numbers as JSON integers read back through
 * json_int, and the wire structures of the creation configuration (capabilities and extension
 * lists) as the bytes_json form of their encoding. Each writer has a reader that expects exactly
 * the keys it writes, and the join document is nested whole inside the creation document. Any Json
 * exception from a missing key or a wrongly typed value becomes one Error naming the
 * configuration, while Errors thrown by the readers themselves pass through unchanged.
 */
#include "mls/group_config.h"

#include "mls/codec.h"

namespace mls {

namespace {

// Any value other than plaintext is written as ciphertext, the only other enumerator.
const char* outgoing_name(OutgoingWireFormat f) {
    return f == OutgoingWireFormat::plaintext ? "plaintext" : "ciphertext";
}

// This reverses outgoing_name. An unknown name is a malformed stored document, so it throws rather
// than falling back to a default policy.
OutgoingWireFormat outgoing_from(const std::string& s) {
    if (s == "plaintext") return OutgoingWireFormat::plaintext;
    if (s == "ciphertext") return OutgoingWireFormat::ciphertext;
    throw Error("storage: unknown outgoing wire format");
}

const char* incoming_name(IncomingWireFormat f) {
    switch (f) {
        case IncomingWireFormat::plaintext:
            return "plaintext";
        case IncomingWireFormat::ciphertext:
            return "ciphertext";
        case IncomingWireFormat::mixed:
            return "mixed";
    }
    // This is reached only for a value outside the three enumerators, since every case above
    // returns.
    return "mixed";
}

// This reverses incoming_name. An unknown name throws an Error, which join_config_from_json does
// not catch, so the message names the wire format.
IncomingWireFormat incoming_from(const std::string& s) {
    if (s == "plaintext") return IncomingWireFormat::plaintext;
    if (s == "ciphertext") return IncomingWireFormat::ciphertext;
    if (s == "mixed") return IncomingWireFormat::mixed;
    throw Error("storage: unknown incoming wire format");
}

// Stores a wire structure as the bytes_json form of its encoding, which wire_from reverses.
template <class T>
Json wire_json(const T& v) {
    return bytes_json(encode(v));
}

template <class T>
T wire_from(const Json& j) {
    // Errors from decode_exact are not Json exceptions, so they pass through the catch blocks
    // below with their own message.
    return decode_exact<T>(json_bytes(j));
}

}  // namespace

// The comparison goes field by field, down to the two sender ratchet limits. A field added to
// JoinConfig must be added here too, or two configurations that differ only in that field compare
// equal.
bool JoinConfig::operator==(const JoinConfig& o) const {
    return wire_format_policy == o.wire_format_policy && padding_size == o.padding_size &&
           max_past_epochs == o.max_past_epochs && number_of_resumption_psks == o.number_of_resumption_psks &&
           use_ratchet_tree_extension == o.use_ratchet_tree_extension &&
           sender_ratchet.out_of_order_tolerance == o.sender_ratchet.out_of_order_tolerance &&
           sender_ratchet.maximum_forward_distance == o.sender_ratchet.maximum_forward_distance;
}

JoinConfig default_join_config() { return JoinConfig{}; }

// The only difference from a default-constructed CreateConfig is the leaf lifetime, which depends
// on the time given.
CreateConfig default_create_config(uint64_t now) {
    CreateConfig c;
    c.lifetime = default_lifetime(now);
    return c;
}

// The wire_format_policy and sender_ratchet fields each become a nested object of their own.
// join_config_from_json reads exactly these keys, so a rename must be made on both sides.
Json join_config_json(const JoinConfig& c) {
    return {{"wire_format_policy",
             {{"outgoing", outgoing_name(c.wire_format_policy.outgoing)},
              {"incoming", incoming_name(c.wire_format_policy.incoming)}}},
            {"padding_size", c.padding_size},
            {"max_past_epochs", c.max_past_epochs},
            {"number_of_resumption_psks", c.number_of_resumption_psks},
            {"use_ratchet_tree_extension", c.use_ratchet_tree_extension},
            {"sender_ratchet",
             {{"out_of_order_tolerance", c.sender_ratchet.out_of_order_tolerance},
              {"maximum_forward_distance", c.sender_ratchet.maximum_forward_distance}}}};
}

JoinConfig join_config_from_json(const Json& d) {
    // The Json exceptions thrown by at() and get() on a missing key or a wrong type are caught at
    // the end and turned into one Error. Unknown enum names throw their own Error, which is not
    // caught.
    try {
        JoinConfig c;
        c.wire_format_policy.outgoing = outgoing_from(d.at("wire_format_policy").at("outgoing").get<std::string>());
        c.wire_format_policy.incoming = incoming_from(d.at("wire_format_policy").at("incoming").get<std::string>());
        c.padding_size = json_int<uint32_t>(d.at("padding_size"), "padding_size");
        c.max_past_epochs = json_int<uint32_t>(d.at("max_past_epochs"), "max_past_epochs");
        c.number_of_resumption_psks =
            json_int<uint32_t>(d.at("number_of_resumption_psks"), "number_of_resumption_psks");
        c.use_ratchet_tree_extension = d.at("use_ratchet_tree_extension").get<bool>();
        const Json& ratchet = d.at("sender_ratchet");
        c.sender_ratchet.out_of_order_tolerance =
            json_int<uint32_t>(ratchet.at("out_of_order_tolerance"), "out_of_order_tolerance");
        c.sender_ratchet.maximum_forward_distance =
            json_int<uint32_t>(ratchet.at("maximum_forward_distance"), "maximum_forward_distance");
        return c;
    } catch (const Json::exception&) {
        throw Error("storage: malformed join configuration");
    }
}

// The join configuration is nested as a full document, so create_config_from_json reuses
// join_config_from_json to read it.
Json create_config_json(const CreateConfig& c) {
    return {{"join", join_config_json(c.join)},
            {"cipher_suite", uint16_t(c.cipher_suite)},
            {"capabilities", wire_json(c.capabilities)},
            {"lifetime", {{"not_before", c.lifetime.not_before}, {"not_after", c.lifetime.not_after}}},
            {"group_context_extensions", wire_json(c.group_context_extensions)},
            {"leaf_extensions", wire_json(c.leaf_extensions)}};
}

CreateConfig create_config_from_json(const Json& d) {
    try {
        CreateConfig c;
        c.join = join_config_from_json(d.at("join"));
        // The stored 16-bit number is cast to CipherSuite as it is.
        c.cipher_suite = CipherSuite(json_int<uint16_t>(d.at("cipher_suite"), "cipher_suite"));
        c.capabilities = wire_from<Capabilities>(d.at("capabilities"));
        c.lifetime.not_before = json_int<uint64_t>(d.at("lifetime").at("not_before"), "not_before");
        c.lifetime.not_after = json_int<uint64_t>(d.at("lifetime").at("not_after"), "not_after");
        // Both extension lists go through wire_from, so a bad encoding fails with decode_exact's
        // Error instead of the creation-configuration message.
        c.group_context_extensions = wire_from<std::vector<Extension>>(d.at("group_context_extensions"));
        c.leaf_extensions = wire_from<std::vector<Extension>>(d.at("leaf_extensions"));
        return c;
    } catch (const Json::exception&) {
        throw Error("storage: malformed creation configuration");
    }
}

}  // namespace mls
