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

SenderRatchet& pick(LeafRatchets& lr, RatchetType type) {
    return type == RatchetType::handshake ? lr.handshake : lr.application;
}
const SenderRatchet& pick(const LeafRatchets& lr, RatchetType type) {
    return type == RatchetType::handshake ? lr.handshake : lr.application;
}

}  // namespace

// One node of the shared tree. A null child is a subtree that holds nothing.
struct SecretTree::Held {
    Secret secret;
    std::shared_ptr<const LeafRatchets> ratchets;  // leaves only
    std::shared_ptr<const Held> left, right;

    bool empty() const { return secret.empty() && !ratchets && !left && !right; }
};

SecretTree::SecretTree(const Secret& encryption_secret, uint32_t leaves, RatchetLimits lim)
    : n_leaves(leaves), limits(lim) {
    if (!power_of_two(leaves)) throw Error("secret tree: leaf count must be a power of two");
    if (encryption_secret.size() != suite::kHashLen) throw Error("secret tree: bad encryption secret");
    width_ = tree::node_width(leaves);
    change(tree::root(leaves), [&](Held& h) { h.secret = encryption_secret; });
}

const SecretTree::Held* SecretTree::find(uint32_t x) const {
    const Held* h = root_.get();
    if (!h || x >= width_) return nullptr;
    tree::Node at = tree::root(n_leaves);
    while (h && at != x) {
        if (tree::level(at) == 0) return nullptr;
        if (x < at) {
            h = h->left.get();
            at = tree::left(at);
        } else {
            h = h->right.get();
            at = tree::right(at);
        }
    }
    return h;
}

// Copies the nodes from the root down to x, lets f change x's copy, and
// drops the copies left holding nothing. Nothing is stored if f throws.
void SecretTree::change(uint32_t x, const std::function<void(Held&)>& f) {
    if (x >= width_) throw Error("secret tree: malformed state");
    std::function<std::shared_ptr<const Held>(const std::shared_ptr<const Held>&, tree::Node)> copy =
        [&](const std::shared_ptr<const Held>& h, tree::Node at) -> std::shared_ptr<const Held> {
        Held c = h ? *h : Held{};
        if (at == x) {
            f(c);
        } else {
            if (tree::level(at) == 0) throw Error("secret tree: malformed state");
            if (x < at)
                c.left = copy(c.left, tree::left(at));
            else
                c.right = copy(c.right, tree::right(at));
        }
        if (c.empty()) return nullptr;
        return std::make_shared<const Held>(std::move(c));
    };
    root_ = copy(root_, tree::root(n_leaves));
}

Secret SecretTree::node_secret(uint32_t x) const {
    const Held* h = find(x);
    return h ? h->secret : Secret();
}

const LeafRatchets* SecretTree::ratchets_of(uint32_t leaf) const {
    if (leaf >= n_leaves) return nullptr;
    const Held* h = find(tree::leaf_to_node(leaf));
    return h ? h->ratchets.get() : nullptr;
}

namespace {

// Visits the nodes under h (at node index `at`) in node order.
void visit(const SecretTree::Held* h, tree::Node at, const std::function<void(tree::Node, const SecretTree::Held&)>& f) {
    if (!h) return;
    if (tree::level(at) > 0) visit(h->left.get(), tree::left(at), f);
    f(at, *h);
    if (tree::level(at) > 0) visit(h->right.get(), tree::right(at), f);
}

}  // namespace

void SecretTree::for_each_node(const std::function<void(uint32_t, const Secret&)>& f) const {
    if (!root_) return;
    visit(root_.get(), tree::root(n_leaves), [&](tree::Node x, const Held& h) {
        if (!h.secret.empty()) f(x, h.secret);
    });
}

void SecretTree::for_each_ratchets(const std::function<void(uint32_t, const LeafRatchets&)>& f) const {
    if (!root_) return;
    visit(root_.get(), tree::root(n_leaves), [&](tree::Node x, const Held& h) {
        if (h.ratchets) f(tree::node_to_leaf(x), *h.ratchets);
    });
}

SecretTree SecretTree::restore(uint32_t leaves, uint32_t width) {
    SecretTree t;
    t.n_leaves = leaves;
    t.width_ = width;
    return t;
}

void SecretTree::restore_node(uint32_t x, Secret secret) {
    change(x, [&](Held& h) { h.secret = std::move(secret); });
}

void SecretTree::restore_ratchets(uint32_t leaf, LeafRatchets ratchets) {
    if (leaf >= n_leaves) throw Error("secret tree: malformed state");
    auto shared = std::make_shared<const LeafRatchets>(std::move(ratchets));
    change(tree::leaf_to_node(leaf), [&](Held& h) { h.ratchets = shared; });
}

// The leaf's ratchets, derived when the leaf is first used: walk up to the
// nearest node whose secret is still held, then derive down to the leaf,
// deleting each parent once its children are set. The leaf's own secret is
// deleted when the caller stores the ratchets.
LeafRatchets SecretTree::leaf_ratchets(uint32_t leaf) {
    if (const LeafRatchets* held = ratchets_of(leaf)) return *held;
    if (width_ != tree::node_width(n_leaves)) throw Error("secret tree: malformed state");
    const tree::Node x = tree::leaf_to_node(leaf);
    std::vector<tree::Node> path{x};
    for (tree::Node p : tree::direct_path(x, n_leaves)) path.push_back(p);
    size_t top = 0;
    while (top < path.size() && node_secret(path[top]).empty()) ++top;
    if (top == path.size()) throw Error("secret tree: leaf secret no longer held");
    for (size_t i = top; i > 0; --i) {
        const tree::Node p = path[i];
        const Secret parent = node_secret(p);
        change(tree::left(p), [&](Held& h) { h.secret = expand_with_label(parent, "tree", to_bytes("left"), kNh); });
        change(tree::right(p), [&](Held& h) { h.secret = expand_with_label(parent, "tree", to_bytes("right"), kNh); });
        change(p, [](Held& h) { h.secret = Secret(); });
    }
    const Secret secret = node_secret(x);
    LeafRatchets lr;
    lr.handshake.secret = expand_with_label(secret, "handshake", {}, kNh);
    lr.application.secret = expand_with_label(secret, "application", {}, kNh);
    return lr;
}

// Stores a leaf's ratchets in place of its secret.
void SecretTree::keep_ratchets(uint32_t leaf, LeafRatchets lr) {
    auto shared = std::make_shared<const LeafRatchets>(std::move(lr));
    change(tree::leaf_to_node(leaf), [&](Held& h) {
        h.secret = Secret();
        h.ratchets = shared;
    });
}

RatchetKey SecretTree::next_key(uint32_t leaf, RatchetType type) {
    if (leaf >= n_leaves) throw Error("secret tree: leaf index out of range");
    LeafRatchets lr = leaf_ratchets(leaf);
    SenderRatchet& r = pick(lr, type);
    if (r.next >= kGenerations) throw Error("secret tree: ratchet exhausted");
    RatchetKey out = take(r, uint32_t(r.next), limits);
    keep_ratchets(leaf, std::move(lr));
    return out;
}

RatchetKey SecretTree::key_for(uint32_t leaf, RatchetType type, uint32_t generation) {
    if (leaf >= n_leaves) throw Error("secret tree: leaf index out of range");
    // Check against the ratchet as it stands (a fresh one when the leaf was
    // never used) before deriving anything.
    static const SenderRatchet fresh;
    const LeafRatchets* held = ratchets_of(leaf);
    const SenderRatchet& current = held ? pick(*held, type) : fresh;
    check(current, generation, limits);
    LeafRatchets lr = leaf_ratchets(leaf);
    RatchetKey out = take(pick(lr, type), generation, limits);
    keep_ratchets(leaf, std::move(lr));
    return out;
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
