#include "mls/secret_tree.h"

#include <algorithm>
#include <limits>

#include "mls/labels.h"
#include "mls/tree_math.h"

namespace mls {

namespace {

constexpr uint16_t kNh = uint16_t(suite::kHashLen);
constexpr uint64_t kGenerations = uint64_t(std::numeric_limits<uint32_t>::max()) + 1;

RatchetKey derive_key(const Secret& secret, uint32_t generation) {
    return {generation, derive_tree_secret(secret, "key", generation, uint16_t(suite::kAeadKeyLen)),
            derive_tree_secret(secret, "nonce", generation, uint16_t(suite::kAeadNonceLen))};
}

// Refuses a generation outside the limits or already used; changes nothing.
void check(const SenderRatchet& r, uint32_t g, const RatchetLimits& limits) {
    if (g >= r.next) {
        if (g - r.next > limits.maximum_forward_distance)
            throw Error("secret tree: generation too far ahead");
        return;
    }
    if (r.next - 1 - g > limits.out_of_order_tolerance) throw Error("secret tree: generation too old");
    auto it = std::find_if(r.kept.begin(), r.kept.end(), [&](const RatchetKey& k) { return k.generation == g; });
    if (it == r.kept.end()) throw Error("secret tree: key already used");
}

// Hands out the key of generation g (checked) and moves the ratchet.
RatchetKey take(SenderRatchet& r, uint32_t g, const RatchetLimits& limits) {
    check(r, g, limits);
    if (g < r.next) {
        auto it = std::find_if(r.kept.begin(), r.kept.end(), [&](const RatchetKey& k) { return k.generation == g; });
        RatchetKey out = std::move(*it);
        r.kept.erase(it);
        return out;
    }
    // Step to g, keeping the keys that stay within the tolerance of g. The
    // new state is built aside and stored at the end.
    const uint64_t keep_from = g >= limits.out_of_order_tolerance ? g - limits.out_of_order_tolerance : 0;
    Secret secret = r.secret;
    std::vector<RatchetKey> kept;
    for (auto& k : r.kept)
        if (k.generation >= keep_from) kept.push_back(k);
    for (uint64_t j = r.next; j < g; ++j) {
        if (j >= keep_from) kept.push_back(derive_key(secret, uint32_t(j)));
        secret = derive_tree_secret(secret, "secret", uint32_t(j), kNh);
    }
    RatchetKey out = derive_key(secret, g);
    Secret after;
    if (uint64_t(g) + 1 < kGenerations) after = derive_tree_secret(secret, "secret", g, kNh);
    r.secret = std::move(after);
    r.next = uint64_t(g) + 1;
    r.kept = std::move(kept);
    return out;
}

bool power_of_two(uint32_t n) { return n != 0 && (n & (n - 1)) == 0; }

}  // namespace

SecretTree::SecretTree(const Secret& encryption_secret, uint32_t leaves, RatchetLimits lim)
    : n_leaves(leaves), limits(lim) {
    if (!power_of_two(leaves)) throw Error("secret tree: leaf count must be a power of two");
    if (encryption_secret.size() != suite::kHashLen) throw Error("secret tree: bad encryption secret");
    nodes.resize(tree::node_width(leaves));
    nodes[tree::root(leaves)] = encryption_secret;
}

SenderRatchet& SecretTree::ratchet(uint32_t leaf, RatchetType type) {
    auto it = ratchets.find(leaf);
    if (it == ratchets.end()) {
        if (nodes.size() != tree::node_width(n_leaves)) throw Error("secret tree: malformed state");
        // Walk up to the nearest node whose secret is still held, then derive
        // down to the leaf, deleting each parent once its children are set.
        const tree::Node x = tree::leaf_to_node(leaf);
        std::vector<tree::Node> path{x};
        for (tree::Node p : tree::direct_path(x, n_leaves)) path.push_back(p);
        size_t top = 0;
        while (top < path.size() && nodes[path[top]].empty()) ++top;
        if (top == path.size()) throw Error("secret tree: leaf secret no longer held");
        for (size_t i = top; i > 0; --i) {
            const tree::Node p = path[i];
            nodes[tree::left(p)] = expand_with_label(nodes[p], "tree", to_bytes("left"), kNh);
            nodes[tree::right(p)] = expand_with_label(nodes[p], "tree", to_bytes("right"), kNh);
            nodes[p] = Secret();
        }
        LeafRatchets lr;
        lr.handshake.secret = expand_with_label(nodes[x], "handshake", {}, kNh);
        lr.application.secret = expand_with_label(nodes[x], "application", {}, kNh);
        nodes[x] = Secret();
        it = ratchets.emplace(leaf, std::move(lr)).first;
    }
    return type == RatchetType::handshake ? it->second.handshake : it->second.application;
}

RatchetKey SecretTree::next_key(uint32_t leaf, RatchetType type) {
    if (leaf >= n_leaves) throw Error("secret tree: leaf index out of range");
    SenderRatchet& r = ratchet(leaf, type);
    if (r.next >= kGenerations) throw Error("secret tree: ratchet exhausted");
    return take(r, uint32_t(r.next), limits);
}

RatchetKey SecretTree::key_for(uint32_t leaf, RatchetType type, uint32_t generation) {
    if (leaf >= n_leaves) throw Error("secret tree: leaf index out of range");
    // Check against the ratchet as it stands (a fresh one when the leaf was
    // never used) before deriving anything.
    auto it = ratchets.find(leaf);
    static const SenderRatchet fresh;
    const SenderRatchet& current =
        it == ratchets.end() ? fresh
                             : (type == RatchetType::handshake ? it->second.handshake : it->second.application);
    check(current, generation, limits);
    return take(ratchet(leaf, type), generation, limits);
}

Secret sender_data_key(const Secret& sender_data_secret, ByteView ciphertext) {
    return expand_with_label(sender_data_secret, "key", ciphertext.first(std::min(ciphertext.size(), suite::kHashLen)),
                             uint16_t(suite::kAeadKeyLen));
}

Secret sender_data_nonce(const Secret& sender_data_secret, ByteView ciphertext) {
    return expand_with_label(sender_data_secret, "nonce",
                             ciphertext.first(std::min(ciphertext.size(), suite::kHashLen)),
                             uint16_t(suite::kAeadNonceLen));
}

}  // namespace mls
