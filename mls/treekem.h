// TreeKEM (RFC 9420 sections 7.4-7.6): a member's private keys in the
// ratchet tree, the UpdatePath a committer sends, and the processing of an
// UpdatePath by the other members.
//
// Like PublicTree these are values: every function returns a new tree and a
// new private state and leaves its inputs as they were, also when it throws.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <utility>
#include <vector>

#include "mls/bytes.h"
#include "mls/hpke.h"
#include "mls/messages.h"
#include "mls/ratchet_tree.h"

namespace mls {

// The HPKE key pair of a path node: DeriveKeyPair(DeriveSecret(path_secret, "node")).
hpke::KeyPair node_key_pair(const Secret& path_secret);

// What a member holds of the tree's private keys: its leaf's, and those of
// the parent nodes of its direct path it has been given.
struct TreeKEMPrivate {
    uint32_t leaf_index = 0;
    Secret leaf_priv;
    std::map<uint32_t, Secret> path_keys;  // parent node index -> HPKE private key
};

// True when every key of the state belongs to the tree: the member's leaf is
// non-blank with the public key of leaf_priv, and each parent key is that of
// a non-blank node on the leaf's direct path.
bool private_state_consistent(const PublicTree& tree, const TreeKEMPrivate& priv);

// The part of that check that derives no key: the member's leaf is
// non-blank and each parent key sits at a non-blank node of its direct
// path. Whether a key is the private key of its node's public key is left
// to the place that uses the key.
bool private_keys_placed(const PublicTree& tree, const TreeKEMPrivate& priv);

// The state with the private keys that follow from `path_secret` at `node`:
// that node's and, deriving the next path secret for each, those of the
// non-blank nodes above it (the nodes a committer's path secrets run
// through once its path is merged). `node` must lie on the member's direct
// path and each derived public key must be the one in the tree. A new
// member takes the path secret of its Welcome here, at the common ancestor
// of its leaf and the committer's.
TreeKEMPrivate with_path_secret(const TreeKEMPrivate& priv, const PublicTree& tree, uint32_t node,
                                const Secret& path_secret);

// The state without the keys of nodes that are blank or outside the tree,
// as after proposals blanked part of the member's direct path.
TreeKEMPrivate prune_private_state(const TreeKEMPrivate& priv, const PublicTree& tree);

// ---- Committing ----------------------------------------------------------------

struct CreatedPath {
    UpdatePath path;
    PublicTree tree;      // the tree given, with the path merged
    Bytes tree_hash;      // its root hash, as in the provisional GroupContext
    TreeKEMPrivate priv;  // the committer's new private state
    Secret commit_secret;
    // The path secret of each node of the committer's filtered direct path,
    // from its leaf up.
    std::vector<std::pair<uint32_t, Secret>> path_secrets;

    // The path secret for the Welcome of a new member at `leaf_index`: the
    // one of the common ancestor of its leaf and the committer's.
    const Secret& path_secret_for(uint32_t leaf_index) const;
};

// Creates the UpdatePath of the member at `leaf_index` in `tree` (the tree
// after the commit's proposals). The new leaf node is `leaf` with a fresh
// encryption key, source commit with its parent hash, and a signature by
// signature_priv with the group id and leaf index; its signature_key must be
// the public key of signature_priv. `context` is the provisional
// GroupContext but for tree_hash, which is set here to the hash of the
// merged tree. Each path secret is encrypted to the resolution of the
// node's copath child, without the leaves in `joiners` (the members added by
// the same commit). The member's leaf may be blank (an external joiner).
CreatedPath create_update_path(const PublicTree& tree, uint32_t leaf_index, LeafNode leaf,
                               const Secret& signature_priv, GroupContext context,
                               std::span<const uint32_t> joiners = {});
CreatedPath create_update_path(const PublicTree& tree, uint32_t leaf_index, LeafNode leaf, const SigningKey& signer,
                               GroupContext context, std::span<const uint32_t> joiners = {});

// ---- Receiving -----------------------------------------------------------------

// Checks an UpdatePath from `sender` and merges it into the tree: the leaf
// node must have source commit and a valid signature for group_id and the
// sender's index, the path one node per node of the sender's filtered
// direct path, no public key of the path may already be in the tree or
// appear twice, and the leaf's parent hash must be the one computed from
// the merged path.
PublicTree merge_update_path(const PublicTree& tree, uint32_t sender, const UpdatePath& path, const Bytes& group_id);

struct ProcessedPath {
    PublicTree tree;  // the tree given, with the path merged
    Bytes tree_hash;  // its root hash, as in the provisional GroupContext
    TreeKEMPrivate priv;  // the receiver's new private state
    Secret path_secret;   // the one decrypted, at the common ancestor of receiver and sender
    Secret commit_secret;
};

// Processes an UpdatePath from `sender` as the member `priv`: merges it
// (merge_update_path), sets the provisional GroupContext's tree_hash,
// decrypts the path secret of the lowest node of the path above the member
// with a private key of the copath child's resolution (without `joiners`,
// as the committer encrypted it), derives the path secrets above it and
// checks their public keys against the path.
ProcessedPath process_update_path(const PublicTree& tree, const TreeKEMPrivate& priv, uint32_t sender,
                                  const UpdatePath& path, GroupContext context,
                                  std::span<const uint32_t> joiners = {});

}  // namespace mls
