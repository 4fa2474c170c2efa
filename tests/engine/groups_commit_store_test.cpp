// The device's own commits and their merges when the store refuses a write
// part-way through an add or a remove: the group is stored either before the
// commit or after its merge, never with the commit left pending, and it goes
// on working.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "engine/src/lib/device.h"
#include "engine/src/lib/groups.h"
#include "engine/src/lib/sqlite_store.h"
#include "tests/engine/ffi_client.h"
#include "tests/support/run_cli.h"

namespace {

namespace fs = std::filesystem;
using namespace ffitest;

const std::string kGroup = "t_commit_store";

engine::ByteSpan span_of(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }
engine::ByteSpan span_of(const Bytes& b) { return {b.data(), b.size()}; }

// The device's store with its n-th write (counting from 1) refused, as a
// full disk or an I/O error would refuse it.
class StoreRefusingWrite : public engine::SqliteStorage {
public:
    StoreRefusingWrite(const fs::path& file, int n)
        : SqliteStorage(engine::Connection::open(engine::sqlite_file_name(file), engine::kStoreOpenFlags)), n_(n) {}
    void apply(const mls::StorageBatch& batch) override {
        if (++writes_ == n_) throw mls::Error("disk I/O error");
        SqliteStorage::apply(batch);
    }

private:
    int n_;
    int writes_ = 0;
};

// True when the group stored in the directory has a commit of its own
// waiting to be merged.
bool commit_pending(const std::string& dir) {
    engine::Device device = engine::open_device(dir);
    const bool pending =
        mls::load_group(device.provider.store(), mls::to_bytes(kGroup)).pending_commit != nullptr;
    engine::release_device(std::move(device));
    return pending;
}

TEST(GroupCommitStore, RefusedWriteLeavesNoPendingCommit) {
    // A and B in the group, and X, whom the add adds and the remove removes.
    struct Op {
        const char* name;
        bool x_in_group;
        std::function<Bytes(engine::Device&, const Device& x)> run;  // the commit
    };
    const Op ops[] = {
        {"add", false,
         [](engine::Device& d, const Device& x) {
             return engine::add_member(d, span_of(kGroup), span_of(key_package(x.dir).bytes)).commit;
         }},
        {"remove", true,
         [](engine::Device& d, const Device& x) {
             return engine::remove_member(d, span_of(kGroup), span_of(x.key)).commit;
         }},
    };
    testsupport::TempDir tmp;
    for (const Op& op : ops) {
        // Write 1 is the first write of the operation; past its last write
        // the operation runs through.
        for (int n = 1; n <= 4; ++n) {
            SCOPED_TRACE(std::string(op.name) + ", write " + std::to_string(n) + " refused");
            const fs::path root = fs::path(tmp.path()) / (op.name + std::to_string(n));
            TwoMembers g;
            ASSERT_NO_FATAL_FAILURE(group_of_two(root, kGroup, g));
            const Device &a = g.a, &b = g.b;
            Device x = make_device(root / "x", "xavier");
            AddOut added;
            if (op.x_in_group) {
                added = add(a.dir, kGroup, key_package(x.dir).bytes);
                ASSERT_EQ(added.st, 0);
                ASSERT_EQ(apply(b.dir, kGroup, added.commit).st, 0);
            }
            const unsigned long long before = epoch(a.dir, kGroup).epoch;

            engine::Device faulty = engine::open_device(a.dir);
            faulty.provider.storage = std::make_unique<StoreRefusingWrite>(fs::path(a.dir) / engine::kStoreFileName, n);
            std::optional<Bytes> commit;
            try {
                commit = op.run(faulty, x);
            } catch (const engine::Failure&) {
            }
            engine::release_device(std::move(faulty));

            // Stored before the commit, or after its merge.
            EXPECT_EQ(epoch(a.dir, kGroup).epoch, before + (commit ? 1 : 0));
            EXPECT_FALSE(commit_pending(a.dir));
            if (n == 4) {
                EXPECT_TRUE(commit) << "the operation writes more often than the cases cover";
            }
            if (commit) {
                ASSERT_EQ(apply(b.dir, kGroup, *commit).epoch, before + 1);
            }

            // The group goes on: A sends, adds someone and sends again.
            Out sealed = seal(a.dir, kGroup, "after");
            ASSERT_EQ(sealed.st, 0);
            EXPECT_EQ(text_of(open(b.dir, kGroup, sealed.bytes).bytes), "after");
            Device y = make_device(root / "y", "yvonne");
            added = add(a.dir, kGroup, key_package(y.dir).bytes);
            ASSERT_EQ(added.st, 0);
            EXPECT_EQ(apply(b.dir, kGroup, added.commit).epoch, epoch(a.dir, kGroup).epoch);
            sealed = seal(a.dir, kGroup, "later");
            ASSERT_EQ(sealed.st, 0);
            EXPECT_EQ(text_of(open(b.dir, kGroup, sealed.bytes).bytes), "later");
        }
    }
}

}  // namespace
