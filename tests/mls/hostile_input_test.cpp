// Inputs from other members that are far larger in effect than in size: a
// tree of a million mostly blank leaves, commits of thousands of proposals.
// Each must be refused at a cost in line with its size: the memory the
// process takes for it is capped well below what a quadratic or
// per-blank-node-sized decoder would take, and the time bound is many
// times what the work needs, only there to catch runaway cost.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

#include "mls/codec.h"
#include "mls/group.h"
#include "mls/key_package.h"
#include "mls/key_schedule.h"
#include "mls/proposals.h"
#include "mls/tree_math.h"
#include "mls/welcome.h"

namespace {

using mls::Bytes;

long max_rss_kib() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

// What one step cost and how it ended. The step runs in a child process of
// its own: a fork starts the child's peak resident set afresh at what it
// holds, so each step's growth is its own, not hidden below the peak that
// an earlier, larger step left in this process.
struct Outcome {
    bool reported = false;  // the child ran to its end and told
    bool accepted = false;
    bool mls_error = false;  // refused with an mls::Error (else another exception)
    std::string error;
    std::chrono::nanoseconds elapsed{};
    long growth_kib = 0;
};

Outcome run_in_child(const std::function<void()>& step) {
    struct Record {
        bool accepted, mls_error;
        int64_t elapsed_ns;
        long growth_kib;
    };
    Outcome out;
    int fds[2];
    if (::pipe(fds) != 0) return out;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        Record r{};
        std::string text;
        const long before = max_rss_kib();
        const auto start = std::chrono::steady_clock::now();
        try {
            step();
            r.accepted = true;
        } catch (const mls::Error& e) {
            r.mls_error = true;
            text = e.what();
        } catch (const std::exception& e) {
            text = e.what();
        }
        r.elapsed_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
                           .count();
        r.growth_kib = max_rss_kib() - before;
        std::string msg(reinterpret_cast<const char*>(&r), sizeof r);
        msg += text;
        for (size_t at = 0; at < msg.size();) {
            const ssize_t n = ::write(fds[1], msg.data() + at, msg.size() - at);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            at += static_cast<size_t>(n);
        }
        ::_exit(0);  // the exit handlers are the test process's, not this copy's
    }
    ::close(fds[1]);
    if (pid < 0) {
        ::close(fds[0]);
        return out;
    }
    std::string msg;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        msg.append(buf, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || msg.size() < sizeof(Record)) return out;
    Record r;
    std::memcpy(&r, msg.data(), sizeof r);
    out.reported = true;
    out.accepted = r.accepted;
    out.mls_error = r.mls_error;
    out.error = msg.substr(sizeof r);
    out.elapsed = std::chrono::nanoseconds(r.elapsed_ns);
    out.growth_kib = r.growth_kib;
    return out;
}

// A distinct, well-formed but unsigned leaf: the refusals below come before
// any signature is checked.
mls::LeafNode fake_leaf(uint32_t n) {
    mls::LeafNode leaf;
    leaf.encryption_key = Bytes(32, 0);
    leaf.signature_key = Bytes(32, 0);
    for (int i = 0; i < 4; ++i) {
        leaf.encryption_key[i] = uint8_t(n >> (8 * i));
        leaf.signature_key[i] = uint8_t(n >> (8 * i));
    }
    leaf.encryption_key[31] = 1;
    leaf.signature_key[31] = 2;
    leaf.credential = mls::BasicCredential{mls::to_bytes("member-" + std::to_string(n))};
    leaf.capabilities = mls::default_capabilities();
    leaf.source = mls::Lifetime{0, ~uint64_t(0)};
    leaf.signature = Bytes(64, 0);
    return leaf;
}

mls::KeyPackage fake_key_package(uint32_t n) {
    mls::KeyPackage kp;
    kp.cipher_suite = mls::kCipherSuite;
    kp.init_key = Bytes(32, 3);
    kp.init_key[0] = uint8_t(n);
    kp.leaf_node = fake_leaf(n);
    kp.signature = Bytes(64, 0);
    return kp;
}

// A tree of `members` occupied leaves and blank parents.
mls::PublicTree full_tree(uint32_t members) {
    mls::RatchetTree nodes(mls::tree::node_width(members));
    for (uint32_t i = 0; i < members; ++i) nodes[2 * i] = mls::Node(fake_leaf(i));
    return mls::PublicTree::from_ratchet_tree(std::move(nodes));
}

mls::GroupContext hostile_context() {
    mls::GroupContext c;
    c.cipher_suite = mls::kCipherSuite;
    c.group_id = mls::to_bytes("hostile");
    c.epoch = 7;
    c.tree_hash = Bytes(32, 4);
    c.confirmed_transcript_hash = Bytes(32, 5);
    return c;
}

mls::QueuedProposal by_member(mls::Proposal p, uint32_t sender) {
    return {{}, std::move(p), mls::SenderMember{sender}};
}

// The ratchet_tree encoding of a tree of `leaves` leaves: all blank but the
// first and last leaf, about one byte per node.
Bytes sparse_tree(uint32_t leaves) {
    mls::Writer inner;
    const uint32_t width = mls::tree::node_width(leaves);
    for (uint32_t x = 0; x < width; ++x) {
        const bool occupied = x == 0 || x == width - 1;
        inner.u8(occupied ? 1 : 0);
        if (occupied) mls::encode(inner, mls::Node(fake_leaf(x)));
    }
    mls::Writer w;
    w.opaque(inner.bytes());
    return w.take();
}

// A Welcome for a stored key package whose GroupInfo carries `tree` as its
// ratchet_tree extension.
mls::Welcome welcome_with_tree(mls::MemoryStorage& storage, const Bytes& tree) {
    auto sig = mls::ed25519_generate();
    mls::CredentialWithKey cred{mls::BasicCredential{mls::to_bytes("joiner")}, sig.pub};
    auto bundle = mls::build_key_package(cred, sig.priv);
    storage.apply(mls::store_key_package(bundle));

    mls::GroupSecrets secrets;
    secrets.joiner_secret = mls::random_secret(32);
    mls::GroupInfo info;
    info.group_context = hostile_context();
    info.extensions.push_back({mls::ExtensionType::ratchet_tree, tree});
    info.confirmation_tag = Bytes(32, 6);
    info.signature = Bytes(64, 0);

    mls::Welcome w;
    w.cipher_suite = mls::kCipherSuite;
    w.encrypted_group_info = mls::encrypt_group_info(info, secrets.joiner_secret, mls::zero_secret());
    w.secrets.push_back(mls::encrypt_group_secrets(bundle.key_package, secrets, w.encrypted_group_info));
    return w;
}

struct HostileCase {
    const char* name;
    // Builds the input (not measured) and returns the step that must refuse it.
    std::function<std::function<void()>()> prepare;
    const char* error;
};

const HostileCase kCases[] = {
    {"a Welcome whose tree has 2^20 leaves",
     [] {
         auto storage = std::make_shared<mls::MemoryStorage>();
         auto welcome = std::make_shared<mls::Welcome>(welcome_with_tree(*storage, sparse_tree(1u << 20)));
         return std::function<void()>(
             [=] { mls::stage_welcome(*storage, mls::default_join_config(), *welcome); });
     },
     "too many nodes"},
    {"a ratchet tree of 2^21 leaves, as a tree",
     [] {
         auto bytes = std::make_shared<Bytes>(sparse_tree(1u << 21));
         return std::function<void()>([=] { mls::PublicTree::decode(*bytes); });
     },
     "too many nodes"},
    {"a ratchet tree of 2^21 leaves, as its node list",
     [] {
         auto bytes = std::make_shared<Bytes>(sparse_tree(1u << 21));
         return std::function<void()>([=] { mls::decode_exact<mls::RatchetTree>(*bytes); });
     },
     "too many elements"},
    {"a commit of 8,000 Adds, the last with a member's encryption key",
     [] {
         auto tree = std::make_shared<mls::PublicTree>(full_tree(2));
         auto list = std::make_shared<std::vector<mls::QueuedProposal>>();
         for (uint32_t i = 0; i < 8000; ++i) list->push_back(by_member(mls::Add{fake_key_package(100 + i)}, 0));
         list->back().proposal.get<mls::Add>().key_package.leaf_node.encryption_key = tree->leaf(1)->encryption_key;
         return std::function<void()>(
             [=] { mls::apply_proposal_list(hostile_context(), *tree, 0, *list, std::nullopt); });
     },
     "encryption key appears twice"},
    {"a commit of 8,000 Removes, then an Add with a remaining member's key",
     [] {
         auto tree = std::make_shared<mls::PublicTree>(full_tree(8192));
         auto list = std::make_shared<std::vector<mls::QueuedProposal>>();
         for (uint32_t i = 1; i <= 8000; ++i) list->push_back(by_member(mls::Remove{i}, 0));
         auto kp = fake_key_package(20000);
         kp.leaf_node.encryption_key = tree->leaf(8191)->encryption_key;
         list->push_back(by_member(mls::Add{kp}, 0));
         return std::function<void()>(
             [=] { mls::apply_proposal_list(hostile_context(), *tree, 0, *list, std::nullopt); });
     },
     "encryption key appears twice"},
    {"a commit of 8,000 Updates, the last with another member's key",
     [] {
         auto tree = std::make_shared<mls::PublicTree>(full_tree(8192));
         auto list = std::make_shared<std::vector<mls::QueuedProposal>>();
         for (uint32_t i = 1; i <= 8000; ++i) {
             mls::LeafNode leaf = fake_leaf(100000 + i);
             leaf.signature_key = tree->leaf(i)->signature_key;
             list->push_back(by_member(mls::Update{leaf}, i));
         }
         list->back().proposal.get<mls::Update>().leaf_node.encryption_key = tree->leaf(8191)->encryption_key;
         return std::function<void()>(
             [=] { mls::apply_proposal_list(hostile_context(), *tree, 0, *list, std::nullopt); });
     },
     "encryption key appears twice"},
};

TEST(HostileInputs, RefusedAtACostInLineWithTheirSize) {
    // A decoder that spends a full node on each blank one, or a commit that
    // copies the tree per proposal, passes these by far.
    constexpr long kMemoryCapKiB = 192 * 1024;
    constexpr auto kTimeCap = std::chrono::seconds(20);
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // Built here, so that building it is not measured.
        const Outcome o = run_in_child(c.prepare());
        ASSERT_TRUE(o.reported) << "the step's process ended without a result";
        EXPECT_FALSE(o.accepted) << "accepted";
        if (!o.accepted) {
            EXPECT_TRUE(o.mls_error) << "refused with another exception: " << o.error;
            EXPECT_NE(o.error.find(c.error), std::string::npos) << o.error;
        }
        EXPECT_LT(o.elapsed, kTimeCap);
        EXPECT_LT(o.growth_kib, kMemoryCapKiB);
    }
}

}  // namespace
