// The stored form of a group's state, spread over the storage roles:
//
//   GroupData [group, kind]               one item per kind (group_data::*)
//   EncryptionKeyPairs [public key]       the member's leaf key pair
//   EpochKeyPairs [group, epoch, leaf]    the private keys of its path nodes
//   QueuedProposals [group, ref]          kept proposals
//
// Only the current epoch is stored: moving to a new epoch replaces the key
// pairs of the old one.
#include "mls/group_internal.h"

#include <algorithm>

#include "mls/codec.h"
#include "mls/transcript.h"

namespace mls::detail {

namespace {

namespace gd = group_data;

// Secrets and byte strings share one stored form, bytes_json, and secret_from turns it back into a
// Secret.
Json hex(const Bytes& b) { return bytes_json(b); }
Json hex(const Secret& s) { return bytes_json(s.bytes()); }
Secret secret_from(const Json& j) { return Secret(json_bytes(j)); }

template <class T>
Json wire_json(const T& v) {
    return bytes_json(encode(v));
}
template <class T>
T wire_from(const Json& j) {
    return decode_exact<T>(json_bytes(j));
}

// Every kept secret goes under its own key. epoch_secrets_from reads the same eight keys and
// throws a Json exception for any missing one.
Json epoch_secrets_json(const GroupEpochSecrets& s) {
    return {{"sender_data_secret", hex(s.sender_data_secret)}, {"exporter_secret", hex(s.exporter_secret)},
            {"external_secret", hex(s.external_secret)},       {"confirmation_key", hex(s.confirmation_key)},
            {"membership_key", hex(s.membership_key)},         {"resumption_psk", hex(s.resumption_psk)},
            {"epoch_authenticator", hex(s.epoch_authenticator)}, {"init_secret", hex(s.init_secret)}};
}

GroupEpochSecrets epoch_secrets_from(const Json& j) {
    GroupEpochSecrets s;
    s.sender_data_secret = secret_from(j.at("sender_data_secret"));
    s.exporter_secret = secret_from(j.at("exporter_secret"));
    s.external_secret = secret_from(j.at("external_secret"));
    s.confirmation_key = secret_from(j.at("confirmation_key"));
    s.membership_key = secret_from(j.at("membership_key"));
    s.resumption_psk = secret_from(j.at("resumption_psk"));
    s.epoch_authenticator = secret_from(j.at("epoch_authenticator"));
    s.init_secret = secret_from(j.at("init_secret"));
    return s;
}

// Each kept key is stored as a three-element array [generation, key, nonce], which ratchet_from
// reads back by position.
Json ratchet_json(const SenderRatchet& r) {
    Json kept = Json::array();
    for (const auto& k : r.kept) kept.push_back({k.generation, hex(k.key), hex(k.nonce)});
    return {{"secret", hex(r.secret)}, {"next", r.next}, {"kept", kept}};
}

SenderRatchet ratchet_from(const Json& j) {
    SenderRatchet r;
    r.secret = secret_from(j.at("secret"));
    // next is read as a 64-bit number, while the generation of each kept key is read as a 32-bit
    // one.
    r.next = json_int<uint64_t>(j.at("next"), "ratchet next");
    for (const auto& k : j.at("kept"))
        r.kept.push_back(
            {json_int<uint32_t>(k.at(0), "kept generation"), secret_from(k.at(1)), secret_from(k.at(2))});
    return r;
}

// The secret tree, with its node secrets listed sparsely: most are empty.
// Its limits are the configuration's and are not stored with it.
Json secret_tree_json(const SecretTree& t) {
    // Nodes are stored as [index, secret] pairs, only for the nodes for_each_node visits. Ratchets
    // are stored as [leaf, handshake, application] triples.
    Json nodes = Json::array();
    t.for_each_node([&](uint32_t i, const Secret& s) { nodes.push_back({size_t(i), hex(s)}); });
    Json ratchets = Json::array();
    t.for_each_ratchets([&](uint32_t leaf, const LeafRatchets& r) {
        ratchets.push_back({leaf, ratchet_json(r.handshake), ratchet_json(r.application)});
    });
    // The width is stored so that secret_tree_from can check node indexes against it before
    // restoring them.
    return {{"n_leaves", t.n_leaves},
            {"width", size_t(t.width())},
            {"nodes", nodes},
            {"ratchets", ratchets}};
}

// Every epoch's secret tree is made for the leaves of its ratchet tree; a
// stored one for another count is malformed (from 2^31 leaves on, the tree
// arithmetic on it would overflow).
SecretTree secret_tree_from(const Json& j, uint32_t leaf_count) {
    // The count must equal the ratchet tree's leaf count, and the width may be at most twice that
    // count. For 4 leaves, a width of 8 passes and 9 fails.
    const uint32_t n_leaves = json_int<uint32_t>(j.at("n_leaves"), "n_leaves");
    const size_t width = json_int<size_t>(j.at("width"), "width");
    if (n_leaves != leaf_count || width > 2 * size_t(n_leaves)) throw Error("storage: malformed secret tree");
    SecretTree t = SecretTree::restore(n_leaves, uint32_t(width));
    // A slot the tree's shape cannot hold is a malformed state.
    auto restore = [](auto&& f) {
        try {
            f();
        } catch (const Error&) {
            throw Error("storage: malformed secret tree");
        }
    };
    for (const auto& n : j.at("nodes")) {
        size_t i = json_int<size_t>(n.at(0), "secret tree node");
        // The index is checked while still a size_t, before the cast to 32 bits. A large index is
        // therefore refused rather than truncated into range.
        if (i >= width) throw Error("storage: malformed secret tree");
        Secret s = secret_from(n.at(1));
        restore([&] { t.restore_node(uint32_t(i), std::move(s)); });
    }
    for (const auto& r : j.at("ratchets")) {
        const uint32_t leaf = json_int<uint32_t>(r.at(0), "ratchet leaf");
        LeafRatchets lr{ratchet_from(r.at(1)), ratchet_from(r.at(2))};
        restore([&] { t.restore_ratchets(leaf, std::move(lr)); });
    }
    return t;
}

// The sender data secret is stored together with the secret tree in the item that is rewritten
// after each message. On load, this copy is used over the one in the epoch secrets.
Json message_secrets_json(const GroupState& s) {
    return {{"sender_data_secret", hex(s.secrets.sender_data_secret)}, {"secret_tree", secret_tree_json(s.secret_tree)}};
}

// One [node, private key] pair is stored for each path node whose private key this member holds.
Json path_keys_json(const TreeKEMPrivate& p) {
    Json out = Json::array();
    for (const auto& [node, priv] : p.path_keys) out.push_back({node, hex(priv)});
    return out;
}

Json leaf_key_pair_json(const GroupState& s) {
    // When the own leaf is blank, an empty public key is stored.
    const LeafNode* leaf = s.tree.leaf(s.own_leaf);
    return {{"public_key", hex(leaf ? leaf->encryption_key : Bytes{})}, {"private_key", hex(s.private_tree.leaf_priv)}};
}

// The pairs are [epoch, psk], in ascending epoch order because the map is ordered.
Json resumption_json(const GroupState& s) {
    Json out = Json::array();
    for (const auto& [epoch, psk] : s.resumption_psks) out.push_back({epoch, hex(psk)});
    return out;
}

// The position is stored because rows are listed by ref, not in the order received; load_group
// sorts on it.
Json proposal_json(const QueuedProposal& q, size_t position) {
    return {{"position", position}, {"ref", hex(q.ref)}, {"proposal", wire_json(q.proposal)},
            {"sender", wire_json(q.sender)}};
}

QueuedProposal proposal_from(const Json& j) {
    return {json_bytes(j.at("ref")), wire_from<Proposal>(j.at("proposal")), wire_from<Sender>(j.at("sender"))};
}

// The active flag and the pending commit share the GroupState item. The commit's next state is
// nested as a full state document, and the field is null when no commit is pending.
Json pending_json(const GroupState& s) {
    Json pending = nullptr;
    if (const auto& c = s.pending_commit) {
        Json proposals = Json::array();
        for (size_t i = 0; i < c->proposals.size(); ++i) proposals.push_back(proposal_json(c->proposals[i], i));
        pending = {{"next", state_document(c->next)},
                   {"committer", c->committer},
                   {"proposals", proposals},
                   {"own_message", hex(c->own_message)}};
    }
    return {{"active", s.active}, {"pending_commit", pending}};
}

// Sets active and, unless the field is null, the pending commit. The nested state is read with
// state_from_document, so it has no kept proposals and no pending commit of its own.
void pending_from(const Json& j, GroupState& s) {
    s.active = j.at("active").get<bool>();
    const Json& p = j.at("pending_commit");
    if (p.is_null()) return;
    auto c = std::make_shared<StagedCommit>();
    c->next = state_from_document(p.at("next"));
    c->committer = json_int<uint32_t>(p.at("committer"), "committer");
    for (const auto& q : p.at("proposals")) c->proposals.push_back(proposal_from(q));
    c->own_message = json_bytes(p.at("own_message"));
    s.pending_commit = std::move(c);
}

// GroupData rows are keyed by [group id, kind].
std::vector<Json> item_key(const Bytes& group_id, const char* kind) { return {group_key(group_id), kind}; }

}  // namespace

Json group_key(const Bytes& group_id) { return bytes_json(group_id); }

// The encryption secret is not copied; next_epoch seeds the secret tree from the full EpochSecrets
// instead.
GroupEpochSecrets keep_secrets(const EpochSecrets& s) {
    return {s.sender_data_secret, s.exporter_secret,     s.external_secret, s.confirmation_key,
            s.membership_key,     s.resumption_psk,      s.epoch_authenticator, s.init_secret};
}

// A fresh state is built instead of copying prev, so kept proposals and a pending commit never
// carry over and active starts true. Only the configuration, the signer and, when asked, the
// resumption PSKs come from prev.
GroupState next_epoch(const GroupState& prev, GroupContext context, PublicTree tree, TreeKEMPrivate priv,
                      const EpochSecrets& secrets, Bytes confirmation_tag, bool retain_previous_psk) {
    GroupState s;
    s.config = prev.config;
    // The leaf index comes from the private tree, because for a join `prev` has no meaningful
    // leaf.
    s.own_leaf = priv.leaf_index;
    // The secret tree is built from the encryption secret for the new tree's leaf count, with the
    // configured ratchet limits.
    s.secret_tree = SecretTree(secrets.encryption_secret, tree.leaf_count(), prev.config.sender_ratchet);
    s.secrets = keep_secrets(secrets);
    // This is computed before the tag and the context are moved into the state.
    s.interim_transcript_hash = mls::interim_transcript_hash(context.confirmed_transcript_hash, confirmation_tag);
    s.confirmation_tag = std::move(confirmation_tag);
    s.context = std::move(context);
    s.tree = std::move(tree);
    s.private_tree = std::move(priv);
    s.signer = prev.signer;
    // The leaving epoch's PSK is added, and the oldest epochs are dropped down to the configured
    // count. With a count of 2 and PSKs of epochs 3 and 4 kept, leaving epoch 5 adds 5 and drops
    // 3.
    if (retain_previous_psk && prev.config.number_of_resumption_psks > 0) {
        s.resumption_psks = prev.resumption_psks;
        s.resumption_psks[prev.context.epoch] = prev.secrets.resumption_psk;
        while (s.resumption_psks.size() > prev.config.number_of_resumption_psks)
            s.resumption_psks.erase(s.resumption_psks.begin());
    }
    return s;
}

// The keys are the GroupData kinds plus two key-pair entries, which store_state moves into rows of
// their own tables.
Json state_document(const GroupState& s) {
    return {{gd::JoinConfig, join_config_json(s.config)},
            {gd::Context, wire_json(s.context)},
            {gd::Tree, hex(s.tree.encode())},
            {gd::InterimTranscriptHash, hex(s.interim_transcript_hash)},
            {gd::ConfirmationTag, hex(s.confirmation_tag)},
            {gd::OwnLeafIndex, s.own_leaf},
            {gd::EpochSecrets, epoch_secrets_json(s.secrets)},
            {gd::MessageSecrets, message_secrets_json(s)},
            {gd::ResumptionPskStore, resumption_json(s)},
            {"epoch_key_pairs", path_keys_json(s.private_tree)},
            {"encryption_key_pair", leaf_key_pair_json(s)}};
}

namespace {

// The state from its document, the context and tree already decoded (the
// largest items: a load decodes them once). The private keys are checked
// for their place in the tree only; that each is the private key of its
// node's public key is checked where a key is used, so a load does not
// derive a public key for every key it holds.
GroupState state_from_items(const Json& d, GroupContext context, PublicTree tree) {
    GroupState s;
    s.config = join_config_from_json(d.at(gd::JoinConfig));
    s.context = std::move(context);
    s.tree = std::move(tree);
    s.interim_transcript_hash = json_bytes(d.at(gd::InterimTranscriptHash));
    s.confirmation_tag = json_bytes(d.at(gd::ConfirmationTag));
    s.own_leaf = json_int<uint32_t>(d.at(gd::OwnLeafIndex), gd::OwnLeafIndex);
    s.secrets = epoch_secrets_from(d.at(gd::EpochSecrets));
    const Json& ms = d.at(gd::MessageSecrets);
    // The message secrets item is written after every message, so its sender data secret replaces
    // the one just read from the epoch secrets.
    s.secrets.sender_data_secret = secret_from(ms.at("sender_data_secret"));
    // The stored secret tree must match the leaf count of the tree decoded alongside it.
    s.secret_tree = secret_tree_from(ms.at("secret_tree"), s.tree.leaf_count());
    // The limits are not stored with the secret tree, so they come from the configuration.
    s.secret_tree.limits = s.config.sender_ratchet;
    for (const auto& r : d.at(gd::ResumptionPskStore))
        s.resumption_psks[json_int<uint64_t>(r.at(0), "resumption PSK epoch")] = secret_from(r.at(1));
    // The private tree's leaf index is the stored own leaf; it is not kept separately.
    s.private_tree.leaf_index = s.own_leaf;
    s.private_tree.leaf_priv = secret_from(d.at("encryption_key_pair").at("private_key"));
    for (const auto& k : d.at("epoch_key_pairs"))
        s.private_tree.path_keys[json_int<uint32_t>(k.at(0), "epoch key pair node")] = secret_from(k.at(1));
    if (!private_keys_placed(s.tree, s.private_tree))
        throw Error("storage: the stored private keys do not fit the stored tree");
    return s;
}

}  // namespace

// Decodes the context and tree from the document itself. This form serves nested pending-commit
// states, while load_group decodes them on its own.
GroupState state_from_document(const Json& d) {
    try {
        return state_from_items(d, wire_from<GroupContext>(d.at(gd::Context)),
                                PublicTree::decode(json_bytes(d.at(gd::Tree))));
    } catch (const Json::exception&) {
        throw Error("storage: malformed group state");
    }
}

// Every item is written, even unchanged ones, so one batch replaces the stored state whole.
StorageBatch store_state(const GroupState& s, const GroupState* prev) {
    const Bytes& gid = s.group_id();
    const Json g = group_key(gid);
    Json doc = state_document(s);
    StorageBatch b;
    for (const char* kind : {gd::JoinConfig, gd::Context, gd::Tree, gd::InterimTranscriptHash, gd::ConfirmationTag,
                             gd::OwnLeafIndex, gd::EpochSecrets, gd::MessageSecrets, gd::ResumptionPskStore})
        b.put(Table::GroupData, item_key(gid, kind), std::move(doc.at(kind)));
    b.put(Table::GroupData, item_key(gid, gd::GroupState), pending_json(s));

    // Clearing the group's EpochKeyPairs first leaves only the current epoch's row, keyed by epoch
    // and own leaf.
    b.clear(Table::EpochKeyPairs, {g});
    b.put(Table::EpochKeyPairs, {g, s.epoch(), s.own_leaf}, std::move(doc.at("epoch_key_pairs")));

    const Json& leaf_pair = doc.at("encryption_key_pair");
    // The old leaf key pair is erased only when the leaf key changed; otherwise the put below
    // overwrites the same row. With no prev, nothing is erased.
    if (prev) {
        const LeafNode* old_leaf = prev->tree.leaf(prev->own_leaf);
        if (old_leaf && hex(old_leaf->encryption_key) != leaf_pair.at("public_key"))
            b.erase(Table::EncryptionKeyPairs, {hex(old_leaf->encryption_key)});
    }
    // The row is keyed by the public key alone, without the group, which is how load_group finds
    // it from the leaf.
    b.put(Table::EncryptionKeyPairs, {leaf_pair.at("public_key")}, leaf_pair);

    // The kept proposals are rewritten from the state's list. Clearing first removes the rows of
    // proposals that are no longer kept.
    b.clear(Table::QueuedProposals, {g});
    for (size_t i = 0; i < s.proposals.size(); ++i)
        b.put(Table::QueuedProposals, {g, hex(s.proposals[i].ref)}, proposal_json(s.proposals[i], i));
    return b;
}

// Rewrites only the GroupState item, so the stored epoch stays as it was until the commit is
// merged and stored.
StorageBatch store_pending_commit(const GroupState& s) {
    StorageBatch b;
    b.put(Table::GroupData, item_key(s.group_id(), gd::GroupState), pending_json(s));
    return b;
}

// Only this item is rewritten when a message moves a ratchet.
StorageBatch store_message_secrets(const GroupState& s) {
    StorageBatch b;
    b.put(Table::GroupData, item_key(s.group_id(), gd::MessageSecrets), message_secrets_json(s));
    return b;
}

// Adds one row without clearing the others, unlike store_state.
StorageBatch store_queued_proposal(const GroupState& s, const QueuedProposal& q, size_t position) {
    StorageBatch b;
    b.put(Table::QueuedProposals, {group_key(s.group_id()), hex(q.ref)}, proposal_json(q, position));
    return b;
}

std::vector<PskInput> resolve_psks(const std::vector<PreSharedKeyID>& ids, const GroupState* state,
                                   const PskSource& source) {
    std::vector<PskInput> out;
    // Each id is resolved in order and paired with its encoding. The first one that is unavailable
    // throws, and nothing is returned.
    for (const auto& id : ids) {
        Secret psk;
        if (const auto* ext = id.psk.get_if<ExternalPSK>()) {
            // For an external PSK, the list is searched first, and storage is read only when the
            // list lacks the id.
            auto it = std::find_if(source.external.begin(), source.external.end(),
                                   [&](const ExternalPsk& e) { return e.id == ext->psk_id; });
            if (it != source.external.end()) {
                psk = it->psk;
            } else if (source.storage) {
                if (auto row = source.storage->get(Table::Psks, {hex(ext->psk_id)})) {
                    try {
                        psk = secret_from(row->at("psk"));
                    } catch (const Json::exception&) {
                        throw Error("storage: malformed PSK");
                    }
                }
            }
            // An empty secret counts as unavailable, from either source.
            if (psk.empty()) throw Error("psk: an external PSK is not available");
        } else {
            const auto& r = id.psk.get<ResumptionPSK>();
            // Only application-usage resumption PSKs resolve, and only for this group's current
            // epoch or a kept one. With no state given, none resolve.
            if (r.usage != ResumptionPSKUsage::application)
                throw Error("psk: resumption PSKs for reinit or branch are not supported");
            if (state && r.psk_group_id == state->group_id()) {
                if (r.psk_epoch == state->epoch()) {
                    psk = state->secrets.resumption_psk;
                } else if (auto it = state->resumption_psks.find(r.psk_epoch); it != state->resumption_psks.end()) {
                    psk = it->second;
                }
            }
            if (psk.empty()) throw Error("psk: the resumption PSK of that epoch is not available");
        }
        out.push_back({encode(id), std::move(psk)});
    }
    return out;
}

SigningKey signer_for(const GroupState& s, const Secret& signature_priv) {
    const LeafNode* leaf = s.own_leaf < s.tree.leaf_count() ? s.tree.leaf(s.own_leaf) : nullptr;
    if (!leaf) throw Error("group: this member has no leaf");
    // The held key is reused when it is the same secret and still matches the leaf. After the
    // leaf's signature key changes, this check fails and the key is loaded again.
    if (s.signer.holds(signature_priv) && s.signer.public_key() == leaf->signature_key) return s.signer;
    // Loading the key yields its public key, which must equal the leaf's signature key.
    SigningKey key(signature_priv);
    if (key.public_key() != leaf->signature_key)
        throw Error("group: the signer does not match this member's signature key");
    return key;
}

void check_active(const GroupState& s) {
    // Removal is reported before a pending commit, because an inactive state can still hold one.
    if (!s.active) throw Error("group: this member was removed from the group");
    if (s.pending_commit) throw Error("group: a commit is pending");
}

}  // namespace mls::detail

namespace mls {

// Nothing is treated as stored before, so no earlier leaf key pair is erased.
StorageBatch store_group(const GroupState& state) { return detail::store_state(state, nullptr); }

// Clears the group's rows in every table keyed by group, OwnLeafNodes included, which store_state
// does not write. The leaf key pair is keyed by public key, so it is erased separately when the
// leaf is not blank.
StorageBatch delete_group(const GroupState& state) {
    const Json g = detail::group_key(state.group_id());
    StorageBatch b;
    b.clear(Table::GroupData, {g});
    b.clear(Table::EpochKeyPairs, {g});
    b.clear(Table::QueuedProposals, {g});
    b.clear(Table::OwnLeafNodes, {g});
    if (const LeafNode* leaf = state.own_leaf < state.tree.leaf_count() ? state.tree.leaf(state.own_leaf) : nullptr)
        b.erase(Table::EncryptionKeyPairs, {bytes_json(leaf->encryption_key)});
    return b;
}

StorageBatch store_external_psk(const Bytes& psk_id, const Secret& psk) {
    StorageBatch b;
    // Stored under the bytes_json form of the id, which is the key resolve_psks looks up.
    b.put(Table::Psks, {bytes_json(psk_id)}, {{"psk", bytes_json(psk.bytes())}});
    return b;
}

bool group_exists(Storage& storage, const Bytes& group_id) {
    // A group counts as stored when its Context item is.
    return storage.get(Table::GroupData, {detail::group_key(group_id), group_data::Context}).has_value();
}

GroupState load_group(Storage& storage, const Bytes& group_id) {
    namespace gd = group_data;
    const Json g = detail::group_key(group_id);
    // Each missing item throws an Error that names its kind.
    auto item = [&](const char* kind) {
        auto v = storage.get(Table::GroupData, {g, kind});
        if (!v) throw Error(std::string("storage: the group's ") + kind + " is missing");
        return std::move(*v);
    };
    // A group is stored when its context is; read once, for both.
    auto context_item = storage.get(Table::GroupData, {g, gd::Context});
    // The id's bytes are put into the message as characters.
    if (!context_item) throw Error("no group " + std::string(group_id.begin(), group_id.end()));

    Json doc = Json::object();
    doc[gd::Context] = std::move(*context_item);
    // Every item is read before any decoding, so a missing item is reported before a malformed
    // one.
    for (const char* kind : {gd::JoinConfig, gd::Tree, gd::InterimTranscriptHash, gd::ConfirmationTag,
                             gd::OwnLeafIndex, gd::EpochSecrets, gd::MessageSecrets, gd::ResumptionPskStore})
        doc[kind] = item(kind);
    GroupState s;
    try {
        // The context and the tree name the rows of the private keys; they
        // are decoded once, here, and go into the state as they are.
        const uint32_t own_leaf = json_int<uint32_t>(doc.at(gd::OwnLeafIndex), gd::OwnLeafIndex);
        auto context = decode_exact<GroupContext>(json_bytes(doc.at(gd::Context)));
        auto keys = storage.get(Table::EpochKeyPairs, {g, context.epoch, own_leaf});
        if (!keys) throw Error("storage: the group's epoch key pairs are missing");
        doc["epoch_key_pairs"] = std::move(*keys);
        auto tree = PublicTree::decode(json_bytes(doc.at(gd::Tree)));
        // The tree item is dropped from the document, because the decoded tree is passed on
        // directly.
        doc.erase(gd::Tree);
        const LeafNode* leaf = tree.leaf(own_leaf);
        // A blank own leaf has no key pair to look up.
        if (!leaf) throw Error("storage: the group's own leaf is blank");
        auto pair = storage.get(Table::EncryptionKeyPairs, {bytes_json(leaf->encryption_key)});
        if (!pair) throw Error("storage: the group's leaf key pair is missing");
        doc["encryption_key_pair"] = std::move(*pair);
        s = detail::state_from_items(doc, std::move(context), std::move(tree));
    } catch (const Json::exception&) {
        throw Error("storage: malformed group state");
    }

    try {
        // The pending commit and the kept proposals are read into the state after the main items
        // have been decoded.
        detail::pending_from(item(gd::GroupState), s);
        std::vector<std::pair<size_t, QueuedProposal>> queued;
        // Rows come back keyed by ref. Sorting by the stored position restores the order received,
        // so positions 2, 0, 1 come back as 0, 1, 2.
        for (const auto& row : storage.list(Table::QueuedProposals, g))
            queued.push_back(
                {json_int<size_t>(row.at(1).at("position"), "position"), detail::proposal_from(row.at(1))});
        std::sort(queued.begin(), queued.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        for (auto& q : queued) s.proposals.push_back(std::move(q.second));
    } catch (const Json::exception&) {
        throw Error("storage: malformed group state");
    }
    return s;
}

GroupState load_group(Storage& storage, const Bytes& group_id, const Secret& signature_priv) {
    GroupState s = load_group(storage, group_id);
    // The key is checked against the loaded leaf, and an Error here leaves nothing changed.
    s.signer = detail::signer_for(s, signature_priv);
    return s;
}

// The state is taken by value and only the copy is changed. Only the JoinConfig item is written.
GroupUpdate set_config(GroupState state, const JoinConfig& config) {
    GroupUpdate out{std::move(state), {}};
    out.state.config = config;
    // The secret tree's limits follow the configuration, because they are not stored with the
    // tree.
    out.state.secret_tree.limits = config.sender_ratchet;
    out.batch.put(Table::GroupData, {detail::group_key(out.state.group_id()), group_data::JoinConfig},
                  join_config_json(config));
    return out;
}

}  // namespace mls
