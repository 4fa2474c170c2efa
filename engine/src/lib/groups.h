// The group operations of the engine on an opened Device: the group id rule,
// the join and creation configurations, loading and creating a group,
// sealing and opening application messages, applying commits, adding and
// removing members, joining from a Welcome and exporting the ratchet tree.
//
// A group lives in mls.sqlite only; each operation loads it, works on it and
// stores what changed. Every change the MLS library hands back is applied as
// one SQLite transaction, so a process killed part-way leaves either the
// state before or the state after that change. A step once stored is never
// undone by a later failure of the same operation.
//
// The operations that take the directory lock (dir_lock.h) hold it from the
// load to the last write; load_group and create_group expect the caller to
// hold it. Failures are Failure texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "engine/src/lib/device.h"
#include "mls/group.h"

namespace engine {

inline constexpr size_t kMaxGroupIdBytes = 128;

using ByteSpan = std::span<const uint8_t>;

// The group id bytes, unchanged; "group id must be 1–128 bytes" otherwise.
mls::Bytes parse_group_id(ByteSpan group_id);

// What every loaded or joined group works with: handshake messages sent as
// PublicMessage and accepted in either form, no padding, no secrets of past
// epochs, no resumption PSKs, the ratchet_tree extension in Welcomes, and a
// sender ratchet that tolerates 5 generations late and 1000 ahead.
mls::JoinConfig group_join_config();

// The join configuration, suite 0x0001, the creator's leaf with the default
// capabilities and a lifetime from now - 3600 s to now + 84 days, and no
// extensions. Reads the clock.
mls::CreateConfig group_create_config();

// The stored group, with the join configuration put in force. The
// configuration is written to the store only when the stored one differs, so
// a load that finds it in place writes nothing. "no group <id>" when none is
// stored under the id. Caller holds the lock.
mls::GroupState load_group(Device& device, ByteSpan group_id);

// A new group at epoch 0 with the device as its only member. Refused when a
// group with the id is stored. Caller holds the lock.
void create_group(Device& device, ByteSpan group_id);

// Loads the group, or creates it when loading fails for any reason.
void load_or_create_group(Device& device, ByteSpan group_id);

// The group's current epoch, read from the stored context alone (a stored
// configuration that differs from the engine's is still replaced).
uint64_t group_epoch(Device& device, ByteSpan group_id);

// ---- Application messages and commits ----------------------------------------------

// An MLSMessage (PrivateMessage) carrying the plaintext, under the next
// generation of the device's sending ratchet.
mls::Bytes seal_message(Device& device, ByteSpan group_id, ByteSpan plaintext);

// open_message and apply_commit refuse a message whose clear header names
// another group or another epoch than the group's current one before the
// group is loaded. They, and join_from_welcome, take a device opened with
// KeyRead::WhenNeeded: a refusal reads no signature key.

// The plaintext of an application message of the group's current epoch
// (possibly empty). A commit is merged and then reported as "commit applied;
// no application plaintext"; a proposal is dropped ("not an application
// message"). Bytes after the first MLSMessage are ignored.
mls::Bytes open_message(Device& device, ByteSpan group_id, ByteSpan message);

// Merges another member's commit of the current epoch and returns the new
// epoch; anything else is "not a commit". Bytes after the first MLSMessage
// are ignored.
uint64_t apply_commit(Device& device, ByteSpan group_id, ByteSpan message);

// ---- Membership ------------------------------------------------------------------

// The GroupInfo (an MLSMessage, external_pub its only extension) and the
// ratchet tree of the loaded group's current epoch. Stores nothing.
struct GroupStateExport {
    mls::Bytes group_info;
    mls::Bytes ratchet_tree;
};
GroupStateExport export_group_state(const mls::GroupState& group, const Device& device);

struct AddResult {
    mls::Bytes commit;   // MLSMessage (PublicMessage)
    mls::Bytes welcome;  // MLSMessage (Welcome)
    mls::Bytes group_info_before;
    mls::Bytes ratchet_tree_before;
};
// Validates the bare KeyPackage at the start of `key_package` (bytes after
// it are ignored), commits its addition and merges the commit at once.
AddResult add_member(Device& device, ByteSpan group_id, ByteSpan key_package);

struct RemoveResult {
    mls::Bytes commit;
    mls::Bytes group_info_before;
    mls::Bytes ratchet_tree_before;
};
// Commits the removal of the first leaf (by leaf index) whose signature
// public key equals `member_key` byte for byte and merges it at once; "member
// not in the group" when none does.
RemoveResult remove_member(Device& device, ByteSpan group_id, ByteSpan member_key);

// ---- Joining and the tree -----------------------------------------------------------

// Joins the group of the Welcome at the start of `welcome` (an MLSMessage;
// bytes after it are ignored) with one of the device's stored key packages;
// a Welcome that names none of them is refused before any decryption.
// The tree comes from the Welcome or, when `ratchet_tree` is not empty, may
// be given. Returns the group id, which must be UTF-8 ("group id is not
// utf-8", the group then stays stored).
std::string join_from_welcome(Device& device, ByteSpan welcome, ByteSpan ratchet_tree);

// The ratchet tree of the group's current epoch (ratchet_tree extension form).
mls::Bytes export_tree(Device& device, ByteSpan group_id);

}  // namespace engine
