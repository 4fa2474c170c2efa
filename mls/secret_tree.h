// The secret tree of RFC 9420 section 9: per-sender handshake and
// application hash ratchets rooted in the epoch's encryption secret, and the
// sender-data key and nonce.
//
// The tree is a value: every piece of state is a plain member, so it can be
// copied and stored with the group. Node secrets are derived when a leaf is
// first used; a parent's secret is deleted as soon as its children's are
// derived, and a leaf's secret once its two ratchets are set up (section
// 9.2). Each key is handed out once and then forgotten.
//
// Taking a key changes the tree. A receiver that must not lose a key to a
// message that then fails to open takes it from a copy and keeps the copy
// only when the message opens.
#pragma once

#include <cstdint>
#include <map>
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
    // tree_node_[x]_secret by node index; empty before it is derived and
    // after its children's (or, for a leaf, its ratchets') are.
    std::vector<Secret> nodes;
    // The ratchets of each leaf used so far, by leaf index.
    std::map<uint32_t, LeafRatchets> ratchets;

    SecretTree() = default;
    // n_leaves: the ratchet tree's leaf count, a power of two.
    SecretTree(const Secret& encryption_secret, uint32_t n_leaves, RatchetLimits limits = {});

    // For sending: the key of the leaf's next generation; the ratchet moves
    // past it.
    RatchetKey next_key(uint32_t leaf, RatchetType type);
    // For receiving: the key of the given generation (within the limits,
    // not used before). A refusal throws Error and changes nothing.
    RatchetKey key_for(uint32_t leaf, RatchetType type, uint32_t generation);

private:
    SenderRatchet& ratchet(uint32_t leaf, RatchetType type);
};

// sender_data_key / sender_data_nonce of RFC 9420 section 6.3.2, from the
// first Nh bytes of the content ciphertext (all of it when shorter).
Secret sender_data_key(const Secret& sender_data_secret, ByteView ciphertext);
Secret sender_data_nonce(const Secret& sender_data_secret, ByteView ciphertext);

}  // namespace mls
