// Where the library keeps keys and group state. Every value and every key
// crosses this interface as the library's own JSON document; a provider
// stores the compact JSON text.
//
// Operations never write as they go: each returns the changes it wants kept
// as one StorageBatch, and the caller applies the batch atomically (all of it
// or none), so a process that dies mid-operation leaves the state before or
// the state after.
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mls/bytes.h"

namespace mls {

using Json = nlohmann::json;

// The roles of stored data; each has a fixed list of key columns.
enum class Table {
    EncryptionKeyPairs,  // key: [public_key]                       value: key pair
    EpochKeyPairs,       // key: [group_id, epoch_id, leaf_index]   value: key pairs
    GroupData,           // key: [group_id, data_type]              value: one state item
    KeyPackages,         // key: [key_package_ref]                  value: key package bundle
    OwnLeafNodes,        // key: [group_id]                         values: a list, appended to
    QueuedProposals,     // key: [group_id, proposal_ref]           value: proposal
    Psks,                // key: [psk_id]                           value: psk bundle
    SignatureKeys,       // key: [public_key]                       value: signature key pair
};

// The kinds of per-group state (the `data_type` of Table::GroupData).
namespace group_data {
inline constexpr const char* JoinConfig = "join_group_config";
inline constexpr const char* Tree = "tree";
inline constexpr const char* InterimTranscriptHash = "interim_transcript_hash";
inline constexpr const char* Context = "context";
inline constexpr const char* ConfirmationTag = "confirmation_tag";
inline constexpr const char* GroupState = "group_state";
inline constexpr const char* MessageSecrets = "message_secrets";
inline constexpr const char* ResumptionPskStore = "resumption_psk_store";
inline constexpr const char* OwnLeafIndex = "own_leaf_index";
inline constexpr const char* UseRatchetTreeExtension = "use_ratchet_tree_extension";
inline constexpr const char* EpochSecrets = "group_epoch_secrets";
inline constexpr const char* ApplicationExportTree = "application_export_tree";
}  // namespace group_data

// One change. Key columns are given in the order listed in Table; blob key
// columns are JSON documents, `leaf_index` a JSON number and `data_type` a
// JSON string.
struct StorageOp {
    enum class Kind {
        Put,     // insert or replace the row under key
        Delete,  // delete the row under key (no row is fine)
        Append,  // OwnLeafNodes: add value to the group's list
        Clear,   // OwnLeafNodes / QueuedProposals / GroupData / EpochKeyPairs: delete every row of key[0] (a group)
    };
    Kind kind = Kind::Put;
    Table table = Table::GroupData;
    std::vector<Json> key;
    Json value;  // Put and Append only
};

struct StorageBatch {
    std::vector<StorageOp> ops;

    void put(Table t, std::vector<Json> key, Json value) {
        ops.push_back({StorageOp::Kind::Put, t, std::move(key), std::move(value)});
    }
    void erase(Table t, std::vector<Json> key) { ops.push_back({StorageOp::Kind::Delete, t, std::move(key), {}}); }
    void append(Table t, std::vector<Json> key, Json value) {
        ops.push_back({StorageOp::Kind::Append, t, std::move(key), std::move(value)});
    }
    void clear(Table t, std::vector<Json> key) { ops.push_back({StorageOp::Kind::Clear, t, std::move(key), {}}); }
    // Appends the other batch's changes. A Put that a later Put of the
    // joined batch replaces is left out: the batch stores the same without
    // writing a row only to overwrite it (a merged commit, for one, replaces
    // the pending-commit record that creating it wrote).
    void merge(StorageBatch other);
    bool empty() const { return ops.empty(); }
};

class Storage {
public:
    virtual ~Storage() = default;
    // The row under key, or nullopt. Throws mls::Error on a storage failure.
    virtual std::optional<Json> get(Table t, const std::vector<Json>& key) = 0;
    // Every value stored for a group (OwnLeafNodes in insertion order,
    // QueuedProposals as (proposal_ref, proposal) pairs in any order).
    virtual std::vector<Json> list(Table t, const Json& group_id) = 0;
    // Applies every change of the batch, or none of them; throws mls::Error
    // when it cannot.
    virtual void apply(const StorageBatch& batch) = 0;
};

// Byte strings in stored documents are lower-case hex texts.
inline Json bytes_json(const Bytes& b) { return to_hex(b); }
Bytes json_bytes(const Json& j);  // throws Error when j is not a hex text

// Every fixed-width integer of a stored document is read with this: the
// value must be a JSON integer (a float, text or anything else is refused)
// that fits T, else Error "storage: <field> is not an integer in range".
// nlohmann's own conversion would wrap a negative or too large value, and a
// float out of T's range is undefined behaviour there.
template <std::integral T>
    requires(!std::same_as<T, bool>)
T json_int(const Json& j, std::string_view field) {
    if (j.is_number_unsigned()) {
        const auto v = j.get_ref<const Json::number_unsigned_t&>();
        if (std::in_range<T>(v)) return T(v);
    } else if (j.is_number_integer()) {
        const auto v = j.get_ref<const Json::number_integer_t&>();
        if (std::in_range<T>(v)) return T(v);
    }
    throw Error("storage: " + std::string(field) + " is not an integer in range");
}

// The Ed25519 signature key pair of a member, as stored in SignatureKeys.
inline constexpr uint16_t kEd25519Scheme = 0x0807;
struct SignatureKeyPair {
    Secret private_key;  // 32-byte seed
    Bytes public_key;    // 32 bytes
    uint16_t scheme = kEd25519Scheme;
};
// The storage key of a signature key pair, derived from its public key and
// scheme.
Json signature_key_id(const Bytes& public_key, uint16_t scheme = kEd25519Scheme);
Json signature_key_json(const SignatureKeyPair& kp);
// Throws Error for a malformed document and for a pair that is not Ed25519
// (scheme kEd25519Scheme, both keys 32 bytes).
SignatureKeyPair signature_key_from_json(const Json& j);

// Storage in memory, for tests and for callers that keep no state.
class MemoryStorage : public Storage {
public:
    std::optional<Json> get(Table t, const std::vector<Json>& key) override;
    std::vector<Json> list(Table t, const Json& group_id) override;
    void apply(const StorageBatch& batch) override;

    // The whole content as one JSON document, and back: how tests save and
    // reload a member between operations.
    Json dump() const;
    static MemoryStorage load(const Json& doc);

private:
    using Key = std::pair<int, std::string>;  // table, compact key text
    std::map<Key, Json> rows_;
    std::map<std::string, std::vector<Json>> lists_;  // OwnLeafNodes by group key text
};

}  // namespace mls
