/*
 * Implements TreeKEM on top of PublicTree: checking and updating a member's private keys, building
 * a committer's UpdatePath, and merging and decrypting one when it arrives. create_update_path
 * derives a chain of path secrets from one random leaf secret, merges the new public keys into the
 * tree and signs the new leaf. It then HPKE-encrypts each secret to the resolution of its copath
 * child. process_update_path merges through merge_update_path, decrypts the single secret at the
 * common ancestor and re-derives the rest of the chain, checking each public key. Both sides
 * encrypt under a GroupContext that carries the merged tree's hash, so merging has to come before
 * any encryption or decryption.
 */
#include "mls/treekem.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_set>

#include "mls/codec.h"
#include "mls/crypto.h"
#include "mls/labels.h"
#include "mls/tree_math.h"

namespace mls {

namespace {

bool contains(std::span<const uint32_t> list, uint32_t v) { return std::ranges::find(list, v) != list.end(); }

// The nodes a path secret is encrypted to: the resolution of the copath
// child, less the leaves of members added by the same commit.
std::vector<uint32_t> encryption_targets(const PublicTree& tree, uint32_t copath_child,
                                         std::span<const uint32_t> joiners) {
    // Only leaves are dropped, and only when their leaf index is in joiners; parent nodes always
    // stay. With resolution {4, 9, 12} and joiner leaf 6 (node 12), the targets are {4, 9}.
    std::vector<uint32_t> res = tree.resolution(copath_child);
    std::erase_if(res, [&](uint32_t x) { return tree::is_leaf(x) && contains(joiners, tree::node_to_leaf(x)); });
    return res;
}

// DeriveSecret(path_secret, "path"): every link of the chain, from the leaf secret to the commit
// secret, uses this one step.
Secret next_path_secret(const Secret& path_secret) { return derive_secret(path_secret, "path"); }

}  // namespace

hpke::KeyPair node_key_pair(const Secret& path_secret) {
    return hpke::derive_key_pair(derive_secret(path_secret, "node").bytes());
}

// ---- Private state -------------------------------------------------------------

bool private_keys_placed(const PublicTree& tree, const TreeKEMPrivate& priv) {
    // An Error from the tree, such as an out-of-range leaf index, is reported as false instead of
    // being passed on.
    try {
        if (!tree.leaf(priv.leaf_index)) return false;
        std::vector<uint32_t> dp = tree.direct_path(priv.leaf_index);
        for (const auto& entry : priv.path_keys)
            if (!contains(dp, entry.first) || tree.is_blank(entry.first)) return false;
        return true;
    } catch (const Error&) {
        return false;
    }
}

bool private_state_consistent(const PublicTree& tree, const TreeKEMPrivate& priv) {
    try {
        if (!private_keys_placed(tree, priv)) return false;
        // The dereference is sound because private_keys_placed has just confirmed that the leaf is
        // non-blank.
        if (x25519_public_key(priv.leaf_priv) != tree.leaf(priv.leaf_index)->encryption_key) return false;
        for (const auto& [x, key] : priv.path_keys)
            if (x25519_public_key(key) != tree.encryption_key(x)) return false;
        return true;
    } catch (const Error&) {
        return false;
    }
}

TreeKEMPrivate with_path_secret(const TreeKEMPrivate& priv, const PublicTree& tree, uint32_t node,
                                const Secret& path_secret) {
    // The loop below starts at `node` and walks up from there, so the nodes beneath it on the path
    // keep their keys.
    std::vector<uint32_t> dp = tree.direct_path(priv.leaf_index);
    auto it = std::ranges::find(dp, node);
    if (it == dp.end())
        throw Error("treekem: node " + std::to_string(node) + " is not on the direct path of leaf " +
                    std::to_string(priv.leaf_index));
    if (tree.is_blank(node)) throw Error("treekem: node " + std::to_string(node) + " is blank");

    // Works on a copy, so a mismatch thrown partway through leaves `priv` unchanged.
    TreeKEMPrivate out = priv;
    Secret s = path_secret;
    for (; it != dp.end(); ++it) {
        // A blank node gets no key and does not advance the secret. With direct path [1, 3, 7],
        // node 3 blank and secret s given at 1, node 7 receives the key of next_path_secret(s).
        if (tree.is_blank(*it)) continue;
        hpke::KeyPair kp = node_key_pair(s);
        if (kp.pub != tree.encryption_key(*it))
            throw Error("treekem: the path secret does not give the public key of node " + std::to_string(*it));
        // Replaces any key already held for the node.
        out.path_keys[*it] = std::move(kp.priv);
        s = next_path_secret(s);
    }
    return out;
}

TreeKEMPrivate prune_private_state(const TreeKEMPrivate& priv, const PublicTree& tree) {
    TreeKEMPrivate out = priv;
    std::erase_if(out.path_keys, [&](const auto& entry) {
        // An index at or past node_width means the tree has shrunk below that node.
        return entry.first >= tree.node_width() || tree.is_blank(entry.first);
    });
    return out;
}

// ---- Committing ----------------------------------------------------------------

const Secret& CreatedPath::path_secret_for(uint32_t leaf_index) const {
    // The committer derived its own path secrets, so a Welcome never carries one for it.
    if (leaf_index == priv.leaf_index) throw Error("treekem: the committer has no Welcome path secret");
    // The common ancestor lies on the committer's direct path. For committer leaf 0 (node 0) and
    // joiner leaf 2 (node 4) it is node 3. If the filter left that node out, no secret matches and
    // the function throws.
    uint32_t ca = tree::common_ancestor(tree::leaf_to_node(leaf_index), tree::leaf_to_node(priv.leaf_index));
    for (const auto& [x, secret] : path_secrets)
        if (x == ca) return secret;
    throw Error("treekem: no path secret for leaf " + std::to_string(leaf_index));
}

CreatedPath create_update_path(const PublicTree& tree, uint32_t leaf_index, LeafNode leaf,
                               const Secret& signature_priv, GroupContext context,
                               std::span<const uint32_t> joiners) {
    // Wraps the raw signature private key and hands the work to the SigningKey overload.
    return create_update_path(tree, leaf_index, std::move(leaf), SigningKey(signature_priv), std::move(context),
                              joiners);
}

CreatedPath create_update_path(const PublicTree& tree, uint32_t leaf_index, LeafNode leaf, const SigningKey& signer,
                               GroupContext context, std::span<const uint32_t> joiners) {
    (void)tree.leaf(leaf_index);  // range check; the leaf itself may be blank
    // A committer cannot also be one of the joiners, since joiners are removed from the encryption
    // targets.
    if (contains(joiners, leaf_index)) throw Error("treekem: the committer is among the new members");
    // Checked before any secret is derived, so a mismatched key fails early.
    if (signer.public_key() != leaf.signature_key)
        throw Error("treekem: the signature key does not belong to the leaf node");

    // Each step pairs a node of the filtered direct path with its copath child; steps, keys and
    // path_secrets are then indexed together by i.
    std::vector<PublicTree::PathStep> steps = tree.filtered_path_steps(leaf_index);

    // leaf_secret gives the leaf's key pair and the first path secret;
    // each path secret gives its node's key pair and the next path secret.
    Secret leaf_secret = random_secret(suite::kHashLen);
    hpke::KeyPair leaf_keys = node_key_pair(leaf_secret);

    CreatedPath out;
    out.priv.leaf_index = leaf_index;
    out.priv.leaf_priv = std::move(leaf_keys.priv);
    std::vector<HPKEPublicKey> keys;
    Secret s = next_path_secret(leaf_secret);
    for (const auto& step : steps) {
        hpke::KeyPair kp = node_key_pair(s);
        keys.push_back(kp.pub);
        out.priv.path_keys[step.node] = std::move(kp.priv);
        Secret next = next_path_secret(s);
        // next is derived before s is moved away, because moving s first would derive from an
        // empty secret.
        out.path_secrets.emplace_back(step.node, std::move(s));
        s = std::move(next);
    }
    // One derivation past the last path secret. With two steps the chain runs leaf_secret → ps0 →
    // ps1 → commit_secret, and with no steps the commit secret is next_path_secret(leaf_secret).
    out.commit_secret = std::move(s);

    PublicTree::Merged merged = tree.merge_path(leaf_index, keys);
    leaf.encryption_key = leaf_keys.pub;
    // The source and encryption key must be in place before signing, because the signature covers
    // them.
    leaf.source = ParentHash{std::move(merged.leaf_parent_hash)};
    sign_leaf_node(leaf, signer, context.group_id, leaf_index);
    out.tree = std::move(merged.tree).with_leaf(leaf_index, leaf);
    // Hashed only after the signed leaf is installed, because the leaf is part of the tree hash.
    out.tree_hash = out.tree.tree_hash();

    // Receivers set the same hash before decrypting; a different context makes every HPKE open
    // fail.
    context.tree_hash = out.tree_hash;
    // Every path secret is encrypted under the same label and context.
    const LabeledEncryption encryption("UpdatePathNode", encode(context));

    out.path.leaf_node = std::move(leaf);
    for (size_t i = 0; i < steps.size(); ++i) {
        UpdatePathNode node{keys[i], {}};
        // The copath child's subtree is the same before and after the merge.
        for (uint32_t target : encryption_targets(tree, steps[i].copath_child, joiners)) {
            // The ciphertext order follows the resolution order, and the receiver relies on that
            // order to match ciphertexts to targets.
            hpke::Sealed sealed = encryption.encrypt(tree.encryption_key(target), out.path_secrets[i].second.bytes());
            node.encrypted_path_secret.push_back(HPKECiphertext{std::move(sealed.enc), std::move(sealed.ct)});
        }
        out.path.nodes.push_back(std::move(node));
    }
    return out;
}

// ---- Receiving -----------------------------------------------------------------

PublicTree merge_update_path(const PublicTree& tree, uint32_t sender, const UpdatePath& path, const Bytes& group_id) {
    (void)tree.leaf(sender);  // range check
    const LeafNode& leaf = path.leaf_node;
    const auto* leaf_parent_hash = leaf.source.get_if<ParentHash>();
    // Only a leaf from a commit carries the parent hash that is checked against the merge.
    if (!leaf_parent_hash) throw Error("treekem: the path's leaf node does not have source commit");
    if (!verify_leaf_node_signature(leaf, group_id, sender))
        throw Error("treekem: bad signature on the path's leaf node");

    // No key of the path may already be in the tree, nor appear twice in it.
    auto view = [](const Bytes& b) { return std::string_view(reinterpret_cast<const char*>(b.data()), b.size()); };
    // The views point into tree keys, the leaf and `keys`. Because `keys` is filled completely
    // before any view of it is taken, it never reallocates under those views.
    std::unordered_set<std::string_view> in_use;
    for (uint32_t x = 0; x < tree.node_width(); ++x)
        if (!tree.is_blank(x)) in_use.insert(view(tree.encryption_key(x)));
    std::vector<HPKEPublicKey> keys;
    for (const auto& n : path.nodes) keys.push_back(n.encryption_key);
    // The set still holds the sender's current leaf key, so reusing it as the new leaf key is
    // rejected too.
    if (!in_use.insert(view(leaf.encryption_key)).second) throw Error("treekem: the path's leaf key is already in use");
    for (const auto& key : keys)
        if (!in_use.insert(view(key)).second) throw Error("treekem: a public key of the path is already in use");

    PublicTree::Merged merged = tree.merge_path(sender, keys);
    // The parent hash is compared only after merging, since merge_path computes it from the new
    // keys.
    if (leaf_parent_hash->parent_hash != merged.leaf_parent_hash)
        throw Error("treekem: the path's leaf node has the wrong parent hash");
    // The leaf's signature was checked above with this same group id and sender index.
    return std::move(merged.tree).with_leaf(sender, leaf);
}

ProcessedPath process_update_path(const PublicTree& tree, const TreeKEMPrivate& priv, uint32_t sender,
                                  const UpdatePath& path, GroupContext context,
                                  std::span<const uint32_t> joiners) {
    if (sender == priv.leaf_index) throw Error("treekem: a member does not process its own path");
    if (!tree.leaf(priv.leaf_index)) throw Error("treekem: the receiving member's leaf is blank");
    // Joiners are not encryption targets, so no ciphertext exists for them here.
    if (contains(joiners, priv.leaf_index)) throw Error("treekem: a new member takes its path secret from the Welcome");

    ProcessedPath out;
    // Merging also runs every check in merge_update_path, so a bad path throws before any
    // decryption.
    out.tree = merge_update_path(tree, sender, path, context.group_id);
    out.tree_hash = out.tree.tree_hash();
    context.tree_hash = out.tree_hash;
    const Bytes context_bytes = encode(context);

    // The lowest node of the sender's path above the receiver is their
    // common ancestor; its path secret was encrypted to the resolution of
    // its child on the receiver's side.
    const uint32_t me = tree::leaf_to_node(priv.leaf_index);
    const uint32_t ca = tree::common_ancestor(me, tree::leaf_to_node(sender));
    // The steps are taken from the tree before merging, as the committer did, so the indices of
    // steps and path.nodes line up.
    std::vector<PublicTree::PathStep> steps = tree.filtered_path_steps(sender);
    size_t first = 0;
    while (first < steps.size() && steps[first].node != ca) ++first;
    if (first == steps.size()) throw Error("treekem: the path does not cover the receiving member");

    // The targets are recomputed exactly as the committer computed them, so position k names the
    // ciphertext for targets[k].
    std::vector<uint32_t> targets = encryption_targets(tree, steps[first].copath_child, joiners);
    const auto& ciphertexts = path.nodes[first].encrypted_path_secret;
    if (ciphertexts.size() != targets.size())
        throw Error("treekem: the path node has " + std::to_string(ciphertexts.size()) + " ciphertexts for " +
                    std::to_string(targets.size()) + " recipients");
    size_t k = 0;
    const Secret* key = nullptr;
    // The loop takes the first target that has a key and leaves k one past it. With targets {9,
    // 4}, the receiver at node 4 and no key for 9, k ends at 2 and ciphertexts[1] is used.
    for (; k < targets.size() && !key; ++k) {
        if (targets[k] == me) {
            key = &priv.leaf_priv;
        } else if (auto it = priv.path_keys.find(targets[k]); it != priv.path_keys.end()) {
            key = &it->second;
        }
    }
    if (!key) throw Error("treekem: no private key for any recipient of the path secret");
    const HPKECiphertext& ct = ciphertexts[k - 1];
    // The sender encrypted to the node's public key in the tree; the key is
    // loaded with it rather than deriving it. Whether the held private key
    // is really that key's shows in the decryption; only when it fails is
    // the key checked, so that a held key that does not fit is named.
    const HPKEPublicKey& target_key = tree.encryption_key(targets[k - 1]);
    const KemKey recipient(*key, target_key);
    Secret s;
    try {
        s = Secret(LabeledEncryption("UpdatePathNode", context_bytes).decrypt(recipient, ct.kem_output, ct.ciphertext));
    } catch (const Error&) {
        if (x25519_public_key(*key) != target_key)
            throw Error("treekem: the private key held for node " + std::to_string(targets[k - 1]) +
                        " does not fit its public key");
        throw;
    }
    // A plaintext that decrypted cleanly but has the wrong length is still refused before anything
    // is derived from it.
    if (s.size() != suite::kHashLen) throw Error("treekem: the path secret has the wrong length");
    out.path_secret = s;

    std::map<uint32_t, Secret> fresh;
    // Keys are gathered in `fresh` and applied only after every public key has matched, so a
    // mismatch leaves no partial state behind.
    for (size_t i = first; i < steps.size(); ++i) {
        hpke::KeyPair kp = node_key_pair(s);
        if (kp.pub != path.nodes[i].encryption_key)
            throw Error("treekem: the path secret does not give the public key of node " +
                        std::to_string(steps[i].node));
        fresh[steps[i].node] = std::move(kp.priv);
        s = next_path_secret(s);
    }
    out.commit_secret = std::move(s);

    // The sender's direct path was blanked or re-keyed: the keys held for
    // it are gone, the ones just derived replace them.
    TreeKEMPrivate next = priv;
    // The unfiltered direct path of the pre-merge tree is used, so keys of nodes the filter
    // skipped are removed as well.
    for (uint32_t x : tree.direct_path(sender)) next.path_keys.erase(x);
    for (auto& [x, priv_key] : fresh) next.path_keys[x] = std::move(priv_key);
    // Pruning against the merged tree drops keys of nodes that are now blank.
    out.priv = prune_private_state(next, out.tree);
    return out;
}

}  // namespace mls
