/*
 * Validates MLS proposals against a group's context and ratchet tree, and applies the proposal
 * list of a regular commit to produce the next tree and extensions. Group-level leaf checks share
 * one LeafRules value, built from a set of context extensions and the tree's non-blank leaves,
 * then applied to each leaf in question. apply_proposal_list runs in a fixed order: structural
 * checks of each proposal and of the whole list, a check that no Add repeats a staying member,
 * applying Updates, Removes and Adds to a copy of the tree, checking the resulting leaves and key
 * uniqueness, and only then verifying signatures. Any broken rule throws Error and nothing is
 * returned.
 */
#include "mls/proposals.h"

#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>

#include "mls/codec.h"
#include "mls/key_package.h"
#include "mls/tree_math.h"

namespace mls {

namespace {

// Copies the bytes into an owned string, for set entries that must outlive the bytes they came
// from, such as a temporary encoding.
std::string key_text(const Bytes& b) { return std::string(b.begin(), b.end()); }
// A non-owning view, usable only while the Bytes it points into stays alive and unchanged.
std::string_view key_view(const Bytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

template <class T>
bool contains(const std::vector<T>& v, T x) {
    return std::find(v.begin(), v.end(), x) != v.end();
}

std::string num(uint64_t v) { return std::to_string(v); }

// What the group asks of every leaf: the required capabilities, the
// non-default group context extensions, and the credential types in use
// and supported by every member.
struct LeafRules {
    // Absent when the extensions hold no required_capabilities; then no required types are
    // checked.
    std::optional<RequiredCapabilities> required;
    std::vector<ExtensionType> context_extensions;  // non-default types
    std::set<CredentialType> in_use;
    std::set<CredentialType> supported_by_all;
};

// Decodes the extensions first, then walks every non-blank leaf; a tree with no non-blank leaves
// leaves in_use and supported_by_all empty.
LeafRules leaf_rules(const std::vector<Extension>& extensions, const PublicTree& tree) {
    LeafRules r;
    for (const auto& e : extensions) {
        if (e.extension_type == ExtensionType::required_capabilities) {
            try {
                r.required = decode_exact<RequiredCapabilities>(e.extension_data);
            } catch (const Error&) {
                throw Error("group: malformed required_capabilities extension");
            }
        } else if (e.extension_type == ExtensionType::external_senders) {
            // Decoded only to refuse malformed data; the result is discarded.
            try {
                (void)decode_exact<std::vector<ExternalSender>>(e.extension_data);
            } catch (const Error&) {
                throw Error("group: malformed external_senders extension");
            }
        }
        // Default extension types are skipped, so leaves need not list them in their capabilities.
        if (!is_default_extension(e.extension_type)) r.context_extensions.push_back(e.extension_type);
    }
    bool first = true;
    for (uint32_t i = 0; i < tree.leaf_count(); ++i) {
        const LeafNode* leaf = tree.leaf(i);
        if (!leaf) continue;
        r.in_use.insert(leaf->credential.tag());
        std::set<CredentialType> caps(leaf->capabilities.credentials.begin(), leaf->capabilities.credentials.end());
        if (first) {
            r.supported_by_all = std::move(caps);
            first = false;
        } else {
            // Intersection with each later leaf: leaves supporting {basic, x509} and then {basic}
            // leave {basic}.
            std::erase_if(r.supported_by_all, [&](CredentialType t) { return !caps.count(t); });
        }
    }
    return r;
}

// The group-level checks of RFC 9420 section 7.3 for one leaf.
void check_leaf_against_group(const LeafNode& leaf, const LeafRules& rules, uint32_t leaf_index) {
    const Capabilities& caps = leaf.capabilities;
    const std::string where = "group: leaf " + num(leaf_index);
    // Default extension and proposal types are exempt, but every required credential type must be
    // listed.
    if (rules.required) {
        for (auto t : rules.required->extension_types)
            if (!is_default_extension(t) && !contains(caps.extensions, t))
                throw Error(where + " lacks the required extension type " + num(unsigned(t)));
        for (auto t : rules.required->proposal_types)
            if (!is_default_proposal(t) && !contains(caps.proposals, t))
                throw Error(where + " lacks the required proposal type " + num(unsigned(t)));
        for (auto t : rules.required->credential_types)
            if (!contains(caps.credentials, t))
                throw Error(where + " lacks the required credential type " + num(unsigned(t)));
    }
    for (auto t : rules.context_extensions)
        if (!contains(caps.extensions, t))
            throw Error(where + " does not support the group context extension " + num(unsigned(t)));
    // The leaf's own credential type must be in the intersection; when the rules were built from a
    // tree holding this leaf, its own capabilities are part of that intersection.
    if (!rules.supported_by_all.count(leaf.credential.tag()))
        throw Error(where + ": its credential type is not supported by every member");
    // The converse: this leaf must support every credential type that some leaf uses.
    for (auto t : rules.in_use)
        if (!contains(caps.credentials, t))
            throw Error(where + " does not support the credential type " + num(unsigned(t)) + " in use");
}

// Any of these in a commit's list sets path_required.
bool requires_path(ProposalType t) {
    return t == ProposalType::update || t == ProposalType::remove || t == ProposalType::external_init ||
           t == ProposalType::group_context_extensions;
}

void check_psk_id(const PreSharedKeyID& id) {
    // The nonce length is fixed to the suite's hash length.
    if (id.psk_nonce.size() != suite::kHashLen) throw Error("proposal: PSK nonce of the wrong length");
    // Resumption PSKs pass only with application usage; other PSK kinds are checked for the nonce
    // length alone.
    if (const auto* r = id.psk.get_if<ResumptionPSK>())
        if (r->usage != ResumptionPSKUsage::application)
            throw Error("proposal: a resumption PSK for reinit or branch outside a reinit or branch");
}

// The member leaf of a sender, or nullopt for the other sender types.
std::optional<uint32_t> member_leaf(const Sender& s) {
    if (const auto* m = s.get_if<SenderMember>()) return m->leaf_index;
    return std::nullopt;
}

}  // namespace

// Walks every node once; an insert whose second field is false means a repeat, which throws.
void check_unique_keys(const PublicTree& tree) {
    // Views into the tree's own keys: nothing is copied.
    std::unordered_set<std::string_view> signature_keys, encryption_keys;
    signature_keys.reserve(tree.leaf_count());
    // Parent nodes carry encryption keys as well as leaves, hence the node width.
    encryption_keys.reserve(tree.node_width());
    for (uint32_t x = 0; x < tree.node_width(); ++x) {
        const auto& n = tree.node(x);
        // Blank nodes are skipped before their key is asked for.
        if (!n) continue;
        if (!encryption_keys.insert(key_view(tree.encryption_key(x))).second)
            throw Error("group: an encryption key appears twice in the tree");
        if (const auto* leaf = n->get_if<LeafNode>())
            if (!signature_keys.insert(key_view(leaf->signature_key)).second)
                throw Error("group: two members share a signature key");
    }
}

void check_leaf_in_group(const PublicTree& tree, const std::vector<Extension>& extensions, uint32_t leaf_index) {
    const LeafNode* leaf = tree.leaf(leaf_index);
    // Precondition: leaf_index must name a non-blank leaf, else this throws.
    if (!leaf) throw Error("group: leaf " + num(leaf_index) + " is blank");
    // The rules are rebuilt from the whole tree on each call.
    check_leaf_against_group(*leaf, leaf_rules(extensions, tree), leaf_index);
}

void validate_tree_leaves(const PublicTree& tree, const GroupContext& context) {
    // Built once and reused for every leaf.
    const LeafRules rules = leaf_rules(context.extensions, tree);
    for (uint32_t i = 0; i < tree.leaf_count(); ++i) {
        const LeafNode* leaf = tree.leaf(i);
        if (!leaf) continue;
        // Each leaf is validated with the source it declares and its own index.
        validate_leaf_node(*leaf, leaf->leaf_node_source(), context.group_id, i, std::nullopt);
        check_leaf_against_group(*leaf, rules, i);
    }
    check_unique_keys(tree);
}

void check_standalone_proposal(const GroupContext& context, const PublicTree& tree, const Proposal& proposal,
                               const Sender& sender) {
    const ProposalType type = proposal.tag();
    // First, whether the sender type may send this type at all; members may send any type, which
    // the second switch then judges.
    switch (sender.tag()) {
        case SenderType::member:
            break;
        case SenderType::external:
            // External senders are limited to Add, Remove, PreSharedKey, ReInit and
            // GroupContextExtensions.
            if (type != ProposalType::add && type != ProposalType::remove && type != ProposalType::psk &&
                type != ProposalType::reinit && type != ProposalType::group_context_extensions)
                throw Error("proposal: type " + num(unsigned(type)) + " cannot come from an external sender");
            break;
        case SenderType::new_member_proposal:
            if (type != ProposalType::add) throw Error("proposal: a new member proposes only its own Add");
            break;
        case SenderType::new_member_commit:
            throw Error("proposal: a new_member_commit sender sends no proposals");
    }
    switch (type) {
        case ProposalType::add: {
            const KeyPackage& kp = proposal.get<Add>().key_package;
            if (kp.version != context.version || kp.cipher_suite != context.cipher_suite)
                throw Error("proposal: the key package's version or cipher suite is not the group's");
            // No current time is given, so the key package's lifetime is not checked here.
            validate_key_package(kp, std::nullopt);
            break;
        }
        case ProposalType::update: {
            auto leaf_index = member_leaf(sender);
            if (!leaf_index) throw Error("proposal: an Update comes only from a member");
            // The sender's leaf index is bounds-checked before the lookup, so an index past the
            // tree reads as blank.
            const LeafNode* current = *leaf_index < tree.leaf_count() ? tree.leaf(*leaf_index) : nullptr;
            if (!current) throw Error("proposal: an Update from a blank leaf");
            const LeafNode& leaf = proposal.get<Update>().leaf_node;
            validate_leaf_node(leaf, LeafNodeSource::update, context.group_id, *leaf_index, std::nullopt);
            if (leaf.encryption_key == current->encryption_key)
                throw Error("proposal: an Update that keeps the leaf's encryption key");
            break;
        }
        case ProposalType::remove: {
            uint32_t r = proposal.get<Remove>().removed;
            if (r >= tree.leaf_count() || !tree.leaf(r)) throw Error("proposal: a Remove of a blank leaf");
            break;
        }
        case ProposalType::psk:
            check_psk_id(proposal.get<PreSharedKey>().psk);
            break;
        case ProposalType::reinit:
            throw Error("proposal: ReInit is not supported");
        case ProposalType::external_init:
            throw Error("proposal: ExternalInit belongs only in an external commit");
        case ProposalType::group_context_extensions: {
            // The proposed extensions are judged against every current non-blank leaf, as if
            // already in force.
            const LeafRules rules = leaf_rules(proposal.get<GroupContextExtensions>().extensions, tree);
            for (uint32_t i = 0; i < tree.leaf_count(); ++i)
                if (const LeafNode* leaf = tree.leaf(i)) check_leaf_against_group(*leaf, rules, i);
            break;
        }
        default:
            throw Error("proposal: unsupported proposal type " + num(unsigned(type)));
    }
}

AppliedProposals apply_proposal_list(const GroupContext& context, const PublicTree& tree, uint32_t committer,
                                     const std::vector<QueuedProposal>& proposals, std::optional<uint64_t> now) {
    AppliedProposals out;
    out.extensions = context.extensions;
    // An empty list requires a path; otherwise only the types in requires_path set it.
    out.path_required = proposals.empty();

    // Checks of each proposal and of the list (RFC 9420 section 12.2). The
    // cheap ones come first, for the whole list; the signatures of the key
    // packages and leaf nodes are verified last, so that a list refused on
    // its structure costs no public-key operation.
    const GroupContextExtensions* gce = nullptr;
    // Each pair holds the sender's leaf and a pointer into proposals, which must outlive this
    // call.
    std::vector<std::pair<uint32_t, const LeafNode*>> updates;
    std::set<uint32_t> touched;  // leaves of Updates and Removes
    std::unordered_set<std::string> psk_ids;
    std::unordered_set<std::string> added_signature_keys;
    std::vector<const KeyPackage*> adds;
    for (const auto& q : proposals) {
        const Proposal& p = q.proposal;
        const ProposalType type = p.tag();
        if (requires_path(type)) out.path_required = true;
        switch (type) {
            case ProposalType::add: {
                const KeyPackage& kp = p.get<Add>().key_package;
                if (kp.version != context.version || kp.cipher_suite != context.cipher_suite)
                    throw Error("commit: an Add's key package is not of the group's version and cipher suite");
                // Two Adds with the same signature key count as the same client.
                if (!added_signature_keys.insert(key_text(kp.leaf_node.signature_key)).second)
                    throw Error("commit: two Adds of the same client");
                adds.push_back(&kp);
                break;
            }
            case ProposalType::update: {
                auto sender = member_leaf(q.sender);
                if (!sender) throw Error("commit: an Update from a sender that is not a member");
                if (*sender == committer) throw Error("commit: an Update by the committer");
                const LeafNode* current = *sender < tree.leaf_count() ? tree.leaf(*sender) : nullptr;
                if (!current) throw Error("commit: an Update from a blank leaf");
                const LeafNode& leaf = p.get<Update>().leaf_node;
                if (leaf.encryption_key == current->encryption_key)
                    throw Error("commit: an Update that keeps the leaf's encryption key");
                // A leaf enters touched once, so two Updates, two Removes, or an Update and a
                // Remove of one leaf are all refused.
                if (!touched.insert(*sender).second) throw Error("commit: two Updates or Removes of one leaf");
                updates.push_back({*sender, &leaf});
                break;
            }
            case ProposalType::remove: {
                uint32_t r = p.get<Remove>().removed;
                if (r >= tree.leaf_count() || !tree.leaf(r)) throw Error("commit: a Remove of a blank leaf");
                if (r == committer) throw Error("commit: a Remove of the committer");
                if (!touched.insert(r).second) throw Error("commit: two Updates or Removes of one leaf");
                out.removed.push_back(r);
                break;
            }
            case ProposalType::psk: {
                const PreSharedKeyID& id = p.get<PreSharedKey>().psk;
                check_psk_id(id);
                // The encoded PreSharedKeyID is the duplicate key, so the same id with the same
                // nonce collides; the encoding is a temporary, hence an owned string.
                if (!psk_ids.insert(key_text(encode(id))).second) throw Error("commit: the same PSK twice");
                out.psks.push_back(id);
                break;
            }
            case ProposalType::reinit:
                throw Error("commit: ReInit is not supported");
            case ProposalType::external_init:
                throw Error("commit: an ExternalInit in a regular commit");
            case ProposalType::group_context_extensions:
                // At most one; gce points into proposals until it is applied.
                if (gce) throw Error("commit: two GroupContextExtensions proposals");
                gce = &p.get<GroupContextExtensions>();
                break;
            default:
                throw Error("commit: unsupported proposal type " + num(unsigned(type)));
        }
    }
    // Counts only the Adds themselves, not the leaves already in the tree.
    if (adds.size() > kMaxTreeLeaves) throw Error("commit: more Adds than a group can hold");

    // An Add of a client already in the group, unless it is removed too.
    if (!adds.empty()) {
        // Signature keys of leaves that remain after the commit; removed leaves drop out, so an
        // Add of a removed client passes.
        std::unordered_set<std::string_view> staying;
        staying.reserve(tree.leaf_count());
        for (uint32_t i = 0; i < tree.leaf_count(); ++i)
            if (const LeafNode* leaf = tree.leaf(i); leaf && !touched.count(i)) staying.insert(key_view(leaf->signature_key));
        // Updated leaves were in touched and skipped above; their current signature key is added
        // back here.
        for (const auto& [i, leaf] : updates) staying.insert(key_view(tree.leaf(i)->signature_key));
        for (const KeyPackage* kp : adds)
            if (staying.count(key_view(kp->leaf_node.signature_key)))
                throw Error("commit: an Add of a client already in the group");
    }

    // Apply: extensions, Updates, Removes, then Adds in order (section
    // 12.3), all on one tree: it copies its node table once, at the first
    // change, and each proposal changes only the nodes on its leaf's path.
    if (gce) out.extensions = gce->extensions;
    PublicTree t = tree;
    // Each call consumes t and returns the changed tree, so Updates land before Removes and
    // Removes before Adds.
    for (const auto& [leaf_index, leaf] : updates) t = std::move(t).update_leaf(leaf_index, *leaf);
    for (uint32_t r : out.removed) t = std::move(t).remove_leaf(r);
    for (const KeyPackage* kp : adds) {
        // add_leaf reports the index it used; joiners and added grow together, keeping the Adds'
        // order.
        auto added = std::move(t).add_leaf(kp->leaf_node);
        t = std::move(added.tree);
        out.joiners.push_back(added.leaf_index);
        out.added.push_back(*kp);
    }

    // The resulting tree's leaves against the group (section 7.3): all of
    // them when the extensions changed, else the new and updated ones.
    const LeafRules rules = leaf_rules(out.extensions, t);
    if (gce) {
        for (uint32_t i = 0; i < t.leaf_count(); ++i)
            if (const LeafNode* leaf = t.leaf(i)) check_leaf_against_group(*leaf, rules, i);
    } else {
        for (uint32_t j : out.joiners) check_leaf_against_group(*t.leaf(j), rules, j);
        for (const auto& u : updates) check_leaf_against_group(*t.leaf(u.first), rules, u.first);
    }
    // Run on the resulting tree, so a joiner's or an updated leaf's key that repeats any other
    // node's key is caught.
    check_unique_keys(t);

    // Each new key package and leaf node on its own, signatures included.
    for (const KeyPackage* kp : adds) validate_key_package(*kp, now);
    for (const auto& [leaf_index, leaf] : updates)
        validate_leaf_node(*leaf, LeafNodeSource::update, context.group_id, leaf_index, std::nullopt);

    out.tree = std::move(t);
    return out;
}

}  // namespace mls
