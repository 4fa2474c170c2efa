// Several processes on one device directory: concurrent seals, and a worker
// killed at random moments in the middle of adds, removes and seals.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <random>
#include <stdlib.h>
#include <thread>

#include "tests/engine/engine_test_util.h"
#include "tests/engine/ffi_client.h"
#include "tests/support/run_cli.h"

namespace {

namespace fs = std::filesystem;
using namespace ffitest;

const std::string kGroup = "t_processes";

// What the worker needs from this process's environment (sanitizer options).
std::map<std::string, std::string> worker_env() {
    std::map<std::string, std::string> env;
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TMPDIR"})
        if (const char* v = std::getenv(name)) env[name] = v;
    return env;
}

std::string worker() { return enginetest::helper_path("engine_worker"); }

// A directory in memory (/dev/shm) when there is one: a SIGKILL loses
// nothing that the page cache holds, so the outcome is the same as on disk,
// without the cost of every transaction's fsync. flock works there as well.
class MemoryDir {
public:
    MemoryDir() {
        std::string templ = "/dev/shm/vyn-engine-test-XXXXXX";
        if (::mkdtemp(templ.data())) path_ = templ;
    }
    ~MemoryDir() {
        std::error_code ec;
        if (!path_.empty()) fs::remove_all(path_, ec);
    }
    // Empty when /dev/shm cannot be used.
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

class GroupProcessesTest : public ::testing::Test {
protected:
    MemoryDir mem;
    testsupport::TempDir tmp;
    Device a, b;

    fs::path root() const { return mem.path().empty() ? fs::path(tmp.path()) : mem.path(); }

    void SetUp() override {
        a = make_device(root() / "a", "alice");
        b = make_device(root() / "b", "bob");
        ASSERT_EQ(create_group(a.dir, kGroup), 0);
        AddOut added = add(a.dir, kGroup, key_package(b.dir).bytes);
        ASSERT_EQ(added.st, 0);
        ASSERT_EQ(join(b.dir, "bob", added.welcome).st, 0);
    }

    void expect_round_trip(const std::string& text) {
        Out sealed = seal(a.dir, kGroup, text);
        ASSERT_EQ(sealed.st, 0);
        Out opened = open(b.dir, kGroup, sealed.bytes);
        ASSERT_EQ(opened.st, 0);
        EXPECT_EQ(text_of(opened.bytes), text);
        sealed = seal(b.dir, kGroup, text + " back");
        ASSERT_EQ(sealed.st, 0);
        EXPECT_EQ(text_of(open(a.dir, kGroup, sealed.bytes).bytes), text + " back");
    }
};

TEST_F(GroupProcessesTest, ConcurrentSealsEachUseTheirOwnGeneration) {
    constexpr int kWorkers = 8;
    std::vector<testsupport::Child> children;
    for (int i = 0; i < kWorkers; ++i) {
        testsupport::RunOptions o;
        o.args = {"seal", a.dir, kGroup, "message " + std::to_string(i), (root() / ("out-" + std::to_string(i))).string()};
        o.env = worker_env();
        children.push_back(testsupport::start_program(worker(), o));
    }
    struct Sealed {
        long long returned_at;
        int index;
    };
    std::vector<Sealed> sealed;
    for (int i = 0; i < kWorkers; ++i) {
        testsupport::RunResult r = children[i].wait();
        ASSERT_TRUE(r.exit_code == 0 || r.exit_code == 2) << "worker " << i << ": " << r.exit_code << " " << r.err;
        if (r.exit_code == 0) sealed.push_back({std::stoll(r.out), i});
    }
    ASSERT_FALSE(sealed.empty());
    // B opens them in the order the seals returned: two seals that took the
    // same ratchet generation could not both be opened.
    std::sort(sealed.begin(), sealed.end(), [](const Sealed& x, const Sealed& y) { return x.returned_at < y.returned_at; });
    for (const Sealed& s : sealed) {
        const Bytes msg = [&] {
            std::string raw = enginetest::read_file(root() / ("out-" + std::to_string(s.index)));
            return Bytes(raw.begin(), raw.end());
        }();
        Out opened = open(b.dir, kGroup, msg);
        ASSERT_EQ(opened.st, 0) << "message " << s.index;
        EXPECT_EQ(text_of(opened.bytes), "message " + std::to_string(s.index));
    }
    expect_round_trip("after the crowd");
}

TEST_F(GroupProcessesTest, KilledWorkerLeavesAStoreAtAConsistentEpoch) {
    // The worker runs kOps operations on A's group in cycles of eight (add
    // X, three seals, remove X, three seals); the test kills it at random
    // moments and starts it again until it gets through. Meanwhile B follows
    // with what the worker handed out.
    constexpr int kOps = 200;
    constexpr int kKills = 6;
    const unsigned long long base = 1;  // A and B, after the add of B
    const fs::path work = root() / "work";
    fs::create_directories(work);
    Device x = make_device(root() / "x", "xavier");
    for (int j = 0; j < kOps / 8; ++j) {
        Out kp = key_package(x.dir);
        ASSERT_EQ(kp.st, 0);
        enginetest::write_file(work / ("kp-" + std::to_string(j)), text_of(kp.bytes));
    }
    enginetest::write_file(work / "member.key", text_of(x.key));

    auto is_commit_op = [](int i) { return i % 8 == 0 || i % 8 == 4; };
    auto record = [&](const std::string& name, int i) { return work / (name + "-" + std::to_string(i)); };
    // The commits whose operation has a record (or is known to be lost).
    auto commits_done = [&] {
        unsigned long long n = 0;
        for (int i = 0; i < kOps; ++i)
            if (is_commit_op(i) && (fs::exists(record("op", i)) || fs::exists(record("lost", i)))) ++n;
        return n;
    };

    // B takes in the records in order: commits are applied, messages opened.
    // It stops at a commit lost to a kill: the engine stores its commit
    // before handing it out, so a kill in between loses that epoch's commit.
    std::atomic<bool> worker_done{false};
    int followed = 0;
    bool lost = false;
    std::thread follower([&] {
        unsigned long long at_b = base;
        while (followed < kOps) {
            const bool finished = worker_done.load();
            if (fs::exists(record("lost", followed))) {
                lost = true;
                return;
            }
            if (!fs::exists(record("op", followed))) {
                if (finished) {
                    ADD_FAILURE() << "no record of operation " << followed;
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                continue;
            }
            const std::string raw = enginetest::read_file(record("op", followed));
            const Bytes bytes(raw.begin(), raw.end());
            if (is_commit_op(followed)) {
                EpochOut e = apply(b.dir, kGroup, bytes);
                if (e.st != 0 || e.epoch != ++at_b) {
                    ADD_FAILURE() << "operation " << followed << ": status " << e.st << ", epoch " << e.epoch;
                    return;
                }
            } else {
                Out opened = open(b.dir, kGroup, bytes);
                if (opened.st != 0 || text_of(opened.bytes) != "seal-" + std::to_string(followed)) {
                    ADD_FAILURE() << "operation " << followed << ": status " << opened.st;
                    return;
                }
            }
            ++followed;
        }
    });

    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> pause_ms(0, 250);
    testsupport::RunOptions o;
    o.args = {"loop", a.dir, kGroup, work.string(), std::to_string(kOps), std::to_string(base),
              (work / "member.key").string()};
    o.env = worker_env();
    int kills = 0;
    bool finished = false;
    for (int round = 0; round < 100 && !finished; ++round) {
        testsupport::Child child = testsupport::start_program(worker(), o);
        if (kills < kKills && child.wait_for_output("start", std::chrono::seconds(30))) {
            std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(rng)));
            child.signal(SIGKILL);
        }
        testsupport::RunResult r = child.wait();
        if (r.term_signal == SIGKILL) {
            ++kills;
            // The store opens, and its epoch counts every recorded commit,
            // or one more when the kill came between the store and the record.
            EpochOut e = epoch(a.dir, kGroup);
            EXPECT_EQ(e.st, 0) << "after kill " << kills;
            const unsigned long long done = base + commits_done();
            EXPECT_TRUE(e.epoch == done || e.epoch == done + 1) << e.epoch << " vs " << done;
            continue;
        }
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_NE(r.out.find("done"), std::string::npos);
        finished = true;
    }
    worker_done = true;
    follower.join();
    ASSERT_TRUE(finished);

    EpochOut final_epoch = epoch(a.dir, kGroup);
    ASSERT_EQ(final_epoch.st, 0);
    EXPECT_EQ(final_epoch.epoch, base + kOps / 4);
    RecordProperty("kills", kills);
    if (lost) {
        RecordProperty("commit_lost", 1);
        EXPECT_EQ(seal(a.dir, kGroup, "still works").st, 0);
        return;
    }
    EXPECT_EQ(followed, kOps);
    EXPECT_EQ(epoch(b.dir, kGroup).epoch, final_epoch.epoch);
    expect_round_trip("after the kills");
}

}  // namespace
