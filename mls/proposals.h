// The proposal list of a regular commit (RFC 9420 sections 12.1 to 12.3):
// each proposal's own validity, the rules on the list as a whole, applying
// it to the tree and the group context's extensions, and the checks of the
// resulting tree's leaves against the group (section 7.3).
#pragma once

#include "mls/crypto.h"
#include "mls/hpke.h"
#include "mls/storage.h"

#include <optional>
#include <vector>

#include "mls/group.h"
#include "mls/messages.h"
#include "mls/ratchet_tree.h"

namespace mls {

struct AppliedProposals {
    PublicTree tree;                    // after Updates, Removes and Adds
    std::vector<Extension> extensions;  // the group context's, after a GroupContextExtensions
    std::vector<uint32_t> joiners;      // the leaves of the Adds, in their order
    std::vector<KeyPackage> added;      // the key packages of the Adds, in their order
    std::vector<uint32_t> removed;      // the leaves of the Removes
    std::vector<PreSharedKeyID> psks;   // in their order in the list
    bool path_required = false;
};

// Validates the proposals of a regular commit by the member at `committer`
// and applies them. `now` is given when this member creates the commit: the
// key packages it adds must then be within their lifetime. Throws Error
// naming the first rule broken.
AppliedProposals apply_proposal_list(const GroupContext& context, const PublicTree& tree, uint32_t committer,
                                     const std::vector<QueuedProposal>& proposals, std::optional<uint64_t> now);

// The checks of one proposal received on its own from `sender`, before it
// is kept: its type is allowed for the sender and it is valid on its own.
void check_standalone_proposal(const GroupContext& context, const PublicTree& tree, const Proposal& proposal,
                               const Sender& sender);

// Every leaf of a tree a new member received (RFC 9420 sections 7.3 and
// 12.4.3.1): valid on its own with its signature (group context for the
// update and commit sources), fitting the group's required capabilities,
// extensions and credential types; signature keys unique among the leaves
// and encryption keys unique among all nodes.
void validate_tree_leaves(const PublicTree& tree, const GroupContext& context);

// The group-level checks of RFC 9420 section 7.3 for one leaf of the tree,
// with the group context's extensions given.
void check_leaf_in_group(const PublicTree& tree, const std::vector<Extension>& extensions, uint32_t leaf_index);

// Error when two leaves share a signature key or two nodes an encryption key.
void check_unique_keys(const PublicTree& tree);

}  // namespace mls
