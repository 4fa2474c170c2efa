// Edge cases of the group operations, through the C interface: inputs of the
// wrong kind or with extra bytes, repeated operations, removals that match
// no one, foreign Welcomes, a store that cannot be written, and the key
// store wiped and restored.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>

#include "tests/engine/engine_test_util.h"
#include "tests/engine/ffi_client.h"
#include "tests/support/run_cli.h"

namespace {

namespace fs = std::filesystem;
using namespace ffitest;
using enginetest::replaced;
using enginetest::store_join_config;
using enginetest::stored_join_config;

const std::string kGroup = "t_edges";

Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Runs body in a child process and returns its exit code (100 + signal when
// it was killed).
int in_child(const std::function<int()>& body) {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(body());
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

// A (creator) and B (joined) in epoch 1.
class GroupEdgesTest : public ::testing::Test {
protected:
    testsupport::TempDir tmp;
    Device a, b;

    void SetUp() override {
        TwoMembers g;
        ASSERT_NO_FATAL_FAILURE(group_of_two(tmp.path(), kGroup, g));
        a = g.a;
        b = g.b;
    }

    Device device(const std::string& name) { return make_device(fs::path(tmp.path()) / name, name); }

    unsigned long long epoch_of(const Device& d) {
        EpochOut e = epoch(d.dir, kGroup);
        EXPECT_EQ(e.st, 0) << d.dir;
        return e.epoch;
    }

    // A seals, B opens: the group still works both ways.
    void expect_group_works() {
        Out sealed = seal(a.dir, kGroup, "ping");
        ASSERT_EQ(sealed.st, 0);
        Out opened = open(b.dir, kGroup, sealed.bytes);
        ASSERT_EQ(opened.st, 0);
        EXPECT_EQ(text_of(opened.bytes), "ping");
        sealed = seal(b.dir, kGroup, "pong");
        ASSERT_EQ(sealed.st, 0);
        EXPECT_EQ(text_of(open(a.dir, kGroup, sealed.bytes).bytes), "pong");
    }
};

TEST_F(GroupEdgesTest, CreatingAnExistingGroupChangesNothing) {
    const Bytes tree_before = tree(a.dir, kGroup).bytes;
    EXPECT_EQ(create_group(a.dir, kGroup), 0);
    EXPECT_EQ(epoch_of(a), 1u);
    EXPECT_EQ(tree(a.dir, kGroup).bytes, tree_before);
    // B joined the group: creating it there is a no-op as well.
    EXPECT_EQ(create_group(b.dir, kGroup), 0);
    EXPECT_EQ(epoch_of(b), 1u);
    expect_group_works();
}

TEST_F(GroupEdgesTest, EveryLoadPutsTheJoinConfigurationInForce) {
    // A store that asks for encrypted handshake messages both ways (written
    // by something else) is overridden at the first load: A's commit still
    // goes out as a PublicMessage, and the store holds the engine's settings.
    const std::string engine_config = stored_join_config(a.dir);
    const std::string foreign =
        replaced(replaced(engine_config, "\"outgoing\":\"plaintext\"", "\"outgoing\":\"ciphertext\""),
                 "\"incoming\":\"mixed\"", "\"incoming\":\"ciphertext\"");
    ASSERT_TRUE(store_join_config(a.dir, foreign));
    ASSERT_TRUE(store_join_config(b.dir, foreign));

    Device c = device("c");
    AddOut added = add(a.dir, kGroup, key_package(c.dir).bytes);
    ASSERT_EQ(added.st, 0);
    EXPECT_TRUE(starts_with(added.commit, mls_header(kPublicMessage)));
    EXPECT_EQ(stored_join_config(a.dir), engine_config);
    // B accepts the PublicMessage: its load replaced "ciphertext only".
    EXPECT_EQ(apply(b.dir, kGroup, added.commit).epoch, 2u);
    EXPECT_EQ(stored_join_config(b.dir), engine_config);

    // Reading the epoch writes the configuration too.
    ASSERT_TRUE(store_join_config(a.dir, foreign));
    EXPECT_EQ(epoch_of(a), 2u);
    EXPECT_EQ(stored_join_config(a.dir), engine_config);
}

TEST_F(GroupEdgesTest, CommitsApplyOnceAndOnlyInTheirEpoch) {
    Device c = device("c");
    AddOut added = add(a.dir, kGroup, key_package(c.dir).bytes);
    ASSERT_EQ(added.st, 0);
    EpochOut first = apply(b.dir, kGroup, added.commit);
    ASSERT_EQ(first.st, 0);
    EXPECT_EQ(first.epoch, 2u);
    EXPECT_EQ(apply(b.dir, kGroup, added.commit).st, 2);
    EXPECT_EQ(epoch_of(b), 2u);
    // The committer has merged its own commit already.
    EXPECT_EQ(apply(a.dir, kGroup, added.commit).st, 2);
    EXPECT_EQ(epoch_of(a), 2u);
    // A group the device does not hold.
    EXPECT_EQ(apply(b.dir, "t_other", added.commit).st, 2);
    expect_group_works();
}

TEST_F(GroupEdgesTest, OpeningACommitAppliesIt) {
    Device c = device("c");
    AddOut added = add(a.dir, kGroup, key_package(c.dir).bytes);
    ASSERT_EQ(added.st, 0);
    EXPECT_EQ(open(b.dir, kGroup, added.commit).st, 2);  // no plaintext ...
    EXPECT_EQ(epoch_of(b), 2u);                          // ... but merged
    expect_group_works();
}

TEST_F(GroupEdgesTest, InputsOfTheWrongKind) {
    Device c = device("c");
    const Bytes kp_c = key_package(c.dir).bytes;
    Out app = seal(a.dir, kGroup, "application data");
    ASSERT_EQ(app.st, 0);
    AddOut added = add(a.dir, kGroup, kp_c);
    ASSERT_EQ(added.st, 0);
    // B is still in epoch 1, where app was sealed.

    EXPECT_EQ(apply(b.dir, kGroup, app.bytes).st, 2);          // not a commit
    EXPECT_EQ(apply(b.dir, kGroup, added.welcome).st, 2);      // a Welcome
    EXPECT_EQ(apply(b.dir, kGroup, kp_c).st, 2);               // a bare key package
    EXPECT_EQ(open(b.dir, kGroup, added.welcome).st, 2);
    EXPECT_EQ(open(b.dir, kGroup, Bytes{0x00}).st, 2);         // cut short
    EXPECT_EQ(join(c.dir, "c", added.commit).st, 2);           // expected a welcome
    EXPECT_EQ(join(c.dir, "c", app.bytes).st, 2);
    EXPECT_EQ(epoch_of(b), 1u);
    EXPECT_EQ(epoch(c.dir, kGroup).st, 2);

    // None of that disturbed B: the commit and the Welcome still work.
    EXPECT_EQ(apply(b.dir, kGroup, added.commit).epoch, 2u);
    ASSERT_EQ(join(c.dir, "c", added.welcome).st, 0);
    EXPECT_EQ(epoch_of(c), 2u);
}

TEST_F(GroupEdgesTest, ZeroLengthMessageFailsToOpenWithTwo) {
    unsigned char* p = nullptr;
    unsigned long long n = 0;
    const unsigned char scratch[1] = {0};
    EXPECT_EQ(vyn_mls_open_message(b.dir.c_str(), kGroup.c_str(), scratch, 0, &p, &n), 2);
}

TEST_F(GroupEdgesTest, BytesAfterAnObjectAreIgnored) {
    const Bytes junk = {0xde, 0xad, 0xbe, 0xef, 0x00};
    Out sealed = seal(a.dir, kGroup, "with a tail");
    ASSERT_EQ(sealed.st, 0);
    Out opened = open(b.dir, kGroup, concat(sealed.bytes, junk));
    ASSERT_EQ(opened.st, 0);
    EXPECT_EQ(text_of(opened.bytes), "with a tail");

    Device c = device("c");
    AddOut added = add(a.dir, kGroup, concat(key_package(c.dir).bytes, junk));
    ASSERT_EQ(added.st, 0);
    EXPECT_EQ(apply(b.dir, kGroup, concat(added.commit, junk)).epoch, 2u);
    Out joined = join(c.dir, "c", concat(added.welcome, junk));
    ASSERT_EQ(joined.st, 0);
    EXPECT_EQ(text_of(joined.bytes), kGroup);
    expect_group_works();
}

TEST_F(GroupEdgesTest, KeyPackagesThatAreRefused) {
    Device c = device("c");
    const Bytes kp = key_package(c.dir).bytes;
    ASSERT_GT(kp.size(), 100u);
    Bytes other_version = kp;
    other_version[1] = 0x02;
    Bytes bad_signature = kp;
    bad_signature.back() ^= 0x01;
    Bytes other_suite = kp;
    other_suite[3] = 0x02;
    const Bytes cut(kp.begin(), kp.end() - 1);
    const Bytes key_package_of_member = key_package(b.dir).bytes;  // B is in the group already

    struct Case {
        const char* name;
        Bytes kp;
    };
    for (const Case& k : std::vector<Case>{{"protocol version 2", other_version},
                                           {"signature changed", bad_signature},
                                           {"another cipher suite", other_suite},
                                           {"one byte short", cut},
                                           {"a member's signature key again", key_package_of_member}}) {
        EXPECT_EQ(add(a.dir, kGroup, k.kp).st, 2) << k.name;
        EXPECT_EQ(epoch_of(a), 1u) << k.name;
    }
    EXPECT_EQ(add(a.dir, "t_never_created", kp).st, 2);
    expect_group_works();
    // The key package itself is fine.
    EXPECT_EQ(add(a.dir, kGroup, kp).st, 0);
}

TEST_F(GroupEdgesTest, RemovalMatchesTheWholeSignatureKeyOnly) {
    std::string key_hex;
    for (unsigned char ch : b.key) {
        const char* digits = "0123456789abcdef";
        key_hex += digits[ch >> 4];
        key_hex += digits[ch & 15];
    }
    struct Case {
        const char* name;
        Bytes key;
    };
    const std::vector<Case> cases = {
        {"the committer's own key", a.key},
        {"the member's identity", bytes_of("bob")},
        {"the hex text of the key", bytes_of(key_hex)},
        {"the key and a line feed", concat(b.key, {'\n'})},
        {"the key less its last byte", Bytes(b.key.begin(), b.key.end() - 1)},
        {"unknown bytes", Bytes(32, 0x42)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(remove(a.dir, kGroup, c.key).st, 2) << c.name;
        EXPECT_EQ(epoch_of(a), 1u) << c.name;
    }
    expect_group_works();
    EXPECT_EQ(remove(a.dir, kGroup, b.key).st, 0);
    EXPECT_EQ(epoch_of(a), 2u);
}

TEST_F(GroupEdgesTest, WelcomeForAnotherDevicesKeyPackage) {
    Device c = device("c");
    Device d = device("d");
    AddOut added = add(a.dir, kGroup, key_package(c.dir).bytes);
    ASSERT_EQ(added.st, 0);
    key_package(d.dir);  // d holds key packages, but not the one the Welcome is for
    EXPECT_EQ(join(d.dir, "d", added.welcome).st, 2);
    EXPECT_EQ(epoch(d.dir, kGroup).st, 2);  // nothing stored
    // A fresh directory: the device is created, the join fails.
    const std::string fresh = (fs::path(tmp.path()) / "fresh").string();
    EXPECT_EQ(join(fresh, "e", added.welcome).st, 2);
    EXPECT_TRUE(fs::exists(fs::path(fresh) / "device.json"));
    EXPECT_EQ(epoch(fresh, kGroup).st, 2);

    ASSERT_EQ(join(c.dir, "c", added.welcome).st, 0);
    EXPECT_EQ(join(c.dir, "c", added.welcome).st, 2);  // the second time
    EXPECT_EQ(epoch_of(c), 2u);
}

TEST_F(GroupEdgesTest, StoreThatCannotBeWritten) {
    // A store that refuses writes refuses every operation that changes
    // something, while the reads (the epoch, the tree) still work: they find
    // the engine's configuration in place and write nothing. File modes do
    // not stop root; a file-size limit of one byte stops the write of
    // SQLite's journal for everyone.
    const unsigned long long before = epoch_of(a);
    const Bytes tree_before = tree(a.dir, kGroup).bytes;
    int rc = in_child([&] {
        std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit lim = {1, 1};
        if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) return 10;
        unsigned long long e = 0;
        if (vyn_mls_epoch(a.dir.c_str(), kGroup.c_str(), &e) != 0 || e != before) return 11;
        if (seal(a.dir, kGroup, "x").st != 2) return 12;
        const Out read_tree = tree(a.dir, kGroup);
        if (read_tree.st != 0 || read_tree.bytes != tree_before) return 13;
        if (create_group(a.dir, "t_new") != 2) return 14;
        return 0;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(epoch_of(a), before);
    EXPECT_EQ(tree(a.dir, kGroup).bytes, tree_before);
    EXPECT_EQ(epoch(a.dir, "t_new").st, 2);
    expect_group_works();
}

TEST_F(GroupEdgesTest, WipedKeyStoreStopsTheDeviceUntilTheKeyReturns) {
    Out blob = export_key(a.dir);
    ASSERT_EQ(blob.st, 0);
    ASSERT_EQ(vyn_mls_wipe_signature_keys(a.dir.c_str()), 0);

    EXPECT_EQ(epoch(a.dir, kGroup).st, 2);
    EXPECT_EQ(seal(a.dir, kGroup, "x").st, 2);
    EXPECT_EQ(key_package(a.dir).st, 2);
    EXPECT_EQ(export_key(a.dir).st, 2);  // nothing to export
    EXPECT_EQ(vyn_mls_wipe_signature_keys(a.dir.c_str()), 0);

    ASSERT_EQ(import_key(a.dir, blob.bytes), 0);
    EXPECT_EQ(export_key(a.dir).bytes, blob.bytes);
    EXPECT_EQ(epoch_of(a), 1u);
    expect_group_works();
}

TEST_F(GroupEdgesTest, WithoutItsKeyADeviceTakesInNothingItWouldAccept) {
    // A message, a commit and a Welcome that the devices would take are
    // refused while their signature keys are gone (refusing stale ones needs
    // no key, taking new ones does), and taken once the keys are back.
    Device c = device("carol");
    const Out sealed = seal(a.dir, kGroup, "hello");
    ASSERT_EQ(sealed.st, 0);
    const AddOut added = add(a.dir, kGroup, key_package(c.dir).bytes);
    ASSERT_EQ(added.st, 0);
    const Out b_key = export_key(b.dir);
    const Out c_key = export_key(c.dir);
    ASSERT_EQ(b_key.st, 0);
    ASSERT_EQ(c_key.st, 0);
    ASSERT_EQ(vyn_mls_wipe_signature_keys(b.dir.c_str()), 0);
    ASSERT_EQ(vyn_mls_wipe_signature_keys(c.dir.c_str()), 0);

    EXPECT_EQ(open(b.dir, kGroup, sealed.bytes).st, 2);
    EXPECT_EQ(apply(b.dir, kGroup, added.commit).st, 2);
    EXPECT_EQ(join(c.dir, "carol", added.welcome).st, 2);
    EXPECT_EQ(epoch(c.dir, kGroup).st, 2);

    ASSERT_EQ(import_key(b.dir, b_key.bytes), 0);
    ASSERT_EQ(import_key(c.dir, c_key.bytes), 0);
    EXPECT_EQ(text_of(open(b.dir, kGroup, sealed.bytes).bytes), "hello");
    const EpochOut applied = apply(b.dir, kGroup, added.commit);
    EXPECT_EQ(applied.st, 0);
    EXPECT_EQ(applied.epoch, 2u);
    EXPECT_EQ(join(c.dir, "carol", added.welcome).st, 0);
    EXPECT_EQ(epoch_of(c), 2u);
}

TEST_F(GroupEdgesTest, MalformedSignatureBlobsAreRefused) {
    Out blob = export_key(a.dir);
    ASSERT_EQ(blob.st, 0);
    const Bytes& good = blob.bytes;
    ASSERT_GT(good.size(), 22u);
    auto with = [&](size_t at, std::initializer_list<unsigned char> bytes) {
        Bytes b2 = good;
        size_t i = at;
        for (unsigned char ch : bytes) b2[i++] = ch;
        return b2;
    };
    const size_t len1 = size_t(good[12]) << 24 | size_t(good[13]) << 16 | size_t(good[14]) << 8 | good[15];
    struct Case {
        const char* name;
        Bytes blob;
    };
    const std::vector<Case> cases = {
        {"19 bytes", Bytes(good.begin(), good.begin() + 19)},
        {"another magic", with(0, {'V', 'Y', 'N', 'K', 'S', 'I', 'G', '2'})},
        {"version 01 00", with(8, {0x01, 0x00})},
        {"version 00 02", with(8, {0x00, 0x02})},
        {"len1 0", with(12, {0, 0, 0, 0})},
        {"len1 65537", with(12, {0, 1, 0, 1})},
        {"len1 past the end", with(12, {0, 0, 0xff, 0xff})},
        {"len2 0", with(16 + len1, {0, 0, 0, 0})},
        {"one byte too many", concat(good, {0})},
        {"one byte short", Bytes(good.begin(), good.end() - 1)},
        {"another device's key", export_key(b.dir).bytes},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(import_key(a.dir, c.blob), 2) << c.name;
        EXPECT_EQ(export_key(a.dir).bytes, good) << c.name;
    }
    EXPECT_EQ(import_key(a.dir, good), 0);  // the same key again is fine
    EXPECT_EQ(export_key(a.dir).bytes, good);
    expect_group_works();
}

}  // namespace
