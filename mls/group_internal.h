// Pieces the group layer's files share: the stored form of a state, the
// step from one epoch to the next, and PSK lookup.
#pragma once

#include "mls/crypto.h"
#include "mls/hpke.h"
#include "mls/storage.h"

#include <vector>

#include "mls/group.h"
#include "mls/key_schedule.h"
#include "mls/psk.h"

namespace mls::detail {

GroupEpochSecrets keep_secrets(const EpochSecrets& s);

// The state of a new epoch of `prev` (for joins, `prev` gives only the
// configuration): secrets, secret tree and transcript hashes from the given
// values, no kept proposals, no pending commit, the resumption PSK of the
// previous epoch retained when the configuration asks for it.
GroupState next_epoch(const GroupState& prev, GroupContext context, PublicTree tree, TreeKEMPrivate priv,
                      const EpochSecrets& secrets, Bytes confirmation_tag, bool retain_previous_psk);

// The whole state (not its kept proposals or pending commit) as one JSON
// document, and back.
Json state_document(const GroupState& state);
GroupState state_from_document(const Json& doc);

// The changes that store `next` in place of `prev` (null: nothing stored
// before): every item of the state, the key pairs of the current epoch only.
StorageBatch store_state(const GroupState& next, const GroupState* prev);

// The item that records the pending commit (or its absence).
StorageBatch store_pending_commit(const GroupState& state);
// The item of the message secrets (the secret tree), which sending and
// receiving messages change.
StorageBatch store_message_secrets(const GroupState& state);
// One kept proposal.
StorageBatch store_queued_proposal(const GroupState& state, const QueuedProposal& proposal, size_t position);

Json group_key(const Bytes& group_id);

// The PSK inputs of the listed PSKs; Error for one that is not available.
// `state` (optional) answers resumption PSKs of its own group.
std::vector<PskInput> resolve_psks(const std::vector<PreSharedKeyID>& ids, const GroupState* state,
                                   const PskSource& source);

// The key to sign with for the state's member: the state's own key object
// when it holds signature_priv, else signature_priv loaded and checked
// against the member's leaf. Error when it is not the leaf's key.
SigningKey signer_for(const GroupState& state, const Secret& signature_priv);

// Error unless the state can send: active, no commit pending.
void check_active(const GroupState& state);

// A commit by this member (RFC 9420 section 12.4.1): the proposals by
// value, after the kept ones by reference when asked; with a path unless
// `path` is false and no proposal requires one.
struct CommitPlan {
    std::vector<Proposal> by_value;
    bool include_kept = false;
    bool path = true;
};
CommitResult create_commit(const GroupState& state, CommitPlan plan, const Secret& signature_priv,
                           std::optional<uint64_t> now);

}  // namespace mls::detail
