/*
 * Creates a one-member group and reads or sends from a GroupState. create_group checks the suite,
 * that the signer matches the credential and that no group with this id is stored. It then signs a
 * leaf with a fresh HPKE key, builds the epoch-0 context over a one-leaf tree and derives epoch
 * secrets from a random init secret. detail::next_epoch turns these into the state, returned with
 * a storage batch. create_application_message returns an updated copy of the state and leaves its
 * input unchanged.
 */
#include "mls/group.h"

#include "mls/codec.h"
#include "mls/framing.h"
#include "mls/group_internal.h"
#include "mls/key_schedule.h"
#include "mls/proposals.h"
#include "mls/welcome.h"

namespace mls {

GroupUpdate create_group(Storage& storage, const Bytes& group_id, const CreateConfig& config,
                         const CredentialWithKey& credential, const Secret& signature_priv) {
    if (config.cipher_suite != kCipherSuite) throw Error("group: unsupported cipher suite");
    const SigningKey signer(signature_priv);
    // Without this check the group could start with a leaf whose credential key cannot verify its
    // signatures.
    if (signer.public_key() != credential.signature_key)
        throw Error("group: the signer does not match the credential's signature key");
    if (group_exists(storage, group_id)) throw Error("group: a group with this id is already stored");

    hpke::KeyPair enc = hpke::generate_key_pair();
    LeafNode leaf;
    leaf.encryption_key = enc.pub;
    leaf.signature_key = credential.signature_key;
    leaf.credential = credential.credential;
    leaf.capabilities = config.capabilities;
    leaf.source = config.lifetime;
    leaf.extensions = config.leaf_extensions;
    sign_leaf_node(leaf, signer, {}, 0);

    PublicTree tree = PublicTree().add_leaf(std::move(leaf)).tree;
    GroupContext context;
    context.version = ProtocolVersion::mls10;
    context.cipher_suite = config.cipher_suite;
    context.group_id = group_id;
    context.epoch = 0;
    // The tree hash is taken after the single leaf is added; the confirmed transcript hash stays
    // default-constructed.
    context.tree_hash = tree.tree_hash();
    context.extensions = config.group_context_extensions;
    validate_tree_leaves(tree, context);

    // The first epoch's secrets come from fresh randomness (RFC 9420 section 11).
    EpochSecrets secrets = derive_epoch_secrets(random_secret(suite::kHashLen), zero_secret(), encode(context));
    // No commit precedes epoch 0, so the tag is computed over the default confirmed transcript
    // hash.
    Bytes tag = confirmation_tag(secrets.confirmation_key, context.confirmed_transcript_hash);

    GroupState proto;
    proto.config = config.join;
    proto.signer = signer;
    TreeKEMPrivate priv;
    priv.leaf_index = 0;
    priv.leaf_priv = std::move(enc.priv);
    GroupState state =
        detail::next_epoch(proto, std::move(context), std::move(tree), std::move(priv), secrets, std::move(tag), false);
    StorageBatch batch = detail::store_state(state, nullptr);
    return {std::move(state), std::move(batch)};
}

std::vector<Member> members(const GroupState& state) {
    std::vector<Member> out;
    // Blank leaves are skipped, so a Member keeps its leaf index and indices can have gaps.
    // Example: leaves 0 and 2 filled give members 0 and 2.
    for (uint32_t i = 0; i < state.tree.leaf_count(); ++i)
        if (const LeafNode* leaf = state.tree.leaf(i))
            out.push_back({i, leaf->credential, leaf->encryption_key, leaf->signature_key});
    return out;
}

const Secret& epoch_authenticator(const GroupState& state) { return state.secrets.epoch_authenticator; }

Bytes export_ratchet_tree(const GroupState& state) { return state.tree.encode(); }

MLSMessage export_group_info(const GroupState& state, const Secret& signature_priv, bool with_ratchet_tree) {
    if (!state.active) throw Error("group: this member was removed from the group");
    const SigningKey signer = detail::signer_for(state, signature_priv);
    GroupInfoTBS tbs;
    tbs.group_context = state.context;
    if (with_ratchet_tree) tbs.extensions.push_back({ExtensionType::ratchet_tree, state.tree.encode()});
    // The external public key is derived from the external secret on each call and is always
    // included; the ratchet tree is added only on request.
    tbs.extensions.push_back(
        {ExtensionType::external_pub, encode(ExternalPub{external_key_pair(state.secrets.external_secret).pub})});
    tbs.confirmation_tag = state.confirmation_tag;
    tbs.signer = state.own_leaf;
    MLSMessage out;
    out.message = sign_group_info(std::move(tbs), signer);
    return out;
}

SentMessage create_application_message(const GroupState& state, const Secret& signature_priv, ByteView plaintext,
                                       ByteView authenticated_data) {
    detail::check_active(state);
    // Application data is refused while proposals wait to be committed.
    if (!state.proposals.empty())
        throw Error("group: proposals are pending; they must be committed before application data is sent");
    const SigningKey signer = detail::signer_for(state, signature_priv);

    FramedContent content;
    content.group_id = state.group_id();
    content.epoch = state.epoch();
    content.sender = SenderMember{state.own_leaf};
    content.authenticated_data.assign(authenticated_data.begin(), authenticated_data.end());
    content.content = ApplicationData{Bytes(plaintext.begin(), plaintext.end())};
    AuthenticatedContent signed_content =
        sign_content(WireFormat::mls_private_message, std::move(content), signer, encode(state.context));
    ProtectedPrivate p =
        protect_private(signed_content, state.secret_tree, state.secrets.sender_data_secret, state.config.padding_size);

    // The output state is a copy of the input with only the signer and secret tree changed; the
    // ratchet moves past the used generation only if the caller keeps out.state and stores
    // out.batch.
    SentMessage out{state, {}, {}};
    out.state.signer = signer;
    out.state.secret_tree = std::move(p.tree);
    out.batch = detail::store_message_secrets(out.state);
    out.message.message = std::move(p.message);
    return out;
}

}  // namespace mls
