// The C interface's argument checks and its statuses: what is refused before
// any work (1, nothing touched), what fails in the operation (2), and the
// length limits of identities and group ids.
#include <gtest/gtest.h>

#include <functional>

#include "tests/engine/ffi_client.h"
#include "tests/support/run_cli.h"

namespace {

namespace fs = std::filesystem;
using namespace ffitest;

// Concatenates n copies of s, so repeat("a", 129) gives 129 bytes; n of 0 or less gives an empty
// string.
std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// One character that takes three bytes: 42 of them plus two ASCII bytes make 128 bytes and 43 make
// 129, so the length cases can tell a byte limit from a character limit.
const std::string kEuro = "\xE2\x82\xAC";  // three bytes

// Each test gets a fresh temporary directory, and every device directory is made under root().
class FfiArgsTest : public ::testing::Test {
protected:
    testsupport::TempDir tmp;
    fs::path root() const { return tmp.path(); }
};

// Every refused call names a directory that does not exist yet: it must
// still not exist afterwards (no store opened or created).
TEST_F(FfiArgsTest, MalformedArgumentsGiveOneAndTouchNothing) {
    // Output slots shared by all the cases; the lambdas capture them by reference.
    unsigned char* p = nullptr;
    unsigned long long n = 0, e = 0;
    unsigned char *p2 = nullptr, *p3 = nullptr, *p4 = nullptr;
    unsigned long long n2 = 0, n3 = 0, n4 = 0;
    // A non-empty four-byte input, so that in each case only the argument named in the case is
    // wrong.
    const unsigned char kp[4] = {0, 1, 0, 1};
    const char* g = "t_group";
    // Ends in byte 0xff, which never occurs in valid UTF-8.
    const char* bad = "t_\xff";
    // One byte over the 128-byte limit, as is euros43 (43 × 3 = 129 bytes).
    const std::string id129 = repeat("a", 129);
    const std::string euros43 = repeat(kEuro, 43);

    struct Case {
        const char* name;
        // Takes the directory so that each case can be run against a path of its own.
        std::function<MlsStatus(const char* dir)> call;
    };
    // Each case is a call that would be valid but for one argument, so status 1 can come only from
    // that argument.
    const std::vector<Case> cases = {
        {"ensure: null dir", [&](const char*) { return vyn_mls_ensure_device(nullptr, "a", &p, &n); }},
        {"ensure: null identity", [&](const char* d) { return vyn_mls_ensure_device(d, nullptr, &p, &n); }},
        {"ensure: empty identity", [&](const char* d) { return vyn_mls_ensure_device(d, "", &p, &n); }},
        {"ensure: 129-byte identity", [&](const char* d) { return vyn_mls_ensure_device(d, id129.c_str(), &p, &n); }},
        {"ensure: 43 three-byte characters",
         [&](const char* d) { return vyn_mls_ensure_device(d, euros43.c_str(), &p, &n); }},
        {"ensure: identity not utf-8", [&](const char* d) { return vyn_mls_ensure_device(d, "\xc3(", &p, &n); }},
        {"ensure: null out", [&](const char* d) { return vyn_mls_ensure_device(d, "a", nullptr, &n); }},
        {"ensure: null out length", [&](const char* d) { return vyn_mls_ensure_device(d, "a", &p, nullptr); }},
        {"key package: null out", [&](const char* d) { return vyn_mls_key_package(d, nullptr, &n); }},
        {"create: empty group id", [&](const char* d) { return vyn_mls_create_group(d, ""); }},
        {"create: null group id", [&](const char* d) { return vyn_mls_create_group(d, nullptr); }},
        {"create: group id not utf-8", [&](const char* d) { return vyn_mls_create_group(d, bad); }},
        {"epoch: null out", [&](const char* d) { return vyn_mls_epoch(d, g, nullptr); }},
        {"epoch: group id not utf-8", [&](const char* d) { return vyn_mls_epoch(d, bad, &e); }},
        {"add: null key package", [&](const char* d) { return vyn_mls_add_member(d, g, nullptr, 4, &p, &n, &p2, &n2); }},
        {"add: empty key package", [&](const char* d) { return vyn_mls_add_member(d, g, kp, 0, &p, &n, &p2, &n2); }},
        {"add: null welcome out", [&](const char* d) { return vyn_mls_add_member(d, g, kp, 4, &p, &n, nullptr, &n2); }},
        {"add_ex: null tree length",
         [&](const char* d) {
             // The twelve-argument form: every pointer is valid except the last, the tree length.
             return vyn_mls_add_member_ex(d, g, kp, 4, &p, &n, &p2, &n2, &p3, &n3, &p4, nullptr);
         }},
        {"remove: empty key", [&](const char* d) { return vyn_mls_remove_member(d, g, kp, 0, &p, &n); }},
        {"remove: null key", [&](const char* d) { return vyn_mls_remove_member(d, g, nullptr, 32, &p, &n); }},
        {"remove_ex: null group info out",
         [&](const char* d) { return vyn_mls_remove_member_ex(d, g, kp, 4, &p, &n, nullptr, &n3, &p4, &n4); }},
        {"apply: empty commit", [&](const char* d) { return vyn_mls_apply_commit(d, g, kp, 0, &e); }},
        {"apply: null epoch out", [&](const char* d) { return vyn_mls_apply_commit(d, g, kp, 4, nullptr); }},
        {"seal: empty plaintext", [&](const char* d) { return vyn_mls_seal(d, g, kp, 0, &p, &n); }},
        {"seal: null plaintext", [&](const char* d) { return vyn_mls_seal(d, g, nullptr, 1, &p, &n); }},
        {"open: null message", [&](const char* d) { return vyn_mls_open_message(d, g, nullptr, 0, &p, &n); }},
        {"open: null out", [&](const char* d) { return vyn_mls_open_message(d, g, kp, 4, nullptr, &n); }},
        {"tree: null out length", [&](const char* d) { return vyn_mls_ratchet_tree(d, g, &p, nullptr); }},
        {"join: empty identity", [&](const char* d) { return vyn_mls_join_welcome(d, "", kp, 4, &p, &n); }},
        {"join: 129-byte identity",
         [&](const char* d) { return vyn_mls_join_welcome(d, id129.c_str(), kp, 4, &p, &n); }},
        {"join: empty welcome", [&](const char* d) { return vyn_mls_join_welcome(d, "b", kp, 0, &p, &n); }},
        {"import: empty blob", [&](const char* d) { return vyn_mls_import_signature_key(d, kp, 0); }},
        {"import: null blob", [&](const char* d) { return vyn_mls_import_signature_key(d, nullptr, 22); }},
        {"export: null out", [&](const char* d) { return vyn_mls_export_signature_key(d, nullptr, &n); }},
        {"wipe: null dir", [&](const char*) { return vyn_mls_wipe_signature_keys(nullptr); }},
        {"seal: dir not utf-8",
         [&](const char* d) { return vyn_mls_seal((std::string(d) + "\xff").c_str(), g, kp, 4, &p, &n); }},
    };
    // Gives the cases directories dir0, dir1, …, so a directory wrongly created by one case cannot
    // be mistaken for another's.
    int i = 0;
    for (const Case& c : cases) {
        const fs::path dir = root() / ("dir" + std::to_string(i++));
        // Status 1 means the call was refused before any work.
        EXPECT_EQ(c.call(dir.c_str()), 1) << c.name;
        // A refused call must not have opened or created a store.
        EXPECT_FALSE(fs::exists(dir)) << c.name;
    }
    // Also covers the cases that pass a null or altered directory instead of d: nothing at all may
    // appear under root.
    EXPECT_TRUE(fs::is_empty(root()));
}

// With no device in the directory, every operation but ensure_device fails in the operation (2),
// and none of them creates the directory.
TEST_F(FfiArgsTest, DirectoryWithoutDeviceFailsWithTwoAndStaysEmpty) {
    const std::string d = (root() / "nodevice").string();
    const Bytes some = {0, 1, 0, 1};
    EXPECT_EQ(key_package(d).st, 2);
    EXPECT_EQ(create_group(d, "t_g"), 2);
    EXPECT_EQ(epoch(d, "t_g").st, 2);
    EXPECT_EQ(add(d, "t_g", some).st, 2);
    EXPECT_EQ(remove(d, "t_g", some).st, 2);
    EXPECT_EQ(apply(d, "t_g", some).st, 2);
    EXPECT_EQ(seal(d, "t_g", "x").st, 2);
    EXPECT_EQ(open(d, "t_g", some).st, 2);
    EXPECT_EQ(tree(d, "t_g").st, 2);
    EXPECT_EQ(import_key(d, some), 2);
    EXPECT_EQ(export_key(d).st, 2);  // nothing to export
    // Wiping keys that were never stored succeeds and still creates nothing.
    EXPECT_EQ(vyn_mls_wipe_signature_keys(d.c_str()), 0);
    EXPECT_FALSE(fs::exists(d));

    // ensure_device creates the device there instead.
    Out created = ensure_device(d, "alice");
    ASSERT_EQ(created.st, 0);
    // The key comes back as 64 characters of hex text; make_device decodes it into 32 bytes.
    EXPECT_EQ(created.bytes.size(), 64u);
    EXPECT_TRUE(fs::exists(fs::path(d) / "device.json"));
    // Opening it again gives the same key whatever identity is passed.
    EXPECT_EQ(ensure_device(d, "someone else").bytes, created.bytes);
}

// Each identity is tried with ensure_device and then with join, in separate directories.
TEST_F(FfiArgsTest, IdentityLengthCountsBytes) {
    struct Case {
        const char* name;
        std::string identity;
        MlsStatus want;
    };
    const std::vector<Case> cases = {
        {"1 byte", "a", 0},
        {"128 bytes", repeat("b", 128), 0},
        {"42 three-byte characters", repeat(kEuro, 42) + "xx", 0},
        {"0 bytes", "", 1},
        {"129 bytes", repeat("c", 129), 1},
        {"43 three-byte characters", repeat(kEuro, 43), 1},
    };
    int i = 0;
    for (const Case& c : cases) {
        const fs::path dir = root() / ("id" + std::to_string(i++));
        EXPECT_EQ(ensure_device(dir.string(), c.identity).st, c.want) << c.name;
        EXPECT_EQ(fs::exists(dir / "device.json"), c.want == 0) << c.name;
        // Joining checks the identity the same way, before anything else.
        const fs::path jdir = root() / ("join" + std::to_string(i));
        Out j = join(jdir.string(), c.identity, {0, 1, 0, 3});
        // {0, 1, 0, 3} is mls_header(kWelcome) with no body: a valid identity passes the argument
        // checks and then fails in parsing (2), while an invalid one is refused first (1).
        EXPECT_EQ(j.st, c.want == 0 ? 2 : 1) << c.name;
        // A join with a valid identity creates the device directory even when the Welcome is
        // refused.
        EXPECT_EQ(fs::exists(jdir), c.want == 0) << c.name;
    }
}

// An empty group id is refused as an argument by create (1), but one over 128 bytes fails only in
// the operation (2), and epoch and seal give 2 for both.
TEST_F(FfiArgsTest, GroupIdLengthCountsBytes) {
    const std::string d = (root() / "dev").string();
    ASSERT_EQ(ensure_device(d, "alice").st, 0);
    struct Case {
        const char* name;
        std::string group;
        MlsStatus create, epoch;
    };
    const std::vector<Case> cases = {
        {"1 byte", "t", 0, 0},
        {"128 bytes", repeat("g", 128), 0, 0},
        {"42 three-byte characters and 2", repeat(kEuro, 42) + "gg", 0, 0},
        {"0 bytes", "", 1, 2},
        {"129 bytes", repeat("h", 129), 2, 2},
        {"43 three-byte characters", repeat(kEuro, 43), 2, 2},
    };
    for (const Case& c : cases) {
        // The cases share one device, so each accepted id creates a group beside the earlier ones.
        EXPECT_EQ(create_group(d, c.group), c.create) << c.name;
        EpochOut e = epoch(d, c.group);
        EXPECT_EQ(e.st, c.epoch) << c.name;
        if (e.st == 0) {
            // A newly created group is at epoch 0.
            EXPECT_EQ(e.epoch, 0u) << c.name;
        }
        // Sealing fails exactly where reading the epoch does, because the group either exists or
        // it does not.
        EXPECT_EQ(seal(d, c.group, "x").st, c.epoch) << c.name;
    }
    EXPECT_EQ(epoch(d, "t_never_created").st, 2);
}

// Passing a null pointer, with any length, must return without crashing.
TEST_F(FfiArgsTest, FreeIgnoresNullAndZeroLength) {
    vyn_mls_free(nullptr, 0);
    vyn_mls_free(nullptr, 16);
    unsigned char local[4] = {1, 2, 3, 4};
    // The buffer is on the stack; with length 0, free must not release it or write to it, which
    // local[0] then checks.
    vyn_mls_free(local, 0);  // length 0: nothing is released
    EXPECT_EQ(local[0], 1);
}

}  // namespace
