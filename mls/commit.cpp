// Creating a commit (RFC 9420 section 12.4.1) and the Welcome for the
// members it adds (section 12.4.3), and merging a commit.
#include "mls/group.h"

#include "mls/codec.h"
#include "mls/framing.h"
#include "mls/group_internal.h"
#include "mls/key_schedule.h"
#include "mls/proposals.h"
#include "mls/transcript.h"
#include "mls/welcome.h"

namespace mls {

namespace {

// A path for the committer, or its absence.
struct CommitterPath {
    // Set only when the plan asks for a path; the Welcome's per-joiner path secrets are drawn from
    // it.
    std::optional<CreatedPath> created;
    // The next epoch's tree, the committer's private TreeKEM state and the commit secret. These
    // come from the created path, or, without one, from the tree after the proposals with an
    // all-zero commit secret.
    PublicTree tree;
    TreeKEMPrivate priv;
    Secret commit_secret;
};

}  // namespace

namespace detail {

// Builds the commit message, the GroupInfo and, when members are added, a Welcome. The input state
// is not modified. out.state is a copy carrying the signer, any advanced secret tree and the
// staged next epoch as pending_commit. The epoch only advances when merge_pending_commit is called
// later.
CommitResult create_commit(const GroupState& state, CommitPlan plan, const Secret& signature_priv,
                           std::optional<uint64_t> now) {
    check_active(state);
    const LeafNode* own = state.tree.leaf(state.own_leaf);
    const SigningKey signer = signer_for(state, signature_priv);

    std::vector<QueuedProposal> list;
    Commit commit;
    // Kept proposals go in by reference and ahead of the by-value ones. This makes list and
    // commit.proposals agree in order, which the proposal application and the staged commit rely
    // on.
    if (plan.include_kept) {
        for (const auto& q : state.proposals) {
            list.push_back(q);
            commit.proposals.push_back(ProposalOrRef{q.ref});
        }
    }
    for (auto& p : plan.by_value) {
        commit.proposals.push_back(ProposalOrRef{p});
        // Proposals in the plan are moved out of it and attributed to the committer's own leaf.
        list.push_back({{}, std::move(p), SenderMember{state.own_leaf}});
    }
    AppliedProposals applied = apply_proposal_list(state.context, state.tree, state.own_leaf, list, now);
    // Refused before anything is signed or stored, so nothing has changed when this throws.
    if (applied.path_required && !plan.path) throw Error("commit: these proposals require a path");

    // The provisional group context; create_update_path sets its tree hash.
    GroupContext context = state.context;
    // The next epoch's context takes any extensions changed by the proposals.
    context.epoch += 1;
    context.extensions = applied.extensions;
    CommitterPath path;
    if (plan.path) {
        path.created =
            create_update_path(applied.tree, state.own_leaf, *own, signer, context, applied.joiners);
        context.tree_hash = path.created->tree_hash;
        path.tree = path.created->tree;
        path.priv = path.created->priv;
        path.commit_secret = path.created->commit_secret;
        commit.path = path.created->path;
    } else {
        // Without a path, the tree hash comes straight from the tree after the proposals. The
        // private state is pruned to match it, and the commit secret is zero.
        path.tree = applied.tree;
        context.tree_hash = path.tree.tree_hash();
        path.priv = prune_private_state(state.private_tree, path.tree);
        path.commit_secret = zero_secret();
    }

    const Secret psk = psk_secret(resolve_psks(applied.psks, &state, {}));
    FramedContent content;
    content.group_id = state.group_id();
    content.epoch = state.epoch();
    content.sender = SenderMember{state.own_leaf};
    content.content = std::move(commit);
    const bool as_public = state.config.wire_format_policy.outgoing == OutgoingWireFormat::plaintext;
    // The signature, and the membership tag of a public message, bind to the context of the epoch
    // being left, not the new one.
    const Bytes old_context = encode(state.context);
    AuthenticatedContent signed_content =
        sign_content(as_public ? WireFormat::mls_public_message : WireFormat::mls_private_message, std::move(content),
                     signer, old_context);

    // The order is forced here. The confirmed transcript hash covers the signed content before it
    // has a tag. The tag's key comes from secrets derived over the context holding that hash, so
    // the tag can only be attached afterwards.
    context.confirmed_transcript_hash = confirmed_transcript_hash(state.interim_transcript_hash, signed_content);
    const Bytes encoded_context = encode(context);
    EpochSecrets secrets = derive_epoch_secrets(state.secrets.init_secret, path.commit_secret, psk, encoded_context);
    Bytes tag = confirmation_tag(secrets.confirmation_key, context.confirmed_transcript_hash);
    signed_content.auth.confirmation_tag = tag;

    // Starts from a copy of the current state, which stays in the current epoch until a merge.
    CommitResult out{state, {}, {}, std::nullopt, {}};
    out.state.signer = signer;
    if (as_public) {
        out.commit.message = protect_public(signed_content, state.secrets.membership_key, old_context);
    } else {
        // Encrypting consumes a generation of the sender's ratchet. The advanced secret tree is
        // kept in out.state so that the same key is not used twice.
        ProtectedPrivate p = protect_private(signed_content, state.secret_tree, state.secrets.sender_data_secret,
                                             state.config.padding_size);
        out.state.secret_tree = std::move(p.tree);
        out.commit.message = std::move(p.message);
    }

    GroupState next = next_epoch(state, context, path.tree, path.priv, secrets, tag, true);
    next.signer = signer;

    GroupInfoTBS tbs;
    tbs.group_context = context;
    // The ratchet tree extension is optional by configuration; the external_pub extension is
    // always added.
    if (state.config.use_ratchet_tree_extension)
        tbs.extensions.push_back({ExtensionType::ratchet_tree, next.tree.encode()});
    tbs.extensions.push_back(
        {ExtensionType::external_pub, encode(ExternalPub{external_key_pair(secrets.external_secret).pub})});
    tbs.confirmation_tag = tag;
    tbs.signer = state.own_leaf;
    GroupInfo group_info = sign_group_info(std::move(tbs), signer);

    // Each GroupSecrets is sealed to applied.added[i], with the path secret for
    // applied.joiners[i]. The two lists are read as parallel by index.
    if (!applied.added.empty()) {
        Welcome welcome;
        welcome.cipher_suite = state.context.cipher_suite;
        welcome.encrypted_group_info = encrypt_group_info(group_info, secrets.joiner_secret, psk);
        const LabeledEncryption encryption = group_secrets_encryption(welcome.encrypted_group_info);
        for (size_t i = 0; i < applied.added.size(); ++i) {
            GroupSecrets gs;
            gs.joiner_secret = secrets.joiner_secret;
            if (path.created) gs.path_secret = PathSecret{path.created->path_secret_for(applied.joiners[i])};
            gs.psks = applied.psks;
            welcome.secrets.push_back(encrypt_group_secrets(applied.added[i], gs, encryption));
        }
        out.welcome.emplace();
        out.welcome->message = std::move(welcome);
    }
    out.group_info.message = std::move(group_info);

    // The staged next epoch waits in pending_commit until merge_pending_commit applies it.
    auto staged = std::make_shared<StagedCommit>();
    staged->next = std::move(next);
    staged->committer = state.own_leaf;
    staged->proposals = std::move(list);
    staged->own_message = encode(out.commit);
    out.state.pending_commit = std::move(staged);

    // The pending commit is always stored. The message secrets are stored as well only for a
    // private message, because only then did the secret tree change.
    out.batch = store_pending_commit(out.state);
    if (!as_public) out.batch.merge(store_message_secrets(out.state));
    return out;
}

}  // namespace detail

namespace {

// The staged state with the configuration now in force.
GroupUpdate merge(const GroupState& state, const StagedCommit& commit) {
    // A commit that removes this member yields an inactive state and the storage batch that
    // deletes the group.
    if (commit.removes_self) {
        GroupUpdate out{commit.next, delete_group(state)};
        out.state.active = false;
        return out;
    }
    GroupUpdate out{commit.next, {}};
    // The current configuration replaces whatever the staged state carries, and the sender ratchet
    // limits are set from it.
    out.state.config = state.config;
    out.state.secret_tree.limits = state.config.sender_ratchet;
    out.batch = detail::store_state(out.state, &state);
    return out;
}

}  // namespace

CommitResult commit_add_member(const GroupState& state, const KeyPackage& key_package, const Secret& signature_priv,
                               uint64_t now) {
    // now is handed on to proposal application; the removal commit passes none.
    return detail::create_commit(state, {{Proposal{Add{key_package}}}}, signature_priv, now);
}

CommitResult commit_remove_member(const GroupState& state, uint32_t leaf_index, const Secret& signature_priv) {
    // Refused up front, before any proposal is applied.
    if (leaf_index == state.own_leaf) throw Error("group: a member cannot commit its own removal");
    return detail::create_commit(state, {{Proposal{Remove{leaf_index}}}}, signature_priv, std::nullopt);
}

GroupUpdate merge_pending_commit(const GroupState& state) {
    if (!state.pending_commit) throw Error("group: no commit is pending");
    return merge(state, *state.pending_commit);
}

GroupUpdate merge_staged_commit(const GroupState& state, const StagedCommit& commit) {
    if (!state.active) throw Error("group: this member was removed from the group");
    // A staged commit is merged only into the state of the same group one epoch behind it. A
    // repeated or stale commit is therefore refused.
    if (commit.next.group_id() != state.group_id() || commit.next.epoch() != state.epoch() + 1)
        throw Error("group: the staged commit does not follow the group's epoch");
    return merge(state, commit);
}

}  // namespace mls
