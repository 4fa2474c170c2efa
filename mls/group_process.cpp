// Receiving: checking and opening the messages of the group's epoch
// (RFC 9420 sections 6 and 12.1), and staging a commit (section 12.4.2).
#include "mls/group.h"

#include <algorithm>

#include "mls/codec.h"
#include "mls/framing.h"
#include "mls/group_internal.h"
#include "mls/labels.h"
#include "mls/key_schedule.h"
#include "mls/proposals.h"
#include "mls/transcript.h"

namespace mls {

namespace {

std::string num(uint64_t v) { return std::to_string(v); }

// This runs before anything is unprotected, so a message for another group or epoch is refused
// without touching the secret tree. Only the current epoch is accepted; with the group at epoch 7,
// a message of epoch 6 is refused.
void check_group_and_epoch(const GroupState& state, const Bytes& group_id, uint64_t epoch) {
    if (group_id != state.group_id()) throw Error("group: the message is for another group");
    if (epoch != state.epoch())
        throw Error("group: the message is of epoch " + num(epoch) + ", the group is at epoch " + num(state.epoch()));
}

// The signature key that must have signed content from `sender`.
Bytes sender_signature_key(const GroupState& state, const FramedContent& content) {
    const Sender& sender = content.sender;
    // Each sender type names its key differently: a member by its leaf, an external sender by its
    // index in the external_senders extension, and a new member by the key package it proposes.
    switch (sender.tag()) {
        case SenderType::member: {
            uint32_t leaf = sender.get<SenderMember>().leaf_index;
            // The bound check comes first, so leaf() is never asked for an index past the tree. A
            // blank leaf also gives null, and both cases are refused.
            const LeafNode* node = leaf < state.tree.leaf_count() ? state.tree.leaf(leaf) : nullptr;
            if (!node) throw Error("group: the sender is not a member of the group");
            return node->signature_key;
        }
        case SenderType::external: {
            const Extension* ext = find_extension(state.context.extensions, ExtensionType::external_senders);
            if (!ext) throw Error("group: an external sender, and the group has no external senders");
            // The extension is decoded anew for each message. With two external senders, indexes 0
            // and 1 resolve and index 2 is refused.
            auto senders = decode_exact<std::vector<ExternalSender>>(ext->extension_data);
            uint32_t i = sender.get<SenderExternal>().sender_index;
            if (i >= senders.size()) throw Error("group: unknown external sender");
            return senders[i].signature_key;
        }
        case SenderType::new_member_proposal:
            // The sender has no leaf yet, so its key is taken from the leaf node of the key
            // package in the Add it proposes.
            return content.content.get<Proposal>().get<Add>().key_package.leaf_node.signature_key;
        case SenderType::new_member_commit:
            throw Error("group: external commits are not supported");
    }
    throw Error("group: unknown sender type");
}

// Builds the next epoch's state from a received commit without changing `state`. It resolves the
// proposals, applies them, processes the update path, derives the new key schedule and checks the
// confirmation tag. The result is shared, so process_message can hand it out and a later merge can
// use it.
std::shared_ptr<const StagedCommit> stage_commit(const GroupState& state, const AuthenticatedContent& content,
                                                 const PskSource& psks) {
    const Commit& commit = content.content.content.get<Commit>();
    // Only member senders reach this point, because process_message refuses a commit from any
    // other sender before calling.
    const uint32_t committer = content.content.sender.get<SenderMember>().leaf_index;

    std::vector<QueuedProposal> list;
    // The list keeps the commit's order. An inline proposal is credited to the committer with an
    // empty ref, and a referenced one keeps the ref and sender it was kept with.
    for (const auto& por : commit.proposals) {
        if (const auto* p = por.get_if<Proposal>()) {
            list.push_back({{}, *p, content.content.sender});
            continue;
        }
        const ProposalRef& ref = por.get<ProposalRef>();
        auto it = std::find_if(state.proposals.begin(), state.proposals.end(),
                               [&](const QueuedProposal& q) { return q.ref == ref; });
        // A reference to a proposal that was dropped under ProposalPolicy::drop, or that was never
        // received, fails here.
        if (it == state.proposals.end()) throw Error("commit: it refers to a proposal this member does not hold");
        list.push_back(*it);
    }
    AppliedProposals applied = apply_proposal_list(state.context, state.tree, committer, list, std::nullopt);
    if (applied.path_required && !commit.path) throw Error("commit: a path is required and missing");

    auto staged = std::make_shared<StagedCommit>();
    staged->committer = committer;
    staged->proposals = list;

    // When this member's leaf is among those removed, the path is not processed and no key
    // schedule runs. The staged state is the old one with epoch + 1, the tree after the proposals,
    // and active set to false.
    if (std::find(applied.removed.begin(), applied.removed.end(), state.own_leaf) != applied.removed.end()) {
        // Removed: the new epoch's secrets are out of reach.
        staged->removes_self = true;
        staged->next = state;
        staged->next.context.epoch += 1;
        staged->next.tree = applied.tree;
        staged->next.proposals.clear();
        staged->next.pending_commit.reset();
        staged->next.active = false;
        return staged;
    }

    // The context is copied and advanced with the new extensions before the path is processed,
    // because process_update_path takes it as the new epoch's context.
    GroupContext context = state.context;
    context.epoch += 1;
    context.extensions = applied.extensions;
    // The private keys are pruned against the tree as it stands after the proposals, before the
    // path is processed.
    TreeKEMPrivate priv = prune_private_state(state.private_tree, applied.tree);
    PublicTree tree;
    Secret commit_secret;
    if (commit.path) {
        const LeafNode& leaf = commit.path->leaf_node;
        // Its signature is verified as the path is merged, below.
        check_leaf_node_content(leaf, LeafNodeSource::commit, std::nullopt);
        // A path must replace the committer's leaf encryption key; a path that keeps the old key
        // is refused.
        if (leaf.encryption_key == applied.tree.leaf(committer)->encryption_key)
            throw Error("commit: the path's leaf keeps the committer's encryption key");
        // The new tree, its hash, this member's updated private keys and the commit secret come
        // from this call. The joiners are passed so the path can take the added leaves into
        // account.
        ProcessedPath path =
            process_update_path(applied.tree, priv, committer, *commit.path, context, applied.joiners);
        tree = std::move(path.tree);
        context.tree_hash = std::move(path.tree_hash);
        priv = std::move(path.priv);
        commit_secret = std::move(path.commit_secret);
        // These checks run on the tree after the path, so they cover the committer's new leaf.
        check_leaf_in_group(tree, context.extensions, committer);
        check_unique_keys(tree);
    } else {
        // Without a path, the commit secret is the zero secret and the tree hash is recomputed
        // over the tree after the proposals.
        tree = std::move(applied.tree);
        context.tree_hash = tree.tree_hash();
        commit_secret = zero_secret();
    }

    // A PSK that cannot be resolved throws here, before any epoch secret is derived.
    const Secret psk = psk_secret(detail::resolve_psks(applied.psks, &state, psks));
    // The commit's content is folded into the previous interim hash. This must happen before
    // encode(context), because the key schedule takes the context that holds it.
    context.confirmed_transcript_hash = confirmed_transcript_hash(state.interim_transcript_hash, content);
    EpochSecrets secrets = derive_epoch_secrets(state.secrets.init_secret, commit_secret, psk, encode(context));
    const Bytes& tag = *content.auth.confirmation_tag;
    // The tag is checked with the new epoch's confirmation key. A mismatch means the sender
    // reached a different key schedule, and nothing is staged.
    if (!verify_confirmation_tag(secrets.confirmation_key, context.confirmed_transcript_hash, tag))
        throw Error("commit: the confirmation tag does not verify");

    // Passing true keeps the old epoch's resumption PSK when the configuration keeps any.
    staged->next = detail::next_epoch(state, std::move(context), std::move(tree), std::move(priv), secrets, tag, true);
    return staged;
}

}  // namespace

// The given state is never changed. The returned state differs from it only by the advanced secret
// tree and, under ProposalPolicy::keep, the new kept proposal; a commit comes back staged.
Processed process_message(const GroupState& state, const MLSMessage& message, const ProcessOptions& options) {
    if (!state.active) throw Error("group: this member was removed from the group");
    // A member's own commit comes back once the delivery service has
    // sequenced it: it is the pending commit.
    if (state.pending_commit && encode(message) == state.pending_commit->own_message) {
        Processed out;
        out.kind = Processed::Kind::commit;
        out.state = state;
        out.sender = SenderMember{state.own_leaf};
        out.commit = state.pending_commit;
        return out;
    }
    const IncomingWireFormat policy = state.config.wire_format_policy.incoming;
    const Bytes encoded_context = encode(state.context);

    AuthenticatedContent content;
    // This is a copy, because opening a PrivateMessage advances a ratchet; only the copy placed in
    // the result carries the change.
    SecretTree tree = state.secret_tree;
    bool encrypted = false;
    if (const auto* pub = message.message.get_if<PublicMessage>()) {
        check_group_and_epoch(state, pub->content.group_id, pub->content.epoch);
        // Application data in a PublicMessage is refused whatever the incoming policy.
        if (pub->content.content_type() == ContentType::application)
            throw Error("group: application data must be encrypted");
        // Under the ciphertext policy, handshakes are accepted only as PrivateMessage, and under
        // the plaintext policy only as PublicMessage. The mixed policy accepts both.
        if (policy == IncomingWireFormat::ciphertext)
            throw Error("group: handshake messages are accepted only as PrivateMessage");
        content = unprotect_public(*pub, state.secrets.membership_key, encoded_context);
    } else if (const auto* priv = message.message.get_if<PrivateMessage>()) {
        check_group_and_epoch(state, priv->group_id, priv->epoch);
        if (priv->content_type != ContentType::application && policy == IncomingWireFormat::plaintext)
            throw Error("group: handshake messages are accepted only as PublicMessage");
        // The returned secret tree has the sender's ratchet advanced. It reaches the result only
        // after the checks below pass, since any throw before then discards it.
        UnprotectedPrivate opened = unprotect_private(*priv, state.secret_tree, state.secrets.sender_data_secret);
        content = std::move(opened.content);
        tree = std::move(opened.tree);
        encrypted = true;
    } else {
        throw Error("group: the message is neither a PublicMessage nor a PrivateMessage");
    }

    const FramedContent& fc = content.content;
    const ContentType type = fc.content_type();
    const auto* member = fc.sender.get_if<SenderMember>();
    // This member's own messages are refused here. Its own commit was already answered above from
    // the pending commit.
    if (member && member->leaf_index == state.own_leaf) throw Error("group: a message from this member's own leaf");
    // The signature is checked with the key the sender type calls for, and the encoded context is
    // passed along with it.
    verify_content(content, sender_signature_key(state, fc), encoded_context);

    Processed out;
    out.state = state;
    out.state.secret_tree = std::move(tree);
    out.sender = fc.sender;
    out.authenticated_data = fc.authenticated_data;
    // Only an encrypted message moves a ratchet, so only then is the secret tree stored. For a
    // PublicMessage the batch stays empty unless a proposal is kept.
    if (encrypted) out.batch = detail::store_message_secrets(out.state);

    switch (type) {
        case ContentType::application:
            out.kind = Processed::Kind::application;
            out.application_data = fc.content.get<ApplicationData>().application_data;
            return out;
        case ContentType::proposal: {
            const Proposal& proposal = fc.content.get<Proposal>();
            check_standalone_proposal(state.context, state.tree, proposal, fc.sender);
            // The ref is made from the encoded authenticated content, which is how a later commit
            // refers to the proposal and how stage_commit finds it.
            QueuedProposal q{make_proposal_ref(encode(content)), proposal, fc.sender};
            if (options.proposals == ProposalPolicy::keep) {
                // The same proposal cannot be kept twice, so a commit's reference matches a single
                // entry.
                for (const auto& kept : state.proposals)
                    if (kept.ref == q.ref) throw Error("group: this proposal is already kept");
                // The position is the current count, so the stored proposals reload in the order
                // received.
                out.batch.merge(detail::store_queued_proposal(out.state, q, out.state.proposals.size()));
                out.state.proposals.push_back(q);
            }
            out.kind = Processed::Kind::proposal;
            out.proposal = std::move(q);
            return out;
        }
        case ContentType::commit:
            // Only members may commit. A new_member_commit sender was already refused in
            // sender_signature_key.
            if (!member) throw Error("group: a commit from a sender that is not a member");
            out.kind = Processed::Kind::commit;
            // The batch holds at most the secret tree. Nothing of the staged epoch is stored until
            // merge_staged_commit.
            out.commit = stage_commit(state, content, options.psks);
            return out;
    }
    throw Error("group: unknown content type");
}

}  // namespace mls
