// The secret tree of RFC 9420 section 9: per-sender handshake and
// application hash ratchets rooted in the epoch's encryption secret, and the
// sender-data key and nonce.
//
// The tree is a value that is copied for every message sealed or opened, so
// its held secrets live in nodes shared between copies: a copy costs one
// reference, and a change copies only the nodes from the root down to the
// one changed (log2 of the leaf count). A subtree that holds nothing is not
// represented at all. Node secrets are derived when a leaf is
// first used; a parent's secret is deleted as soon as its children's are
// derived, and a leaf's secret once its two ratchets are set up (section
// 9.2). Each key is handed out once and then forgotten.
//
// Taking a key changes the tree. A receiver that must not lose a key to a
// message that then fails to open takes it from a copy and keeps the copy
// only when the message opens.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "mls/bytes.h"
#include "mls/crypto.h"

namespace mls {

enum class RatchetType : uint8_t { handshake, application };

// Limits on one sender's ratchet. With `next` the generation after the
// newest one used (0 before any use), generation g is refused when
// g > next + maximum_forward_distance (too many generations skipped), or
// when g < next - 1 - out_of_order_tolerance (too late). The keys of skipped
// generations are kept while they are within the tolerance of the newest.
struct RatchetLimits {
    uint32_t out_of_order_tolerance = 5;
    uint32_t maximum_forward_distance = 1000;
};

// The AEAD key and nonce of one generation.
struct RatchetKey {
    uint32_t generation = 0;
    Secret key;    // AEAD.Nk bytes
    Secret nonce;  // AEAD.Nn bytes
};

struct SenderRatchet {
    // ratchet_secret_[next]; empty once all 2^32 generations are used.
    Secret secret;
    // The next generation; every generation below it has been derived.
    uint64_t next = 0;
    // Unused keys of skipped generations below next, in increasing order.
    std::vector<RatchetKey> kept;
};

struct LeafRatchets {
    SenderRatchet handshake;
    SenderRatchet application;
};

struct SecretTree {
    uint32_t n_leaves = 0;
    RatchetLimits limits;

    SecretTree() = default;
    // n_leaves: the ratchet tree's leaf count, a power of two.
    SecretTree(const Secret& encryption_secret, uint32_t n_leaves, RatchetLimits limits = {});

    // For sending: the key of the leaf's next generation; the ratchet moves
    // past it.
    RatchetKey next_key(uint32_t leaf, RatchetType type);
    // For receiving: the key of the given generation (within the limits,
    // not used before). A refusal throws Error and changes nothing.
    RatchetKey key_for(uint32_t leaf, RatchetType type, uint32_t generation);

    // The number of node slots: 2 * n_leaves - 1 for a tree built here.
    uint32_t width() const { return width_; }
    // tree_node_[x]_secret; empty before it is derived and after its
    // children's (or, for a leaf, its ratchets') are.
    Secret node_secret(uint32_t x) const;
    // The ratchets of a leaf used so far; null for a leaf never used.
    const LeafRatchets* ratchets_of(uint32_t leaf) const;
    // The held node secrets in node order, and the ratchets in leaf order.
    void for_each_node(const std::function<void(uint32_t, const Secret&)>& f) const;
    void for_each_ratchets(const std::function<void(uint32_t, const LeafRatchets&)>& f) const;

    // Rebuilding a stored tree: an empty tree of the given shape, then its
    // held secrets and ratchets. Throws Error for a slot outside the shape.
    static SecretTree restore(uint32_t n_leaves, uint32_t width);
    void restore_node(uint32_t x, Secret secret);
    void restore_ratchets(uint32_t leaf, LeafRatchets ratchets);

    struct Held;

private:
    uint32_t width_ = 0;
    std::shared_ptr<const Held> root_;

    const Held* find(uint32_t x) const;
    void change(uint32_t x, const std::function<void(Held&)>& f);
    LeafRatchets leaf_ratchets(uint32_t leaf);
    void keep_ratchets(uint32_t leaf, LeafRatchets lr);
};

// sender_data_key / sender_data_nonce of RFC 9420 section 6.3.2, from the
// first Nh bytes of the content ciphertext (all of it when shorter).
Secret sender_data_key(const Secret& sender_data_secret, ByteView ciphertext);
Secret sender_data_nonce(const Secret& sender_data_secret, ByteView ciphertext);

}  // namespace mls
