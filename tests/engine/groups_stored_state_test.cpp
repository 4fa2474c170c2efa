// A group's stored state is read back only with the integers it was written
// with: a copied or damaged mls.sqlite whose state holds a float, a negative
// or an out-of-range value where a fixed-width integer belongs is refused as
// malformed (status 2), and the refusal writes nothing.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/src/lib/device.h"
#include "engine/src/lib/dir_lock.h"
#include "engine/src/lib/groups.h"
#include "tests/engine/engine_test_util.h"
#include "tests/engine/ffi_client.h"

namespace {

namespace fs = std::filesystem;
using namespace ffitest;
using mls::Json;

const std::string kGroup = "t_stored";

using enginetest::group_item;
using Item = enginetest::StoredDoc;
// The store holds one row of epoch key pairs.
const Item kEpochKeyPairs{"epoch_key_pairs", "epoch_key_pairs", "key_pairs", "1"};

std::string stored(const std::string& dir, const Item& item) {
    const std::string text = enginetest::stored_doc(dir, item);
    EXPECT_FALSE(text.empty()) << item.name;
    return text;
}

void store(const std::string& dir, const Item& item, const std::string& text) {
    ASSERT_TRUE(enginetest::store_doc(dir, item, text)) << item.name;
    ASSERT_EQ(stored(dir, item), text) << item.name;
}

// The engine's failure text of loading the group.
std::string load_failure(const std::string& dir) {
    try {
        engine::Device device = engine::open_device(dir);
        engine::DirectoryLock lock(device.directory);
        engine::load_group(device, engine::ByteSpan(reinterpret_cast<const uint8_t*>(kGroup.data()), kGroup.size()));
    } catch (const engine::Failure& e) {
        return e.what();
    }
    return "(loads)";
}

// B in a group of two, its state holding every integer the loader reads.
class StoredGroupState : public ::testing::Test {
protected:
    testsupport::TempDir tmp;
    Device a, b;
    fs::path b_store;
    Out first;
    std::string prepared;  // B's store as each case starts from it

    void SetUp() override {
        TwoMembers g;
        ASSERT_NO_FATAL_FAILURE(group_of_two(tmp.path(), kGroup, g));
        a = g.a;
        b = g.b;
        b_store = fs::path(b.dir) / "mls.sqlite";
        // B opens A's second message first: B's state then holds A's
        // ratchets with a kept key for the first. Its resumption PSK store,
        // empty under the engine's configuration, is given one entry so that
        // its epoch is read too.
        first = seal(a.dir, kGroup, "one");
        const Out second = seal(a.dir, kGroup, "two");
        ASSERT_EQ(first.st, 0);
        ASSERT_EQ(second.st, 0);
        ASSERT_EQ(text_of(open(b.dir, kGroup, second.bytes).bytes), "two");
        ASSERT_EQ(stored(b.dir, kPsks), "[]");
        ASSERT_NO_FATAL_FAILURE(store(b.dir, kPsks, "[[0,\"" + std::string(64, 'a') + "\"]]"));
        ASSERT_EQ(load_failure(b.dir), "(loads)");
        prepared = enginetest::read_file(b_store);
    }

    // The prepared store with the item's document replaced by `doc` is
    // refused with `error`, by every operation that loads the group, and
    // nothing is written.
    void expect_refused(const Item& item, const Json& doc, const std::string& error) {
        enginetest::write_file(b_store, prepared);
        ASSERT_NO_FATAL_FAILURE(store(b.dir, item, doc.dump()));
        const std::string before = enginetest::read_file(b_store);
        EXPECT_EQ(load_failure(b.dir), error);
        EXPECT_EQ(seal(b.dir, kGroup, "x").st, 2);
        EXPECT_EQ(tree(b.dir, kGroup).st, 2);
        EXPECT_TRUE(enginetest::read_file(b_store) == before) << "the store changed";
    }

    // The prepared store is whole: the kept key opens A's first message, and
    // B's own message opens at A.
    void expect_prepared_works() {
        enginetest::write_file(b_store, prepared);
        EXPECT_EQ(text_of(open(b.dir, kGroup, first.bytes).bytes), "one");
        const Out reply = seal(b.dir, kGroup, "three");
        ASSERT_EQ(reply.st, 0);
        EXPECT_EQ(text_of(open(a.dir, kGroup, reply.bytes).bytes), "three");
    }

    static inline const Item kPsks = group_item("resumption_psk_store");
    static inline const Item kSecrets = group_item("message_secrets");
};

TEST_F(StoredGroupState, IntegersThatAreNotTheStoredTypeAreRefused) {
    enum class Type { u32, u64, size };
    struct Field {
        const char* name;  // as the failure names it
        Item item;
        const char* pointer;  // into the item's document
        Type type;
    };
    const Item join_config = group_item("join_group_config");
    const std::vector<Field> fields = {
        {"own_leaf_index", group_item("own_leaf_index"), "", Type::u32},
        {"padding_size", join_config, "/padding_size", Type::u32},
        {"max_past_epochs", join_config, "/max_past_epochs", Type::u32},
        {"number_of_resumption_psks", join_config, "/number_of_resumption_psks", Type::u32},
        {"out_of_order_tolerance", join_config, "/sender_ratchet/out_of_order_tolerance", Type::u32},
        {"maximum_forward_distance", join_config, "/sender_ratchet/maximum_forward_distance", Type::u32},
        {"n_leaves", kSecrets, "/secret_tree/n_leaves", Type::u32},
        {"width", kSecrets, "/secret_tree/width", Type::size},
        {"secret tree node", kSecrets, "/secret_tree/nodes/0/0", Type::size},
        {"ratchet leaf", kSecrets, "/secret_tree/ratchets/0/0", Type::u32},
        {"ratchet next", kSecrets, "/secret_tree/ratchets/0/2/next", Type::u64},
        {"kept generation", kSecrets, "/secret_tree/ratchets/0/2/kept/0/0", Type::u32},
        {"resumption PSK epoch", kPsks, "/0/0", Type::u64},
        {"epoch key pair node", kEpochKeyPairs, "/0/0", Type::u32},
    };
    for (const Field& f : fields) {
        enginetest::write_file(b_store, prepared);
        const std::string original = stored(b.dir, f.item);
        const Json doc = Json::parse(original);
        const Json::json_pointer at(f.pointer);
        ASSERT_TRUE(doc.at(at).is_number_unsigned()) << f.name << " in " << original;
        const uint64_t value = doc.at(at).get<uint64_t>();
        // The value as a float (which a conversion would take as it is), a
        // negative, and one past the type's range (for uint32 the value plus
        // 2^32, which a conversion would wrap back to it; past uint64 JSON
        // has only floats).
        const std::vector<Json> bad = {
            Json(double(value)),
            Json(-1),
            f.type == Type::u32 ? Json(value + (uint64_t(1) << 32)) : Json::parse("18446744073709551616"),
        };
        for (const Json& v : bad) {
            SCOPED_TRACE(std::string(f.name) + " = " + v.dump());
            Json changed = doc;
            changed[at] = v;
            expect_refused(f.item, changed, std::string("storage: ") + f.name + " is not an integer in range");
        }
    }
    expect_prepared_works();
}

TEST_F(StoredGroupState, SecretTreeOfAnotherLeafCountIsRefused) {
    // A leaf count that fits its type but is not the tree's (2); from 2^31
    // on, the tree arithmetic on it would overflow.
    const Json doc = Json::parse(stored(b.dir, kSecrets));
    for (uint32_t n : {4u, 0x80000000u, 0xffffffffu}) {
        SCOPED_TRACE(n);
        Json changed = doc;
        changed["secret_tree"]["n_leaves"] = n;
        expect_refused(kSecrets, changed, "storage: malformed secret tree");
    }
    expect_prepared_works();
}

}  // namespace
