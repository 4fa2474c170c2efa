/*
 * Implements the storage helpers and an in-memory Storage. MemoryStorage keeps ordinary rows in
 * one map, keyed by table number and the compact JSON text of the key columns. OwnLeafNodes lists
 * go in a second map, keyed by the group's JSON text. apply changes copies of both maps and
 * assigns them back only after every op has succeeded, so an op that throws leaves the stored
 * state as it was. dump and load carry both maps to and from one JSON document.
 */
#include "mls/storage.h"

#include "mls/bytes.h"
#include "mls/crypto.h"

namespace mls {

namespace {

// The compact text is the row's identity, so a key column given as the number 1 in one call and
// the text "1" in another names two different rows.
std::string key_text(const std::vector<Json>& key) { return Json(key).dump(); }

// The group (first key column) of a row's key text.
std::string group_of(const std::string& text) {
    auto k = Json::parse(text);
    return k.empty() ? std::string() : k[0].dump();
}

}  // namespace

// This batch's ops come first, then the other's, so a Put here can give way to a later Put from
// other. Only Puts are ever dropped: a Delete, Append or Clear stays even when a later Put covers
// its row. Example: [Put A=1, Delete B, Put A=2] keeps [Delete B, Put A=2]. Keys compare as JSON
// values, not as texts.
void StorageBatch::merge(StorageBatch other) {
    for (auto& op : other.ops) ops.push_back(std::move(op));
    auto replaced = [&](size_t i) {
        for (size_t j = i + 1; j < ops.size(); ++j)
            if (ops[j].kind == StorageOp::Kind::Put && ops[j].table == ops[i].table && ops[j].key == ops[i].key)
                return true;
        return false;
    };
    std::vector<StorageOp> kept;
    kept.reserve(ops.size());
    for (size_t i = 0; i < ops.size(); ++i)
        if (ops[i].kind != StorageOp::Kind::Put || !replaced(i)) kept.push_back(std::move(ops[i]));
    ops = std::move(kept);
}

Bytes json_bytes(const Json& j) {
    if (!j.is_string()) throw Error("storage: expected a hex text");
    return from_hex(j.get_ref<const std::string&>());
}

Json signature_key_id(const Bytes& public_key, uint16_t scheme) {
    return {{"public_key", bytes_json(public_key)}, {"scheme", scheme}};
}

Json signature_key_json(const SignatureKeyPair& kp) {
    return {{"private_key", bytes_json(kp.private_key.bytes())},
            {"public_key", bytes_json(kp.public_key)},
            {"scheme", kp.scheme}};
}

// The pair is only read back as the suite's: an Ed25519 seed and public key.
// Whether the two belong together is not checked here.
SignatureKeyPair signature_key_from_json(const Json& j) {
    // Any missing field or wrong JSON type becomes the one malformed-pair Error. The library's own
    // Errors from the scheme and size checks pass through unchanged.
    try {
        SignatureKeyPair kp;
        kp.private_key = Secret(json_bytes(j.at("private_key")));
        kp.public_key = json_bytes(j.at("public_key"));
        kp.scheme = json_int<uint16_t>(j.at("scheme"), "scheme");
        if (kp.scheme != kEd25519Scheme) throw Error("storage: the signature key's scheme is not Ed25519");
        if (kp.private_key.size() != suite::kSignKeyLen)
            throw Error("storage: the signature key's private key is not 32 bytes");
        if (kp.public_key.size() != suite::kSignKeyLen)
            throw Error("storage: the signature key's public key is not 32 bytes");
        return kp;
    } catch (const Json::exception&) {
        throw Error("storage: malformed signature key pair");
    }
}

std::optional<Json> MemoryStorage::get(Table t, const std::vector<Json>& key) {
    auto it = rows_.find({int(t), key_text(key)});
    if (it == rows_.end()) return std::nullopt;
    return it->second;
}

std::vector<Json> MemoryStorage::list(Table t, const Json& group_id) {
    std::vector<Json> out;
    if (t == Table::OwnLeafNodes) {
        auto it = lists_.find(group_id.dump());
        if (it != lists_.end()) out = it->second;
        return out;
    }
    // Other tables are found by scanning every row and parsing its key text back. Each match
    // yields [second key column, value], with null when the key has only one column. Rows come out
    // in the order of their key texts.
    for (const auto& [k, v] : rows_) {
        if (k.first != int(t)) continue;
        auto key = Json::parse(k.second);
        if (!key.empty() && key[0] == group_id) out.push_back(Json::array({key.size() > 1 ? key[1] : Json(), v}));
    }
    return out;
}

void MemoryStorage::apply(const StorageBatch& batch) {
    auto rows = rows_;
    auto lists = lists_;
    // Ops run in batch order, so a later Put overrides an earlier one and a Clear also removes
    // rows that earlier ops of this batch put.
    for (const auto& op : batch.ops) {
        switch (op.kind) {
        case StorageOp::Kind::Put:
            rows[{int(op.table), key_text(op.key)}] = op.value;
            break;
        case StorageOp::Kind::Delete:
            rows.erase({int(op.table), key_text(op.key)});
            break;
        case StorageOp::Kind::Append:
            if (op.table != Table::OwnLeafNodes || op.key.size() != 1) throw Error("storage: append needs a group list");
            lists[op.key[0].dump()].push_back(op.value);
            break;
        case StorageOp::Kind::Clear: {
            // A Clear of OwnLeafNodes drops only the list. For any other table it drops each row
            // whose first key column has the same compact text.
            if (op.key.size() != 1) throw Error("storage: clear needs a group");
            if (op.table == Table::OwnLeafNodes) {
                lists.erase(op.key[0].dump());
                break;
            }
            std::string g = op.key[0].dump();
            for (auto it = rows.begin(); it != rows.end();) {
                if (it->first.first == int(op.table) && group_of(it->first.second) == g)
                    it = rows.erase(it);
                else
                    ++it;
            }
            break;
        }
        }
    }
    rows_ = std::move(rows);
    lists_ = std::move(lists);
}

Json MemoryStorage::dump() const {
    Json rows = Json::array();
    for (const auto& [k, v] : rows_) rows.push_back({k.first, k.second, v});
    Json lists = Json::object();
    for (const auto& [g, v] : lists_) lists[g] = v;
    return {{"rows", rows}, {"lists", lists}};
}

// A row's key text is taken as stored, without parsing. A missing field throws from at().
MemoryStorage MemoryStorage::load(const Json& doc) {
    MemoryStorage s;
    for (const auto& r : doc.at("rows"))
        s.rows_[{json_int<int>(r.at(0), "table"), r.at(1).get<std::string>()}] = r.at(2);
    for (const auto& [g, v] : doc.at("lists").items()) s.lists_[g] = v.get<std::vector<Json>>();
    return s;
}

}  // namespace mls
