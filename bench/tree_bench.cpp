// TreeKEM on full trees of 2, 64 and 1024 members, every parent node
// holding a key: creating the UpdatePath of a commit, and processing one as
// another member.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>

#include "mls/crypto.h"
#include "mls/hpke.h"
#include "mls/treekem.h"

namespace {

// Shared state of one tree size: a full tree with a key on every node, each leaf's signature
// private key by leaf index, leaf 1's private view of the tree, and an UpdatePath from leaf 0 that
// is made once so that the processing benchmark times only processing.
struct Fixture {
    mls::PublicTree tree;
    mls::GroupContext context;
    std::vector<mls::Secret> signature_privs;  // by leaf
    mls::TreeKEMPrivate receiver;              // leaf 1
    mls::UpdatePath path_from_leaf0;
};

std::unique_ptr<Fixture> build(uint32_t n_leaves) {
    auto f = std::make_unique<Fixture>();
    f->context.cipher_suite = mls::CipherSuite::MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519;
    f->context.group_id = mls::to_bytes("tree bench");
    f->context.epoch = 1;
    f->context.confirmed_transcript_hash = mls::Bytes(32, 0);

    // An array tree of n leaves has 2n-1 nodes, such as 127 for 64 leaves: even indices are
    // leaves, with leaf x/2 at node x, and odd indices are parents.
    mls::RatchetTree nodes(2 * n_leaves - 1);
    std::vector<mls::Secret> node_privs(nodes.size());
    for (uint32_t x = 0; x < nodes.size(); ++x) {
        auto kp = mls::hpke::generate_key_pair();
        node_privs[x] = kp.priv;
        if (x % 2 == 1) {
            nodes[x] = mls::Node(mls::ParentNode{kp.pub, {}, {}});
            continue;
        }
        auto sig = mls::ed25519_generate();
        mls::LeafNode leaf;
        leaf.encryption_key = kp.pub;
        leaf.signature_key = sig.pub;
        leaf.credential = mls::BasicCredential{mls::to_bytes("member " + std::to_string(x / 2))};
        leaf.capabilities.versions = {mls::ProtocolVersion::mls10};
        leaf.capabilities.cipher_suites = {f->context.cipher_suite};
        leaf.capabilities.credentials = {mls::CredentialType::basic};
        // The lifetime spans every value a uint64_t can hold, so no leaf expires during the run.
        leaf.source = mls::Lifetime{0, ~uint64_t(0)};
        mls::sign_leaf_node(leaf, sig.priv, {}, 0);
        nodes[x] = mls::Node(std::move(leaf));
        f->signature_privs.push_back(std::move(sig.priv));
    }
    f->tree = mls::PublicTree::from_ratchet_tree(std::move(nodes));

    f->receiver.leaf_index = 1;
    // Leaf 1 sits at node 2, so its encryption private key is node_privs[2].
    f->receiver.leaf_priv = node_privs[2];
    // The receiver gets the private key of every node on its direct path, because every parent was
    // given a key above.
    for (uint32_t x : f->tree.direct_path(1)) f->receiver.path_keys[x] = node_privs[x];

    f->path_from_leaf0 =
        mls::create_update_path(f->tree, 0, *f->tree.leaf(0), f->signature_privs[0], f->context).path;
    return f;
}

// Each size's fixture is built on its first request and then reused, which keeps key generation
// and signing out of every timed loop.
const Fixture& fixture(uint32_t n_leaves) {
    static std::map<uint32_t, std::unique_ptr<Fixture>> cache;
    auto& f = cache[n_leaves];
    if (!f) f = build(n_leaves);
    return *f;
}

void BM_CreateUpdatePath(benchmark::State& state) {
    const Fixture& f = fixture(uint32_t(state.range(0)));
    const mls::LeafNode& leaf = *f.tree.leaf(0);
    // Each iteration builds a fresh UpdatePath from leaf 0, and DoNotOptimize stops the result
    // from being thrown away.
    for (auto _ : state)
        benchmark::DoNotOptimize(mls::create_update_path(f.tree, 0, leaf, f.signature_privs[0], f.context));
}
BENCHMARK(BM_CreateUpdatePath)->Arg(2)->Arg(64)->Arg(1024)->Unit(benchmark::kMicrosecond);

void BM_ProcessUpdatePath(benchmark::State& state) {
    const Fixture& f = fixture(uint32_t(state.range(0)));
    // Every iteration processes the same path that build made, as leaf 1.
    for (auto _ : state)
        benchmark::DoNotOptimize(mls::process_update_path(f.tree, f.receiver, 0, f.path_from_leaf0, f.context));
}
BENCHMARK(BM_ProcessUpdatePath)->Arg(2)->Arg(64)->Arg(1024)->Unit(benchmark::kMicrosecond);

}  // namespace
