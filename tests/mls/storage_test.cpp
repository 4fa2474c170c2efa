// Joining storage batches: what the joined batch stores, and the rows it
// no longer writes only to overwrite them.
#include "mls/storage.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using mls::Json;
using mls::StorageBatch;
using mls::Table;

// Keys are one-element JSON arrays, which describe reads back with key.at(0).
std::vector<Json> key(const char* k) { return {k}; }

// Each op as a short text, in order: "put GroupData a 1", "erase GroupData a".
std::vector<std::string> describe(const StorageBatch& b) {
    std::vector<std::string> out;
    for (const auto& op : b.ops) {
        std::string s = op.kind == mls::StorageOp::Kind::Put      ? "put"
                        : op.kind == mls::StorageOp::Kind::Delete ? "erase"
                                                                  : "other";
        // Only two tables appear here, so any table that is not GroupData prints as k.
        s += op.table == Table::GroupData ? " g " : " k ";
        s += op.key.at(0).get<std::string>();
        // Only puts carry a value, printed as its JSON dump, so "put g a 2" stores the integer 2.
        if (op.kind == mls::StorageOp::Kind::Put) s += " " + op.value.dump();
        out.push_back(s);
    }
    return out;
}

TEST(StorageBatchMerge, APutThatALaterPutReplacesIsLeftOut) {
    struct Case {
        const char* name;
        StorageBatch first, second;
        std::vector<std::string> joined;
    };
    std::vector<Case> cases;
    {
        Case c{"the same row twice", {}, {}, {"put g a 2"}};
        c.first.put(Table::GroupData, key("a"), 1);
        c.second.put(Table::GroupData, key("a"), 2);
        cases.push_back(std::move(c));
    }
    {
        // The first put of a is dropped because a later put replaces it, while b keeps its place
        // and the erase stays ahead of the new put.
        Case c{"replaced after an erase; other rows kept in order", {}, {}, {"put g b 1", "erase g a", "put g a 3"}};
        c.first.put(Table::GroupData, key("a"), 1);
        c.first.put(Table::GroupData, key("b"), 1);
        c.second.erase(Table::GroupData, key("a"));
        c.second.put(Table::GroupData, key("a"), 3);
        cases.push_back(std::move(c));
    }
    {
        Case c{"same key in another table", {}, {}, {"put g a 1", "put k a 2"}};
        c.first.put(Table::GroupData, key("a"), 1);
        c.second.put(Table::KeyPackages, key("a"), 2);
        cases.push_back(std::move(c));
    }
    {
        // Nothing writes a again after the erase, so both operations are kept.
        Case c{"erased and not written again", {}, {}, {"put g a 1", "erase g a"}};
        c.first.put(Table::GroupData, key("a"), 1);
        c.second.erase(Table::GroupData, key("a"));
        cases.push_back(std::move(c));
    }
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // What the two batches store one after the other ...
        mls::MemoryStorage apart;
        // Applying the batches one after the other gives the reference result.
        apart.apply(c.first);
        apart.apply(c.second);

        // joined starts as a copy of first, so merge changes only joined.
        StorageBatch joined = c.first;
        joined.merge(c.second);
        EXPECT_EQ(describe(joined), c.joined);
        // ... the joined batch stores too.
        mls::MemoryStorage together;
        together.apply(joined);
        // Both tables and both keys are compared, including rows the case never wrote, so each of
        // those must be the same in both storages.
        for (Table t : {Table::GroupData, Table::KeyPackages})
            for (const char* k : {"a", "b"}) EXPECT_EQ(together.get(t, key(k)), apart.get(t, key(k))) << k;
    }
}

}  // namespace
