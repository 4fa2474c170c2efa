// An MLS group (RFC 9420 sections 8, 11 and 12) for cipher suite 0x0001:
// its state as a value, creating it, loading and storing it, sending and
// receiving messages, committing adds and removes, and joining from a
// Welcome.
//
// Every operation takes the current state and returns the next state with
// the StorageBatch of changes that keep it; nothing is written as it goes.
// The caller applies the batch (atomically) and from then on works with the
// returned state. An operation that refuses throws Error and has changed
// nothing: neither the state it was given nor anything stored.
//
// Signing operations take the member's Ed25519 private key (32-byte seed);
// it must belong to the signature key of the member's leaf.
#pragma once

#include "mls/crypto.h"
#include "mls/hpke.h"
#include "mls/storage.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "mls/group_config.h"
#include "mls/key_package.h"
#include "mls/messages.h"
#include "mls/ratchet_tree.h"
#include "mls/secret_tree.h"
#include "mls/treekem.h"

namespace mls {

// What an epoch keeps of its key schedule (RFC 9420 section 8). The joiner
// and welcome secrets are dropped once the Welcome is built, the encryption
// secret once the secret tree is set up.
struct GroupEpochSecrets {
    Secret sender_data_secret;
    Secret exporter_secret;
    Secret external_secret;
    Secret confirmation_key;
    Secret membership_key;
    Secret resumption_psk;
    Secret epoch_authenticator;
    Secret init_secret;  // the next epoch's init secret
};

// A proposal received in this epoch and kept for a commit to refer to. The
// sender is a member leaf, an external sender or a new member.
struct QueuedProposal {
    Bytes ref;  // ProposalRef; empty for a proposal committed by value
    Proposal proposal;
    Sender sender;
};

struct StagedCommit;

struct GroupState {
    GroupContext context;
    PublicTree tree;
    uint32_t own_leaf = 0;
    TreeKEMPrivate private_tree;
    GroupEpochSecrets secrets;
    SecretTree secret_tree;
    Bytes interim_transcript_hash;
    Bytes confirmation_tag;
    JoinConfig config;
    // Resumption PSKs of past epochs, at most config.number_of_resumption_psks.
    std::map<uint64_t, Secret> resumption_psks;
    // Proposals kept in this epoch, in the order received.
    std::vector<QueuedProposal> proposals;
    // The commit this member created in this epoch, until it is merged.
    std::shared_ptr<const StagedCommit> pending_commit;
    // False once a merged commit removed this member.
    bool active = true;
    // The member's signature key, loaded and checked against its leaf when
    // the state was made or loaded with the key, or first signed with;
    // empty until then. Never stored: the caller keeps the raw key.
    SigningKey signer;

    const Bytes& group_id() const { return context.group_id; }
    uint64_t epoch() const { return context.epoch; }
};

// A commit checked and ready to merge: the state of the epoch it starts.
struct StagedCommit {
    GroupState next;
    uint32_t committer = 0;
    // The proposals it applies, in their order in the commit.
    std::vector<QueuedProposal> proposals;
    // The commit removes this member: `next` is the old state marked
    // inactive, and merging deletes the group's stored state.
    bool removes_self = false;
    // For a commit of this member: the encoded MLSMessage it sent.
    Bytes own_message;
};

// An occupied leaf of the tree.
struct Member {
    uint32_t leaf_index = 0;
    Credential credential;
    Bytes encryption_key;
    Bytes signature_key;
};

struct GroupUpdate {
    GroupState state;
    StorageBatch batch;
};

// ---- Pre-shared keys ------------------------------------------------------------

struct ExternalPsk {
    Bytes id;
    Secret psk;
};

// Where external PSKs are looked up: first the list, then Table::Psks of
// the storage when one is given.
struct PskSource {
    std::vector<ExternalPsk> external;
    Storage* storage = nullptr;
};

// The change that stores an external PSK in Table::Psks under its id.
StorageBatch store_external_psk(const Bytes& psk_id, const Secret& psk);

// ---- Creating, loading, storing ---------------------------------------------------

// A one-member group at epoch 0 (RFC 9420 section 11). Error when a group
// with this id is stored, or when signature_priv is not the private key of
// the credential's signature key.
GroupUpdate create_group(Storage& storage, const Bytes& group_id, const CreateConfig& config,
                         const CredentialWithKey& credential, const Secret& signature_priv);

bool group_exists(Storage& storage, const Bytes& group_id);

// The stored group; Error "no group <id>" when none is stored under the id.
GroupState load_group(Storage& storage, const Bytes& group_id);
// The same with the member's signature key loaded and checked against its
// leaf once, for the operations that sign with the returned state. Error
// when the key is not the one of the member's leaf.
GroupState load_group(Storage& storage, const Bytes& group_id, const Secret& signature_priv);

// The state with the configuration in force, and the change that stores it.
GroupUpdate set_config(GroupState state, const JoinConfig& config);

// The changes that store the whole state, replacing what is stored for the
// group (key pairs of earlier epochs and queued proposals included).
StorageBatch store_group(const GroupState& state);

// The changes that delete everything stored for the group.
StorageBatch delete_group(const GroupState& state);

// ---- Reading ----------------------------------------------------------------------

std::vector<Member> members(const GroupState& state);
const Secret& epoch_authenticator(const GroupState& state);

// The ratchet tree of the current epoch in the form of the ratchet_tree
// extension's content: optional<Node> ratchet_tree<V>.
Bytes export_ratchet_tree(const GroupState& state);

// A GroupInfo of the current epoch (as an MLSMessage), signed by this
// member, with the external_pub extension and, when asked, the ratchet_tree
// extension.
MLSMessage export_group_info(const GroupState& state, const Secret& signature_priv, bool with_ratchet_tree);

// ---- Sending ----------------------------------------------------------------------

struct SentMessage {
    GroupState state;
    StorageBatch batch;
    MLSMessage message;
};

// A PrivateMessage carrying application data, signed and encrypted with the
// next generation of this member's application ratchet. Refused while
// proposals are kept (they must be committed first) and while a commit is
// pending.
SentMessage create_application_message(const GroupState& state, const Secret& signature_priv, ByteView plaintext,
                                       ByteView authenticated_data = {});

struct CommitResult {
    GroupState state;  // with the commit pending
    StorageBatch batch;
    MLSMessage commit;
    std::optional<MLSMessage> welcome;  // when the commit adds members
    MLSMessage group_info;              // of the new epoch, with the ratchet_tree extension when configured
};

// A commit with an inline Add for the key package and an UpdatePath, and the
// Welcome for the new member. The key package is validated first (its
// lifetime against `now`). Error while another commit is pending.
CommitResult commit_add_member(const GroupState& state, const KeyPackage& key_package, const Secret& signature_priv,
                               uint64_t now = unix_now());

// A commit with an inline Remove of the leaf and an UpdatePath. Error for a
// blank leaf, for this member's own leaf, and while another commit is
// pending.
CommitResult commit_remove_member(const GroupState& state, uint32_t leaf_index, const Secret& signature_priv);

// The state of the pending commit's epoch. Error when none is pending.
GroupUpdate merge_pending_commit(const GroupState& state);

// ---- Receiving --------------------------------------------------------------------

enum class ProposalPolicy { drop, keep };

struct ProcessOptions {
    // What becomes of a standalone proposal: kept for a later commit of this
    // epoch to refer to, or dropped.
    ProposalPolicy proposals = ProposalPolicy::drop;
    PskSource psks;
};

struct Processed {
    enum class Kind { application, proposal, commit };
    Kind kind = Kind::application;
    GroupState state;  // the receiving ratchet moved, a kept proposal added
    StorageBatch batch;
    Sender sender;
    Bytes authenticated_data;
    Bytes application_data;                     // Kind::application
    std::optional<QueuedProposal> proposal;     // Kind::proposal
    std::shared_ptr<const StagedCommit> commit;  // Kind::commit: merge with merge_staged_commit
};

// Checks and opens a PublicMessage or PrivateMessage of the group's current
// epoch (RFC 9420 sections 6, 12.1, 12.2, 12.4.2). A commit is returned
// staged, not merged. External commits and ReInit are refused.
Processed process_message(const GroupState& state, const MLSMessage& message, const ProcessOptions& options = {});

// The state of the staged commit's epoch (a state for which the commit was
// processed). For a commit that removes this member the state is inactive
// and the batch deletes the group.
GroupUpdate merge_staged_commit(const GroupState& state, const StagedCommit& commit);

// ---- Joining ----------------------------------------------------------------------

struct StagedWelcome {
    GroupState state;
    KeyPackageBundle bundle;  // the key package the Welcome was for
};

// Checks a Welcome against this client's stored key packages and builds the
// group's state (RFC 9420 section 12.4.3.1). The ratchet tree comes from the
// GroupInfo's ratchet_tree extension or, when it has none, from `tree`.
// Error when no stored key package matches, when a group with the id is
// stored, when a PSK is missing, and when any check fails.
StagedWelcome stage_welcome(Storage& storage, const JoinConfig& config, const Welcome& welcome,
                            const std::optional<RatchetTree>& tree = std::nullopt, const PskSource& psks = {});

// The joined group and the changes that store it and delete the used key
// package (unless it is a last-resort one).
GroupUpdate join_group(const StagedWelcome& staged);

}  // namespace mls
