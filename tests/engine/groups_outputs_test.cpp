// What the engine hands out, decoded: key packages with the library's
// defaults and the device's credential, the creator's leaf, and the GroupInfo
// and tree of the epoch before a commit. The engine is driven through its C
// interface; the MLS library only reads the bytes.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <ctime>

#include "mls/codec.h"
#include "mls/crypto.h"
#include "mls/group.h"
#include "mls/key_package.h"
#include "mls/messages.h"
#include "mls/ratchet_tree.h"
#include "tests/engine/ffi_client.h"
#include "tests/support/run_cli.h"

namespace {

namespace fs = std::filesystem;
using namespace ffitest;

const std::string kGroup = "t_outputs";
constexpr uint64_t kBackdate = 3600, kAhead = 7257600;

uint64_t now() { return uint64_t(std::time(nullptr)); }

// The clock read just before and just after the calls that made a leaf: its
// lifetime was stamped somewhere in between, however slow the machine.
struct Window {
    uint64_t before, after;
};

void expect_default_leaf(const mls::LeafNode& leaf, const std::string& identity, const Bytes& key, Window t) {
    const auto* basic = leaf.credential.get_if<mls::BasicCredential>();
    ASSERT_NE(basic, nullptr);
    EXPECT_EQ(std::string(basic->identity.begin(), basic->identity.end()), identity);
    EXPECT_EQ(Bytes(leaf.signature_key.begin(), leaf.signature_key.end()), key);
    const auto* life = leaf.source.get_if<mls::Lifetime>();
    ASSERT_NE(life, nullptr);
    EXPECT_EQ(life->not_after - life->not_before, kBackdate + kAhead);
    EXPECT_GE(life->not_before, t.before - kBackdate);
    EXPECT_LE(life->not_before, t.after - kBackdate);
    const mls::Capabilities& caps = leaf.capabilities;
    EXPECT_EQ(caps.versions, std::vector<mls::ProtocolVersion>{mls::ProtocolVersion::mls10});
    EXPECT_EQ(caps.cipher_suites, (std::vector<mls::CipherSuite>{mls::CipherSuite(0x0001), mls::CipherSuite(0x0002),
                                                                 mls::CipherSuite(0x0003), mls::CipherSuite(0x004D)}));
    EXPECT_TRUE(caps.extensions.empty());
    EXPECT_TRUE(caps.proposals.empty());
    EXPECT_EQ(caps.credentials, std::vector<mls::CredentialType>{mls::CredentialType::basic});
    EXPECT_TRUE(leaf.extensions.empty());
}

class GroupOutputsTest : public ::testing::Test {
protected:
    testsupport::TempDir tmp;
    fs::path root() const { return tmp.path(); }
};

TEST_F(GroupOutputsTest, KeyPackagesAreBareFreshAndCarryTheDevice) {
    Device a = make_device(root() / "a", "alice");
    // Opening the device with another identity changes nothing.
    ASSERT_EQ(ensure_device(a.dir, "someone else").st, 0);
    const uint64_t before = now();
    Out first = key_package(a.dir);
    Out second = key_package(a.dir);
    const Window t{before, now()};
    ASSERT_EQ(first.st, 0);
    ASSERT_EQ(second.st, 0);
    EXPECT_NE(first.bytes, second.bytes);
    for (const Out* o : {&first, &second}) {
        EXPECT_TRUE(starts_with(o->bytes, {0x00, 0x01, 0x00, 0x01}));
        size_t used = 0;
        const auto kp = mls::decode_prefix<mls::KeyPackage>(o->bytes, &used);
        EXPECT_EQ(used, o->bytes.size());
        EXPECT_EQ(kp.cipher_suite, mls::CipherSuite(0x0001));
        EXPECT_TRUE(kp.extensions.empty());  // no last_resort either
        EXPECT_NE(kp.init_key, kp.leaf_node.encryption_key);
        EXPECT_EQ(kp.leaf_node.leaf_node_source(), mls::LeafNodeSource::key_package);
        expect_default_leaf(kp.leaf_node, "alice", a.key, t);
        EXPECT_NO_THROW(mls::validate_key_package(kp, t.after));
    }
    const auto k1 = mls::decode_prefix<mls::KeyPackage>(first.bytes);
    const auto k2 = mls::decode_prefix<mls::KeyPackage>(second.bytes);
    EXPECT_NE(k1.init_key, k2.init_key);
    EXPECT_NE(k1.leaf_node.encryption_key, k2.leaf_node.encryption_key);
}

TEST_F(GroupOutputsTest, CreatorLeafAndTheEpochBeforeACommit) {
    Device a = make_device(root() / "a", "alice");
    Device b = make_device(root() / "b", "bob");
    const uint64_t before = now();
    ASSERT_EQ(create_group(a.dir, kGroup), 0);
    const Window t{before, now()};
    Out tree0 = tree(a.dir, kGroup);
    ASSERT_EQ(tree0.st, 0);
    const mls::PublicTree created = mls::PublicTree::decode(tree0.bytes);
    ASSERT_EQ(created.leaf_count(), 1u);
    ASSERT_NE(created.leaf(0), nullptr);
    expect_default_leaf(*created.leaf(0), "alice", a.key, t);

    AddOut added = add_ex(a.dir, kGroup, key_package(b.dir).bytes);
    ASSERT_EQ(added.st, 0);
    // The GroupInfo of epoch 0, signed by A, with external_pub alone.
    const auto info_msg = mls::decode_prefix<mls::MLSMessage>(added.group_info);
    const auto* info = info_msg.message.get_if<mls::GroupInfo>();
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->group_context.epoch, 0u);
    EXPECT_EQ(std::string(info->group_context.group_id.begin(), info->group_context.group_id.end()), kGroup);
    ASSERT_EQ(info->extensions.size(), 1u);
    EXPECT_EQ(info->extensions[0].extension_type, mls::ExtensionType::external_pub);
    EXPECT_EQ(info->signer, 0u);
    // The tree of epoch 0 has no leaf for B; the tree after the call has.
    EXPECT_EQ(mls::PublicTree::decode(added.tree).leaf_count(), 1u);
    Out tree1 = tree(a.dir, kGroup);
    ASSERT_EQ(tree1.st, 0);
    const mls::PublicTree after = mls::PublicTree::decode(tree1.bytes);
    ASSERT_EQ(after.leaf_count(), 2u);
    ASSERT_NE(after.leaf(1), nullptr);
    EXPECT_EQ(Bytes(after.leaf(1)->signature_key.begin(), after.leaf(1)->signature_key.end()), b.key);

    // The Welcome's GroupInfo carries the tree (B joins with nothing else).
    ASSERT_EQ(join(b.dir, "bob", added.welcome).st, 0);
    AddOut removed = remove_ex(a.dir, kGroup, b.key);
    ASSERT_EQ(removed.st, 0);
    const auto before_removal = mls::decode_prefix<mls::MLSMessage>(removed.group_info);
    EXPECT_EQ(before_removal.message.get<mls::GroupInfo>().group_context.epoch, 1u);
    EXPECT_EQ(removed.tree, tree1.bytes);  // still with B
}

// A Welcome from a one-member group kept in memory by the MLS library, for
// the engine device `dir`.
struct MemoryMember {
    mls::Ed25519KeyPair sig = mls::ed25519_generate();
    mls::MemoryStorage storage;
    mls::GroupState group;

    Bytes add_device(const std::string& dir, const std::string& group_id, const mls::CreateConfig& config) {
        const mls::CredentialWithKey cred{mls::BasicCredential{mls::to_bytes("memory")}, sig.pub};
        mls::GroupUpdate created = mls::create_group(storage, mls::to_bytes(group_id), config, cred, sig.priv);
        const Bytes kp = key_package(dir).bytes;
        mls::CommitResult added =
            mls::commit_add_member(created.state, mls::decode_prefix<mls::KeyPackage>(kp), sig.priv);
        group = mls::merge_pending_commit(added.state).state;
        return mls::encode(added.welcome.value());
    }
};

int64_t stored_groups(const std::string& dir) {
    sqlite3* db = nullptr;
    int64_t n = -1;
    if (sqlite3_open_v2((dir + "/mls.sqlite").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM group_data WHERE data_type = 'context'", -1, &st, nullptr);
        if (st && sqlite3_step(st) == SQLITE_ROW) n = sqlite3_column_int64(st, 0);
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return n;
}

TEST_F(GroupOutputsTest, WelcomesTheEngineCannotTake) {
    Device b = make_device(root() / "b", "bob");
    // No ratchet_tree extension: the interface passes no tree, so the join
    // fails and stores nothing.
    mls::CreateConfig no_tree = mls::default_create_config();
    no_tree.join.use_ratchet_tree_extension = false;
    MemoryMember m1;
    EXPECT_EQ(join(b.dir, "bob", m1.add_device(b.dir, "t_no_tree", no_tree)).st, 2);
    EXPECT_EQ(stored_groups(b.dir), 0);
    EXPECT_EQ(epoch(b.dir, "t_no_tree").st, 2);

    // A group id that is not UTF-8 cannot be handed out as text: the join
    // fails, but the group it joined stays stored.
    MemoryMember m2;
    EXPECT_EQ(join(b.dir, "bob", m2.add_device(b.dir, "t_\xff\xfe", mls::default_create_config())).st, 2);
    EXPECT_EQ(stored_groups(b.dir), 1);
}

TEST_F(GroupOutputsTest, EmptyPlaintextFromAnotherClientOpensAsEmpty) {
    // The interface refuses to seal an empty plaintext, but another client
    // may send one: here a member kept in memory by the MLS library.
    Device b = make_device(root() / "b", "bob");
    MemoryMember m;
    ASSERT_EQ(join(b.dir, "bob", m.add_device(b.dir, kGroup, mls::default_create_config())).st, 0);

    const Bytes empty_msg = mls::encode(mls::create_application_message(m.group, m.sig.priv, {}).message);
    unsigned char* p = nullptr;
    unsigned long long n = 99;
    ASSERT_EQ(vyn_mls_open_message(b.dir.c_str(), kGroup.c_str(), empty_msg.data(), empty_msg.size(), &p, &n), 0);
    EXPECT_EQ(n, 0u);
    EXPECT_NE(p, nullptr);
    vyn_mls_free(p, n);
}

}  // namespace
