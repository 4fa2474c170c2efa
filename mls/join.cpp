// Joining a group from a Welcome (RFC 9420 section 12.4.3.1).
#include "mls/group.h"

#include "mls/codec.h"
#include "mls/group_internal.h"
#include "mls/key_schedule.h"
#include "mls/proposals.h"
#include "mls/tree_math.h"
#include "mls/welcome.h"

namespace mls {

// Validates a Welcome and builds the new member's group state without touching stored group state.
// join_group then turns the staged result into a storage batch, so a caller can inspect the state
// before committing.
StagedWelcome stage_welcome(Storage& storage, const JoinConfig& config, const Welcome& welcome,
                            const std::optional<RatchetTree>& tree_given, const PskSource& psks) {
    if (welcome.cipher_suite != kCipherSuite) throw Error("welcome: unsupported cipher suite");

    std::optional<KeyPackageBundle> bundle;
    // Takes the first secrets entry whose key package reference is stored. Later entries are not
    // tried once one matches.
    for (const auto& entry : welcome.secrets)
        if ((bundle = load_key_package(storage, entry.new_member))) break;
    if (!bundle) throw Error("welcome: no stored key package of this client matches the welcome");
    const KeyPackage& key_package = bundle->key_package;

    GroupSecrets secrets = decrypt_group_secrets(welcome, key_package, bundle->init_priv);

    // The PSKs it names: external ones from the caller or the storage,
    // resumption ones from a group this client holds.
    PskSource source = psks;
    // A caller-supplied PSK source without storage falls back to this client's storage.
    if (!source.storage) source.storage = &storage;
    std::vector<PskInput> inputs;
    // Each PSK id is resolved separately, so a resumption PSK can be read from its own group's
    // stored state. If that group is not held, a null holder is passed. Inputs keep the Welcome's
    // order, which psk_secret combines.
    for (const auto& id : secrets.psks) {
        std::optional<GroupState> holder;
        if (const auto* r = id.psk.get_if<ResumptionPSK>(); r && group_exists(storage, r->psk_group_id))
            holder = load_group(storage, r->psk_group_id);
        auto one = detail::resolve_psks({id}, holder ? &*holder : nullptr, source);
        inputs.push_back(std::move(one.front()));
    }
    const Secret psk = psk_secret(inputs);

    // Needs both the joiner secret and the PSK secret. A wrong PSK makes this decryption fail.
    GroupInfo group_info = decrypt_group_info(welcome, secrets.joiner_secret, psk);
    const GroupContext& context = group_info.group_context;
    if (context.version != ProtocolVersion::mls10) throw Error("welcome: unsupported protocol version");
    if (context.cipher_suite != key_package.cipher_suite)
        throw Error("welcome: the group's cipher suite is not the key package's");
    // Joining never replaces a group already stored under the same id.
    if (group_exists(storage, context.group_id)) throw Error("welcome: a group with this id is already stored");

    PublicTree tree;
    // A tree carried in the group info takes precedence over one passed by the caller.
    if (const Extension* ext = find_extension(group_info.extensions, ExtensionType::ratchet_tree))
        tree = PublicTree::decode(ext->extension_data);
    else if (tree_given)
        tree = PublicTree::from_ratchet_tree(*tree_given);
    else
        throw Error("welcome: no ratchet tree: the group info has no ratchet_tree extension and none was given");

    // An index past the leaf count, or a blank leaf, means the signer is not a member.
    const LeafNode* signer = group_info.signer < tree.leaf_count() ? tree.leaf(group_info.signer) : nullptr;
    if (!signer) throw Error("welcome: the group info's signer is not a member");
    verify_group_info(group_info, signer->signature_key);

    if (tree.tree_hash() != context.tree_hash) throw Error("welcome: the ratchet tree does not match the tree hash");
    if (!tree.parent_hashes_valid()) throw Error("welcome: the ratchet tree's parent hashes are not valid");
    validate_tree_leaves(tree, context);

    // Finding a leaf by encryption key is not enough: the whole leaf must encode identically to
    // the key package's leaf node.
    const auto own = tree.find_leaf_by_encryption_key(key_package.leaf_node.encryption_key);
    if (!own || encode(*tree.leaf(*own)) != encode(key_package.leaf_node))
        throw Error("welcome: the ratchet tree has no leaf of this key package");
    if (*own == group_info.signer) throw Error("welcome: the group info is signed by the new member's own leaf");

    TreeKEMPrivate priv;
    priv.leaf_index = *own;
    priv.leaf_priv = bundle->encryption_priv;
    // The path secret belongs at the common ancestor of the new member's leaf and the signer's
    // leaf, so private keys are filled from that node.
    if (secrets.path_secret) {
        uint32_t ancestor = tree::common_ancestor(tree::leaf_to_node(*own), tree::leaf_to_node(group_info.signer));
        priv = with_path_secret(priv, tree, ancestor, secrets.path_secret->path_secret);
    }
    if (!private_state_consistent(tree, priv)) throw Error("welcome: the private keys do not fit the ratchet tree");

    // The epoch secrets depend on the encoded group context. The confirmation tag then proves the
    // joiner derived the same epoch as the group.
    EpochSecrets epoch = derive_epoch_secrets(secrets.joiner_secret, psk, encode(context));
    if (!verify_confirmation_tag(epoch.confirmation_key, context.confirmed_transcript_hash,
                                 group_info.confirmation_tag))
        throw Error("welcome: the confirmation tag does not verify");

    // Only the config is carried over; the rest of the state comes from next_epoch.
    GroupState proto;
    proto.config = config;
    StagedWelcome out;
    out.state = detail::next_epoch(proto, context, std::move(tree), std::move(priv), epoch,
                                   group_info.confirmation_tag, false);
    // The bundle is kept so join_group can delete the used key package.
    out.bundle = std::move(*bundle);
    return out;
}

GroupUpdate join_group(const StagedWelcome& staged) {
    GroupUpdate out{staged.state, detail::store_state(staged.state, nullptr)};
    // Last-resort key packages stay stored; any other package is erased in the same batch that
    // stores the group.
    if (!is_last_resort(staged.bundle.key_package))
        out.batch.erase(Table::KeyPackages, {bytes_json(key_package_ref(staged.bundle.key_package))});
    return out;
}

}  // namespace mls
