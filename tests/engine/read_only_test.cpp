// Operations that only read, and refusals, leave the store untouched: no
// write transaction, so mls.sqlite keeps its bytes and its modification
// time. And a device that replays a log of entries it has handled still
// applies the new commit at its end.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>

#include "tests/engine/engine_test_util.h"
#include "tests/engine/ffi_client.h"

namespace {

namespace fs = std::filesystem;
using namespace ffitest;

const std::string kGroup = "t_read";

struct StoreSnapshot {
    std::string bytes;
    struct timespec mtime {};
    std::set<std::string> files;
};

StoreSnapshot snapshot(const std::string& dir) {
    StoreSnapshot s;
    s.bytes = enginetest::read_file(fs::path(dir) / "mls.sqlite");
    struct stat st {};
    EXPECT_EQ(::stat((dir + "/mls.sqlite").c_str(), &st), 0);
    s.mtime = st.st_mtim;
    s.files = enginetest::dir_names(dir);
    return s;
}

// A creates the group and adds B (epoch 1), then C (epoch 2); B follows.
// The log keeps every commit with its Welcome, as the service would.
class ReadOnlyTest : public ::testing::Test {
protected:
    testsupport::TempDir tmp;
    Device a, b, c;
    struct Entry {
        Bytes commit, welcome;
    };
    std::vector<Entry> log;
    Bytes message_of_epoch_1;

    void SetUp() override {
        TwoMembers g;
        ASSERT_NO_FATAL_FAILURE(group_of_two(tmp.path(), kGroup, g));
        a = g.a;
        b = g.b;
        const AddOut& toB = g.added;
        c = make_device(fs::path(tmp.path()) / "c", "carol");
        message_of_epoch_1 = seal(a.dir, kGroup, "epoch one").bytes;
        AddOut toC = add(a.dir, kGroup, key_package(c.dir).bytes);
        ASSERT_EQ(toC.st, 0);
        ASSERT_EQ(apply(b.dir, kGroup, toC.commit).epoch, 2u);
        log = {{toB.commit, toB.welcome}, {toC.commit, toC.welcome}};
    }
};

TEST_F(ReadOnlyTest, ReadsAndRefusalsWriteNothing) {
    const Out tree_now = tree(b.dir, kGroup);
    ASSERT_EQ(tree_now.st, 0);
    // A moves on by two commits that B does not apply: the second is of an
    // epoch B has not reached.
    Device d = make_device(fs::path(tmp.path()) / "d", "dave");
    Device e = make_device(fs::path(tmp.path()) / "e", "erin");
    ASSERT_EQ(add(a.dir, kGroup, key_package(d.dir).bytes).st, 0);
    const AddOut of_epoch_3 = add(a.dir, kGroup, key_package(e.dir).bytes);
    ASSERT_EQ(of_epoch_3.st, 0);

    // The refusals run on a store whose join configuration differs from the
    // engine's: any load of the group would write the engine's over it, so a
    // refusal that came only after loading would change the store.
    const std::string engine_config = enginetest::stored_join_config(b.dir);
    const std::string other_config =
        enginetest::replaced(engine_config, "\"out_of_order_tolerance\":5", "\"out_of_order_tolerance\":6");
    struct Case {
        const char* name;
        std::function<int()> run;  // the status
        int want;                  // 2: a refusal, on the other configuration
    };
    const Case cases[] = {
        {"epoch", [&] { return int(epoch(b.dir, kGroup).st); }, 0},
        {"ratchet tree", [&] { return int(tree(b.dir, kGroup).st); }, 0},
        {"create an existing group", [&] { return int(create_group(b.dir, kGroup)); }, 0},
        {"commit already applied", [&] { return int(apply(b.dir, kGroup, log[1].commit).st); }, 2},
        {"commit of an earlier epoch", [&] { return int(apply(b.dir, kGroup, log[0].commit).st); }, 2},
        {"commit of a later epoch", [&] { return int(apply(b.dir, kGroup, of_epoch_3.commit).st); }, 2},
        {"commit for a group not held", [&] { return int(apply(b.dir, "t_other", log[1].commit).st); }, 2},
        {"message of an epoch left", [&] { return int(open(b.dir, kGroup, message_of_epoch_1).st); }, 2},
        {"welcome already used", [&] { return int(join(b.dir, "bob", log[0].welcome).st); }, 2},
        {"welcome for another device", [&] { return int(join(b.dir, "bob", log[1].welcome).st); }, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(enginetest::store_join_config(b.dir, c.want == 0 ? engine_config : other_config));
        const StoreSnapshot before = snapshot(b.dir);
        EXPECT_EQ(c.run(), c.want);
        const StoreSnapshot after = snapshot(b.dir);
        EXPECT_TRUE(after.bytes == before.bytes) << "the store changed";
        EXPECT_EQ(after.mtime.tv_sec, before.mtime.tv_sec);
        EXPECT_EQ(after.mtime.tv_nsec, before.mtime.tv_nsec);
        EXPECT_EQ(after.files, before.files);  // no journal left behind
    }
    EXPECT_EQ(epoch(b.dir, kGroup).epoch, 2u);
    EXPECT_EQ(tree(b.dir, kGroup).bytes, tree_now.bytes);
}

TEST_F(ReadOnlyTest, ReplayedLogThenANewCommit) {
    Device d = make_device(fs::path(tmp.path()) / "d", "dave");
    AddOut toD = add(a.dir, kGroup, key_package(d.dir).bytes);
    ASSERT_EQ(toD.st, 0);
    // B replays the whole log as a catch-up does: the Welcome, then the
    // commit of each entry. Only the last commit is new to it.
    log.push_back({toD.commit, toD.welcome});
    for (size_t i = 0; i < log.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(join(b.dir, "bob", log[i].welcome).st, 2);
        const EpochOut applied = apply(b.dir, kGroup, log[i].commit);
        EXPECT_EQ(applied.st, i + 1 < log.size() ? 2 : 0);
        if (applied.st == 0) {
            EXPECT_EQ(applied.epoch, 3u);
        }
    }
    EXPECT_EQ(epoch(b.dir, kGroup).epoch, 3u);
    // The group works in the new epoch.
    const Out sealed = seal(a.dir, kGroup, "epoch three");
    ASSERT_EQ(sealed.st, 0);
    EXPECT_EQ(text_of(open(b.dir, kGroup, sealed.bytes).bytes), "epoch three");
}

}  // namespace
