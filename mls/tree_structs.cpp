/*
 * Serializes what a leaf node's signature covers, appending the group id and leaf index only for
 * the update and commit sources, and builds that value from a signed LeafNode.
 */
#include "mls/tree_structs.h"

namespace mls {

static bool has_group_context(LeafNodeSource source) {
    return source == LeafNodeSource::update || source == LeafNodeSource::commit;
}

void LeafNodeTBS::encode_to(Writer& w) const {
    encode(w, static_cast<const LeafNodeContent&>(*this));
    if (has_group_context(leaf_node_source())) {
        encode(w, group_id);
        encode(w, leaf_index);
    }
}

void LeafNodeTBS::decode_from(Reader& r) {
    decode(r, static_cast<LeafNodeContent&>(*this));
    // Reset first, so decoding a key_package leaf leaves no group id or index from an earlier use
    // of the object.
    group_id.clear();
    leaf_index = 0;
    if (has_group_context(leaf_node_source())) {
        decode(r, group_id);
        decode(r, leaf_index);
    }
}

LeafNodeTBS leaf_node_tbs(const LeafNode& leaf, const Bytes& group_id, uint32_t leaf_index) {
    return LeafNodeTBS{static_cast<const LeafNodeContent&>(leaf), group_id, leaf_index};
}

}  // namespace mls
