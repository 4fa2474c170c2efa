// The structs of the ratchet tree and of key packages (RFC 9420 sections
// 7 and 10): leaf and parent nodes, the tree as it travels, update paths and
// the inputs of the tree and parent hashes.
#pragma once

#include <optional>
#include <tuple>
#include <vector>

#include "mls/wire_types.h"

namespace mls {

struct ParentHash {
    Bytes parent_hash;
    static constexpr auto wire_fields = std::make_tuple(&ParentHash::parent_hash);
};

// leaf_node_source and what it selects: the lifetime of a key package, nothing
// for an update, the parent hash for a commit.
using LeafNodeSourceData = Select<Case<LeafNodeSource::key_package, Lifetime>, Case<LeafNodeSource::update, Empty>,
                                  Case<LeafNodeSource::commit, ParentHash>>;

// The fields of a LeafNode that its signature covers.
struct LeafNodeContent {
    HPKEPublicKey encryption_key;
    SignaturePublicKey signature_key;
    Credential credential;
    Capabilities capabilities;
    LeafNodeSourceData source;
    std::vector<Extension> extensions;
    static constexpr auto wire_fields =
        std::make_tuple(&LeafNodeContent::encryption_key, &LeafNodeContent::signature_key,
                        &LeafNodeContent::credential, &LeafNodeContent::capabilities, &LeafNodeContent::source,
                        &LeafNodeContent::extensions);

    LeafNodeSource leaf_node_source() const { return source.tag(); }
};

struct LeafNode : LeafNodeContent {
    Bytes signature;  // SignWithLabel(., "LeafNodeTBS", LeafNodeTBS)
    static constexpr auto wire_fields =
        std::tuple_cat(LeafNodeContent::wire_fields, std::make_tuple(&LeafNode::signature));
};

// What a LeafNode's signature covers. For the update and commit sources the
// group id and the leaf index follow as context; for key_package they are
// absent and group_id and leaf_index are ignored.
struct LeafNodeTBS : LeafNodeContent {
    Bytes group_id;
    uint32_t leaf_index = 0;

    void encode_to(Writer& w) const;
    void decode_from(Reader& r);
};

LeafNodeTBS leaf_node_tbs(const LeafNode& leaf, const Bytes& group_id, uint32_t leaf_index);

struct KeyPackageTBS {
    ProtocolVersion version = ProtocolVersion::mls10;
    CipherSuite cipher_suite{};
    HPKEPublicKey init_key;
    LeafNode leaf_node;
    std::vector<Extension> extensions;
    static constexpr auto wire_fields =
        std::make_tuple(&KeyPackageTBS::version, &KeyPackageTBS::cipher_suite, &KeyPackageTBS::init_key,
                        &KeyPackageTBS::leaf_node, &KeyPackageTBS::extensions);
};

struct KeyPackage : KeyPackageTBS {
    Bytes signature;  // SignWithLabel(., "KeyPackageTBS", KeyPackageTBS)
    static constexpr auto wire_fields =
        std::tuple_cat(KeyPackageTBS::wire_fields, std::make_tuple(&KeyPackage::signature));
};

struct ParentNode {
    HPKEPublicKey encryption_key;
    Bytes parent_hash;
    std::vector<uint32_t> unmerged_leaves;
    static constexpr auto wire_fields =
        std::make_tuple(&ParentNode::encryption_key, &ParentNode::parent_hash, &ParentNode::unmerged_leaves);
};

using Node = Select<Case<NodeType::leaf, LeafNode>, Case<NodeType::parent, ParentNode>>;

// The largest tree accepted, decoded or grown: 2^16 leaves. Groups the
// engine serves stay far below it (a few thousand members at most), and it
// bounds what a hostile tree or proposal list can make a member hold.
inline constexpr uint32_t kMaxTreeLeaves = uint32_t(1) << 16;

// optional<Node> ratchet_tree<V>: the tree by node index, blank nodes absent;
// the content of the ratchet_tree extension. Decoding refuses more nodes
// than a tree of kMaxTreeLeaves leaves has.
using RatchetTree = std::vector<std::optional<Node>>;
template <>
struct wire_max_elements<std::optional<Node>> : std::integral_constant<size_t, 2 * size_t(kMaxTreeLeaves) - 1> {};

struct UpdatePathNode {
    HPKEPublicKey encryption_key;
    std::vector<HPKECiphertext> encrypted_path_secret;
    static constexpr auto wire_fields =
        std::make_tuple(&UpdatePathNode::encryption_key, &UpdatePathNode::encrypted_path_secret);
};

struct UpdatePath {
    LeafNode leaf_node;
    std::vector<UpdatePathNode> nodes;
    static constexpr auto wire_fields = std::make_tuple(&UpdatePath::leaf_node, &UpdatePath::nodes);
};

// Tree hashes (RFC 9420 section 7.8).
struct LeafNodeHashInput {
    uint32_t leaf_index = 0;
    std::optional<LeafNode> leaf_node;
    static constexpr auto wire_fields = std::make_tuple(&LeafNodeHashInput::leaf_index, &LeafNodeHashInput::leaf_node);
};

struct ParentNodeHashInput {
    std::optional<ParentNode> parent_node;
    Bytes left_hash;
    Bytes right_hash;
    static constexpr auto wire_fields = std::make_tuple(
        &ParentNodeHashInput::parent_node, &ParentNodeHashInput::left_hash, &ParentNodeHashInput::right_hash);
};

using TreeHashInput = Select<Case<NodeType::leaf, LeafNodeHashInput>, Case<NodeType::parent, ParentNodeHashInput>>;

// Parent hashes (RFC 9420 section 7.9).
struct ParentHashInput {
    HPKEPublicKey encryption_key;
    Bytes parent_hash;
    Bytes original_sibling_tree_hash;
    static constexpr auto wire_fields = std::make_tuple(
        &ParentHashInput::encryption_key, &ParentHashInput::parent_hash, &ParentHashInput::original_sibling_tree_hash);
};

}  // namespace mls
