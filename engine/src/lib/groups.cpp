#include "engine/src/lib/groups.h"

#include <algorithm>
#include <optional>

#include "engine/src/lib/dir_lock.h"
#include "engine/src/lib/mls_call.h"
#include "engine/src/lib/utf8.h"
#include "mls/codec.h"

namespace engine {

namespace {

mls::CredentialWithKey credential_of(const Device& device) {
    return {device.credential.credential, device.signer.public_key};
}

// One MLSMessage from the start of the input; bytes after it are ignored.
mls::MLSMessage decode_message(ByteSpan bytes) {
    return mls_call([&] { return mls::decode_prefix<mls::MLSMessage>(bytes); });
}

template <typename T>
mls::Bytes serialise(const T& value) {
    return mls_call([&] { return mls::encode(value); });
}

// Merges a commit that process_message staged and stores what processing
// and merging changed together. Returns the epoch after the merge.
uint64_t merge_received_commit(Device& device, mls::Processed& processed) {
    mls::GroupUpdate merged = mls_call([&] { return mls::merge_staged_commit(processed.state, *processed.commit); });
    mls::StorageBatch changes = std::move(processed.batch);
    changes.merge(std::move(merged.batch));
    store_changes(device, changes);
    return merged.state.epoch();
}

// Merges the commit that the device has just created. The commit and its
// merge are stored in one transaction: a pending commit left behind by a
// process that died in between would block every later change of the group.
// The pending commit's record (the whole next state) is replaced by the
// merge within that transaction, so the merged batch does not write it.
mls::GroupState merge_own_commit(Device& device, mls::CommitResult& result) {
    mls::GroupUpdate merged = mls_call([&] { return mls::merge_pending_commit(result.state); });
    mls::StorageBatch changes = std::move(result.batch);
    changes.merge(std::move(merged.batch));
    store_changes(device, changes);
    return std::move(merged.state);
}

// The storage key of one per-group state item.
std::vector<mls::Json> group_item(const mls::Bytes& id, const char* kind) { return {mls::bytes_json(id), kind}; }

// Whether the group's stored join configuration is already, byte for byte,
// the one the engine would write; then loading writes nothing.
bool join_config_current(Device& device, const mls::Bytes& id) {
    static const std::string wanted = mls::join_config_json(group_join_config()).dump();
    const auto stored = mls_call(
        [&] { return device.provider.store().stored_text(mls::Table::GroupData, group_item(id, mls::group_data::JoinConfig)); });
    return stored && *stored == wanted;
}

// The group's context alone, as stored: what a reader of the epoch or of a
// message's clear header needs, without the rest of the state.
mls::GroupContext stored_context(Device& device, const mls::Bytes& id) {
    return mls_call([&] {
        auto doc = device.provider.store().get(mls::Table::GroupData, group_item(id, mls::group_data::Context));
        if (!doc) throw Failure("no group " + std::string(id.begin(), id.end()));
        try {
            return mls::decode_exact<mls::GroupContext>(mls::json_bytes(*doc));
        } catch (const mls::Json::exception&) {
            throw mls::Error("storage: malformed group state");
        }
    });
}

// A handshake or application message names its group and epoch in the
// clear. One that is not for the group's current epoch (a commit the group
// has already applied, a message of an epoch it has left) cannot be
// processed, so it is refused from that header and the stored context
// alone, before the whole state is read. Anything else goes on to the full
// checks.
void refuse_other_epoch(Device& device, const mls::Bytes& id, const mls::MLSMessage& message) {
    const mls::WireFormat wire = message.wire_format();
    if (wire != mls::WireFormat::mls_public_message && wire != mls::WireFormat::mls_private_message) return;
    if (message.group_id() != id) throw Failure("the message is for another group");
    const uint64_t epoch = stored_context(device, id).epoch;
    if (message.epoch() != epoch)
        throw Failure("the message is of epoch " + std::to_string(message.epoch()) + ", the group is at epoch " +
                      std::to_string(epoch));
}

mls::Processed process(const mls::GroupState& group, const mls::MLSMessage& message) {
    // Proposals are dropped, never kept for a later commit.
    return mls_call([&] { return mls::process_message(group, message); });
}

}  // namespace

mls::Bytes parse_group_id(ByteSpan group_id) {
    if (group_id.empty() || group_id.size() > kMaxGroupIdBytes) throw Failure("group id must be 1–128 bytes");
    return mls::Bytes(group_id.begin(), group_id.end());
}

mls::JoinConfig group_join_config() {
    mls::JoinConfig c;
    c.wire_format_policy.outgoing = mls::OutgoingWireFormat::plaintext;
    c.wire_format_policy.incoming = mls::IncomingWireFormat::mixed;
    c.padding_size = 0;
    c.max_past_epochs = 0;
    c.number_of_resumption_psks = 0;
    c.use_ratchet_tree_extension = true;
    c.sender_ratchet.out_of_order_tolerance = 5;
    c.sender_ratchet.maximum_forward_distance = 1000;
    return c;
}

mls::CreateConfig group_create_config() {
    mls::CreateConfig c;
    c.join = group_join_config();
    c.cipher_suite = mls::kCipherSuite;
    c.capabilities = mls::default_capabilities();
    c.lifetime = mls_call([] { return mls::default_lifetime(mls::unix_now()); });
    c.group_context_extensions.clear();
    c.leaf_extensions.clear();
    return c;
}

mls::GroupState load_group(Device& device, ByteSpan group_id) {
    const mls::Bytes id = parse_group_id(group_id);
    std::optional<mls::GroupState> loaded;
    bool config_current = false;
    {
        // One read transaction for all the reads of the load.
        ReadTransaction reading(device.provider.store().connection());
        loaded = mls_call([&] { return mls::load_group(device.provider.store(), id); });
        config_current = join_config_current(device, id);
    }
    // The engine's configuration is always the one in force; it is written
    // only when the stored one differs, so that a load that finds it in
    // place stays a pure read.
    mls::GroupUpdate configured = mls_call([&] { return mls::set_config(std::move(*loaded), group_join_config()); });
    if (!config_current) store_changes(device, configured.batch);
    return std::move(configured.state);
}

void create_group(Device& device, ByteSpan group_id) {
    const mls::CreateConfig config = group_create_config();
    const mls::Bytes id = parse_group_id(group_id);
    mls::GroupUpdate created = mls_call([&] {
        return mls::create_group(device.provider.store(), id, config, credential_of(device),
                                 device.signer.private_key);
    });
    store_changes(device, created.batch);
}

void load_or_create_group(Device& device, ByteSpan group_id) {
    DirectoryLock lock(device.directory);
    try {
        load_group(device, group_id);
        return;
    } catch (const std::exception&) {
        // Whatever kept the group from loading, creation is tried next; it
        // refuses an id under which a group is stored.
    }
    create_group(device, group_id);
}

uint64_t group_epoch(Device& device, ByteSpan group_id) {
    const mls::Bytes id = parse_group_id(group_id);
    DirectoryLock lock(device.directory);
    // The epoch is the stored context's; the rest of the state is not read.
    // A stored configuration that differs is still replaced, as by any load.
    uint64_t epoch = 0;
    bool config_current = false;
    {
        ReadTransaction reading(device.provider.store().connection());
        epoch = stored_context(device, id).epoch;
        config_current = join_config_current(device, id);
    }
    if (!config_current) load_group(device, group_id);  // writes the engine's configuration
    return epoch;
}

// ---- Application messages and commits ----------------------------------------------

mls::Bytes seal_message(Device& device, ByteSpan group_id, ByteSpan plaintext) {
    DirectoryLock lock(device.directory);
    mls::GroupState group = load_group(device, group_id);
    mls::SentMessage sent =
        mls_call([&] { return mls::create_application_message(group, device.signer.private_key, plaintext); });
    store_changes(device, sent.batch);
    return serialise(sent.message);
}

mls::Bytes open_message(Device& device, ByteSpan group_id, ByteSpan message) {
    const mls::Bytes id = parse_group_id(group_id);
    const mls::MLSMessage decoded = decode_message(message);
    refuse_other_epoch(device, id, decoded);
    require_signer(device);
    DirectoryLock lock(device.directory);
    mls::GroupState group = load_group(device, group_id);
    mls::Processed processed = process(group, decoded);
    switch (processed.kind) {
        case mls::Processed::Kind::application:
            store_changes(device, processed.batch);
            return std::move(processed.application_data);
        case mls::Processed::Kind::commit:
            merge_received_commit(device, processed);
            throw Failure("commit applied; no application plaintext");
        case mls::Processed::Kind::proposal:
            break;
    }
    throw Failure("not an application message");
}

uint64_t apply_commit(Device& device, ByteSpan group_id, ByteSpan message) {
    const mls::Bytes id = parse_group_id(group_id);
    const mls::MLSMessage decoded = decode_message(message);
    refuse_other_epoch(device, id, decoded);
    require_signer(device);
    DirectoryLock lock(device.directory);
    mls::GroupState group = load_group(device, group_id);
    mls::Processed processed = process(group, decoded);
    if (processed.kind != mls::Processed::Kind::commit) throw Failure("not a commit");
    return merge_received_commit(device, processed);
}

// ---- Membership ------------------------------------------------------------------

GroupStateExport export_group_state(const mls::GroupState& group, const Device& device) {
    GroupStateExport out;
    out.group_info = serialise(mls_call(
        [&] { return mls::export_group_info(group, device.signer.private_key, /*with_ratchet_tree=*/false); }));
    out.ratchet_tree = mls_call([&] { return mls::export_ratchet_tree(group); });
    return out;
}

AddResult add_member(Device& device, ByteSpan group_id, ByteSpan key_package) {
    const mls::KeyPackage kp = mls_call([&] { return mls::decode_prefix<mls::KeyPackage>(key_package); });
    mls_call([&] { mls::validate_key_package(kp, mls::unix_now()); });

    DirectoryLock lock(device.directory);
    mls::GroupState group = load_group(device, group_id);
    GroupStateExport before = export_group_state(group, device);
    mls::CommitResult result =
        mls_call([&] { return mls::commit_add_member(group, kp, device.signer.private_key); });
    merge_own_commit(device, result);

    AddResult out;
    out.commit = serialise(result.commit);
    if (!result.welcome) throw Failure("the commit carries no welcome");
    out.welcome = serialise(*result.welcome);
    out.group_info_before = std::move(before.group_info);
    out.ratchet_tree_before = std::move(before.ratchet_tree);
    return out;
}

RemoveResult remove_member(Device& device, ByteSpan group_id, ByteSpan member_key) {
    DirectoryLock lock(device.directory);
    mls::GroupState group = load_group(device, group_id);
    GroupStateExport before = export_group_state(group, device);

    std::optional<uint32_t> leaf;
    for (const mls::Member& m : mls::members(group)) {  // ascending leaf index, blank leaves skipped
        if (std::ranges::equal(m.signature_key, member_key)) {
            leaf = m.leaf_index;
            break;
        }
    }
    if (!leaf) throw Failure("member not in the group");

    mls::CommitResult result =
        mls_call([&] { return mls::commit_remove_member(group, *leaf, device.signer.private_key); });
    merge_own_commit(device, result);

    RemoveResult out;
    out.commit = serialise(result.commit);
    out.group_info_before = std::move(before.group_info);
    out.ratchet_tree_before = std::move(before.ratchet_tree);
    return out;
}

// ---- Joining and the tree -----------------------------------------------------------

std::string join_from_welcome(Device& device, ByteSpan welcome, ByteSpan ratchet_tree) {
    const mls::MLSMessage decoded = decode_message(welcome);
    const auto* w = decoded.message.get_if<mls::Welcome>();
    if (!w) throw Failure("expected a welcome");
    std::optional<mls::RatchetTree> tree;
    if (!ratchet_tree.empty())
        tree = mls_call([&] { return mls::decode_prefix<mls::RatchetTree>(ratchet_tree); });
    const mls::JoinConfig config = group_join_config();
    // Most Welcomes a device meets in a topic's log are for other devices or
    // were used already (a used key package is deleted): refused on the
    // key-package lookup alone, before any decryption.
    const bool mine = std::ranges::any_of(w->secrets, [&](const mls::EncryptedGroupSecrets& s) {
        return mls_call([&] {
            return device.provider.store().stored_text(mls::Table::KeyPackages, {mls::bytes_json(s.new_member)});
        }).has_value();
    });
    if (!mine) throw Failure("no key package of this device matches the welcome");
    require_signer(device);

    DirectoryLock lock(device.directory);
    mls::StagedWelcome staged =
        mls_call([&] { return mls::stage_welcome(device.provider.store(), config, *w, tree); });
    mls::GroupUpdate joined = mls_call([&] { return mls::join_group(staged); });
    store_changes(device, joined.batch);

    const mls::Bytes& id = joined.state.group_id();
    std::string text(id.begin(), id.end());
    if (!is_valid_utf8(text)) throw Failure("group id is not utf-8");
    return text;
}

mls::Bytes export_tree(Device& device, ByteSpan group_id) {
    DirectoryLock lock(device.directory);
    const mls::GroupState group = load_group(device, group_id);
    return mls_call([&] { return mls::export_ratchet_tree(group); });
}

}  // namespace engine
