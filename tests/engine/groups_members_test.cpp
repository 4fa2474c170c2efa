// Groups of two and three devices, each in a directory of its own, driven
// through the engine's C interface only.
#include <gtest/gtest.h>

#include "tests/engine/ffi_client.h"
#include "tests/support/run_cli.h"

namespace {

namespace fs = std::filesystem;
using namespace ffitest;

const std::string kGroup = "t_members";

class GroupMembersTest : public ::testing::Test {
protected:
    testsupport::TempDir tmp;
    fs::path root() const { return tmp.path(); }

    void expect_epoch(const Device& d, unsigned long long want) {
        EpochOut e = epoch(d.dir, kGroup);
        ASSERT_EQ(e.st, 0) << d.dir;
        EXPECT_EQ(e.epoch, want) << d.dir;
    }

    void expect_delivers(const Device& from, const std::vector<const Device*>& to, const std::string& text) {
        Out sealed = seal(from.dir, kGroup, text);
        ASSERT_EQ(sealed.st, 0);
        EXPECT_TRUE(starts_with(sealed.bytes, mls_header(kPrivateMessage)));
        for (const Device* d : to) {
            Out opened = open(d->dir, kGroup, sealed.bytes);
            ASSERT_EQ(opened.st, 0) << d->dir;
            EXPECT_EQ(text_of(opened.bytes), text);
        }
    }
};

TEST_F(GroupMembersTest, ThreeDevicesAddJoinTalkAndRemove) {
    Device a = make_device(root() / "a", "alice");
    Device b = make_device(root() / "b", "bob");
    Device c = make_device(root() / "c", "carol");

    ASSERT_EQ(create_group(a.dir, kGroup), 0);
    expect_epoch(a, 0);

    // A adds B: the commit goes out as a PublicMessage, the Welcome carries
    // the tree, and A is in the new epoch when the call returns.
    Out kp_b = key_package(b.dir);
    ASSERT_EQ(kp_b.st, 0);
    EXPECT_TRUE(starts_with(kp_b.bytes, {0x00, 0x01, 0x00, 0x01}));  // a bare KeyPackage
    Out tree_before = tree(a.dir, kGroup);
    ASSERT_EQ(tree_before.st, 0);
    AddOut added_b = add_ex(a.dir, kGroup, kp_b.bytes);
    ASSERT_EQ(added_b.st, 0);
    EXPECT_TRUE(starts_with(added_b.commit, mls_header(kPublicMessage)));
    EXPECT_TRUE(starts_with(added_b.welcome, mls_header(kWelcome)));
    EXPECT_TRUE(starts_with(added_b.group_info, mls_header(kGroupInfo)));
    EXPECT_EQ(added_b.tree, tree_before.bytes);  // the epoch before the add
    expect_epoch(a, 1);
    Out tree_after = tree(a.dir, kGroup);
    ASSERT_EQ(tree_after.st, 0);
    EXPECT_NE(tree_after.bytes, tree_before.bytes);
    EXPECT_GT(tree_after.bytes.size(), tree_before.bytes.size());

    Out joined = join(b.dir, "ignored", added_b.welcome);
    ASSERT_EQ(joined.st, 0);
    EXPECT_EQ(text_of(joined.bytes), kGroup);
    expect_epoch(b, 1);
    Out tree_at_b = tree(b.dir, kGroup);
    ASSERT_EQ(tree_at_b.st, 0);
    EXPECT_EQ(tree_at_b.bytes, tree_after.bytes);

    expect_delivers(a, {&b}, "hello bob");
    expect_delivers(b, {&a}, "hello alice");
    expect_delivers(a, {&b}, "second from alice");

    // A adds C; B follows by applying the commit.
    Out kp_c = key_package(c.dir);
    ASSERT_EQ(kp_c.st, 0);
    AddOut added_c = add(a.dir, kGroup, kp_c.bytes);
    ASSERT_EQ(added_c.st, 0);
    EpochOut applied = apply(b.dir, kGroup, added_c.commit);
    ASSERT_EQ(applied.st, 0);
    EXPECT_EQ(applied.epoch, 2u);
    ASSERT_EQ(join(c.dir, "carol", added_c.welcome).st, 0);
    for (const Device* d : {&a, &b, &c}) expect_epoch(*d, 2);

    expect_delivers(a, {&b, &c}, "to all three");
    expect_delivers(c, {&a, &b}, "carol here");
    Out from_epoch_2 = seal(b.dir, kGroup, "sent in epoch 2");
    ASSERT_EQ(from_epoch_2.st, 0);

    // A removes C by its signature key; B applies the commit.
    Out tree_with_c = tree(a.dir, kGroup);
    AddOut removed = remove_ex(a.dir, kGroup, c.key);
    ASSERT_EQ(removed.st, 0);
    EXPECT_TRUE(starts_with(removed.commit, mls_header(kPublicMessage)));
    EXPECT_TRUE(starts_with(removed.group_info, mls_header(kGroupInfo)));
    EXPECT_EQ(removed.tree, tree_with_c.bytes);
    applied = apply(b.dir, kGroup, removed.commit);
    ASSERT_EQ(applied.st, 0);
    EXPECT_EQ(applied.epoch, 3u);
    for (const Device* d : {&a, &b}) expect_epoch(*d, 3);

    // The removed member cannot read what follows.
    Out after = seal(a.dir, kGroup, "without carol");
    ASSERT_EQ(after.st, 0);
    EXPECT_EQ(open(c.dir, kGroup, after.bytes).st, 2);
    EXPECT_EQ(text_of(open(b.dir, kGroup, after.bytes).bytes), "without carol");

    // A message of a past epoch cannot be opened once the group moved on.
    EXPECT_EQ(open(a.dir, kGroup, from_epoch_2.bytes).st, 2);
    expect_epoch(a, 3);
    expect_delivers(b, {&a}, "still talking");
}

TEST_F(GroupMembersTest, RemovedLeafStaysBlankAndLaterLeavesKeepTheirIndex) {
    // Leaves 1 and 2 are B and C; after B's removal leaf 1 is blank and C is
    // still found (and removed) by its key.
    Device a = make_device(root() / "a", "alice");
    Device b = make_device(root() / "b", "bob");
    Device c = make_device(root() / "c", "carol");
    ASSERT_EQ(create_group(a.dir, kGroup), 0);
    for (const Device* d : {&b, &c}) {
        Out kp = key_package(d->dir);
        AddOut added = add(a.dir, kGroup, kp.bytes);
        ASSERT_EQ(added.st, 0);
        if (d == &c) {
            ASSERT_EQ(apply(b.dir, kGroup, added.commit).st, 0);
        }
        ASSERT_EQ(join(d->dir, "x", added.welcome).st, 0);
    }
    Out removed_b = remove(a.dir, kGroup, b.key);
    ASSERT_EQ(removed_b.st, 0);
    EpochOut at_c = apply(c.dir, kGroup, removed_b.bytes);
    ASSERT_EQ(at_c.st, 0);
    EXPECT_EQ(at_c.epoch, 3u);
    EXPECT_EQ(remove(a.dir, kGroup, b.key).st, 2);  // gone: no leaf has that key now
    Out removed_c = remove(a.dir, kGroup, c.key);
    ASSERT_EQ(removed_c.st, 0);
    expect_epoch(a, 4);
}

}  // namespace
