/*
 * Tests the SQLite-backed MLS store that engine::open_store creates, covering its schema and
 * migration history, its connection settings and how it encodes keys and values as compact JSON in
 * BLOB columns. It also covers the put, get, erase, append, list and clear semantics applied
 * through StorageBatch. Each test gets its own temporary directory from the fixture. Tests either
 * drive the store through the provider's store() or inspect the file through separate raw
 * connections. Migration tests build an older store by hand or tamper with a migrated one, and
 * check that a refused open leaves the file byte-identical. The last two tests start the
 * engine_store_writer helper as separate processes to check locking and that a killed writer's
 * batch lands all or nothing.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <thread>

#include "engine/src/lib/device.h"
#include "engine/src/lib/sqlite_store.h"
#include "tests/engine/engine_test_util.h"

namespace {

namespace fs = std::filesystem;
using engine::Connection;
using engine::Failure;
using engine::SqliteStorage;
using enginetest::raw;
using enginetest::scalar;
using mls::Json;
using mls::Table;

// Each test gets a fresh TempDir held by the fixture, so no two tests ever share a store file.
class SqliteStore : public ::testing::Test {
protected:
    testsupport::TempDir tmp;
    // Only a path: nothing creates the file until a test opens it.
    fs::path store() const { return fs::path(tmp.path()) / "mls.sqlite"; }
};

struct Column {
    std::string name, type;
    bool notnull;
    int pk;  // position in the primary key, 0 when not part of it
    bool operator==(const Column&) const = default;
};

std::vector<Column> columns_of(Connection& db, const std::string& table) {
    std::vector<Column> out;
    // notnull is quoted so it is read as the column name, not as SQLite's NOTNULL keyword.
    auto q = db.query("SELECT name, type, \"notnull\", pk FROM pragma_table_info(?1) ORDER BY cid");
    q.bind_text(1, table);
    while (q.step())
        out.push_back({q.column_text(0), q.column_text(1), q.column_int64(2) != 0, int(q.column_int64(3))});
    return out;
}

TEST_F(SqliteStore, FreshStoreHasTheTables) {
    // The returned provider is dropped at once; the file stays created and migrated for the raw
    // connection that follows.
    engine::open_store(store());
    auto db = raw(store());
    // Every data table ends with this same provider_version column, NOT NULL and outside the key.
    const Column pv{"provider_version", "INTEGER", true, 0};
    // table_info reports declared types as written, so storage_migrations must show INT4 and
    // VARCHAR(255); its columns and own_leaf_nodes.id are expected without NOT NULL.
    const std::vector<std::pair<std::string, std::vector<Column>>> want = {
        {"encryption_keys", {{"public_key", "BLOB", true, 1}, {"key_pair", "BLOB", true, 0}, pv}},
        {"epoch_key_pairs",
         {{"group_id", "BLOB", true, 1},
          {"epoch_id", "BLOB", true, 2},
          {"leaf_index", "INTEGER", true, 3},
          {"key_pairs", "BLOB", true, 0},
          pv}},
        {"group_data",
         {{"group_id", "BLOB", true, 1}, {"data_type", "TEXT", true, 2}, {"group_data", "BLOB", true, 0}, pv}},
        {"key_packages", {{"key_package_ref", "BLOB", true, 1}, {"key_package", "BLOB", true, 0}, pv}},
        {"own_leaf_nodes",
         {{"id", "INTEGER", false, 1}, {"group_id", "BLOB", true, 0}, {"leaf_node", "BLOB", true, 0}, pv}},
        {"proposals",
         {{"group_id", "BLOB", true, 1}, {"proposal_ref", "BLOB", true, 2}, {"proposal", "BLOB", true, 0}, pv}},
        {"psks", {{"psk_id", "BLOB", true, 1}, {"psk_bundle", "BLOB", true, 0}, pv}},
        {"signature_keys", {{"public_key", "BLOB", true, 1}, {"signature_key", "BLOB", true, 0}, pv}},
        {"storage_migrations",
         {{"version", "INT4", false, 1},
          {"name", "VARCHAR(255)", false, 0},
          {"applied_on", "VARCHAR(255)", false, 0},
          {"checksum", "VARCHAR(255)", false, 0}}},
    };
    // SCOPED_TRACE puts the table name into any failure, since all tables share one loop.
    for (const auto& [table, cols] : want) {
        SCOPED_TRACE(table);
        EXPECT_EQ(columns_of(*db, table), cols);
    }
    // Counting user tables (skipping SQLite's internal sqlite_ ones) proves the store has no
    // tables beyond those listed.
    EXPECT_EQ(scalar(*db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'"),
              int64_t(want.size()));
    // AUTOINCREMENT does not appear in table_info, so it is checked in the CREATE text kept in
    // sqlite_master.
    EXPECT_EQ(scalar(*db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'own_leaf_nodes' AND sql LIKE "
                          "'%AUTOINCREMENT%'"),
              1);

    // The history must hold one row per known migration, in version order, and nothing after the
    // last.
    auto q = db->query("SELECT version, name, applied_on, checksum FROM storage_migrations ORDER BY version");
    for (const auto& m : engine::store_migrations()) {
        ASSERT_TRUE(q.step());
        EXPECT_EQ(q.column_int64(0), m.version);
        EXPECT_EQ(q.column_text(1), m.name);
        // applied_on is only checked for presence, since its content is not fixed.
        EXPECT_FALSE(q.column_text(2).empty());
        EXPECT_EQ(q.column_text(3), engine::migration_checksum(m));
        // The checksum is stored as 64-character text equal to migration_checksum of the
        // migration.
        EXPECT_EQ(q.column_text(3).size(), 64u);
    }
    EXPECT_FALSE(q.step());
}

TEST_F(SqliteStore, ConnectionSettings) {
    // Opened without open_store, so the busy time-out checked below comes from opening the
    // connection, not from a migration.
    auto db = Connection::open(store().string(), engine::kStoreOpenFlags);
    // busy_timeout is in milliseconds; the concurrent-writer test relies on this wait instead of
    // an immediate busy error.
    EXPECT_EQ(scalar(*db, "PRAGMA busy_timeout"), 5000);
    // The exact flag value is pinned so any change to it shows up here.
    EXPECT_EQ(engine::kStoreOpenFlags, 0x8046);

    // The cache keeps 16 statements; a statement dropped from it while in use
    // stays usable.
    auto held = db->query("SELECT 1000");
    // Twenty distinct SQL texts overflow the cache and evict earlier entries while held has not
    // yet been stepped.
    for (int i = 0; i < 20; ++i) scalar(*db, "SELECT " + std::to_string(i));
    // After more distinct statements than it holds, the cache stays at its cap rather than
    // growing.
    EXPECT_EQ(db->cached_statements(), engine::kStatementCacheSize);
    ASSERT_TRUE(held.step());
    EXPECT_EQ(held.column_int64(0), 1000);
}

TEST_F(SqliteStore, EveryGroupDataKindIsAdmitted) {
    auto provider = engine::open_store(store());
    const std::vector<const char*> kinds = {
        mls::group_data::JoinConfig,          mls::group_data::Tree,
        mls::group_data::InterimTranscriptHash, mls::group_data::Context,
        mls::group_data::ConfirmationTag,     mls::group_data::GroupState,
        mls::group_data::MessageSecrets,      mls::group_data::ResumptionPskStore,
        mls::group_data::OwnLeafIndex,        mls::group_data::UseRatchetTreeExtension,
        mls::group_data::EpochSecrets,        mls::group_data::ApplicationExportTree,
    };
    // One batch per kind, so a refusal is reported against that single kind.
    for (const char* kind : kinds) {
        mls::StorageBatch b;
        b.put(Table::GroupData, {"g", kind}, kind);
        EXPECT_NO_THROW(provider.store().apply(b)) << kind;
    }
    mls::StorageBatch bad;
    // "bogus" is not an admitted data_type; the count that follows shows the refused batch added
    // nothing and each kind got its own row under group "g".
    bad.put(Table::GroupData, {"g", "bogus"}, 1);
    EXPECT_THROW(provider.store().apply(bad), mls::Error);
    EXPECT_EQ(provider.store().list(Table::GroupData, "g").size(), kinds.size());
}

// A store that has only the first migration, with one row of group state.
void make_first_version_store(const fs::path& p) {
    // Built by hand rather than with open_store, so only the first migration's SQL runs.
    auto db = Connection::open(p.string(), engine::kStoreOpenFlags);
    const auto& first = engine::store_migrations().at(0);
    db->execute(first.sql);
    // The history table is given the column types the schema test expects, plus one row with a
    // matching checksum, so open_store treats migration 1 as applied and runs only the later ones.
    db->execute("CREATE TABLE storage_migrations (version INT4 PRIMARY KEY, name VARCHAR(255), "
                "applied_on VARCHAR(255), checksum VARCHAR(255))");
    db->query("INSERT INTO storage_migrations VALUES (?1, ?2, ?3, ?4)")
        .bind_int64(1, first.version)
        .bind_text(2, first.name)
        .bind_text(3, "2024-01-01T00:00:00Z")
        .bind_text(4, engine::migration_checksum(first))
        .run();
    // Key and value are written as JSON text in blobs, the form the store itself writes; "\"g\""
    // is the JSON string g, read back later under key {"g","tree"}, and the trailing 1 is
    // provider_version.
    db->query("INSERT INTO group_data VALUES (?1, ?2, ?3, 1)")
        .bind_blob(1, std::string_view("\"g\""))
        .bind_text(2, "tree")
        .bind_blob(3, std::string_view("[1,2]"))
        .run();
}

TEST_F(SqliteStore, SecondMigrationKeepsGroupState) {
    make_first_version_store(store());
    {
        auto db = raw(store());
        // Before the second migration the table itself rejects application_export_tree, so its
        // acceptance after open_store shows the migration changed what group_data admits.
        EXPECT_THROW(db->execute("INSERT INTO group_data VALUES (x'00', 'application_export_tree', x'00', 1)"),
                     Failure);
    }
    // This open applies the remaining migration; the tree row written under the first version must
    // survive it.
    auto provider = engine::open_store(store());
    EXPECT_EQ(provider.store().get(Table::GroupData, {"g", "tree"}), Json::parse("[1,2]"));
    mls::StorageBatch b;
    b.put(Table::GroupData, {"g", mls::group_data::ApplicationExportTree}, "t");
    EXPECT_NO_THROW(provider.store().apply(b));
    auto db = raw(store());
    EXPECT_EQ(scalar(*db, "SELECT COUNT(*) FROM storage_migrations"), 2);
    // Migration 1 keeps its original applied_on text, so migrating adds history rows rather than
    // rewriting them.
    EXPECT_EQ(scalar(*db, "SELECT applied_on = '2024-01-01T00:00:00Z' FROM storage_migrations WHERE version = 1"), 1);
}

TEST_F(SqliteStore, DisagreeingHistoryIsRefused) {
    struct Case {
        const char* name;
        const char* sql;
        const char* error;
    };
    // Each case corrupts one aspect of a fully migrated store's history; error is a fragment
    // expected in the Failure message.
    const std::vector<Case> cases = {
        {"changed checksum", "UPDATE storage_migrations SET checksum = 'abc' WHERE version = 1", "checksum"},
        {"changed name", "UPDATE storage_migrations SET name = 'other' WHERE version = 2", "applied as 'other'"},
        {"unknown migration",
         "INSERT INTO storage_migrations VALUES (3, 'later', '2030-01-01T00:00:00Z', 'x')", "V3 is unknown"},
        {"older migration missing", "DELETE FROM storage_migrations WHERE version = 1", "missing from the store"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A separate file per case keeps one case's tampering away from the next.
        fs::path p = fs::path(tmp.path()) / ("s" + std::to_string(n++) + ".sqlite");
        engine::open_store(p);
        raw(p)->execute(c.sql);
        // Snapshot of the file after tampering; the refused open must not change a single byte,
        // whether by migrating or by repairing the history.
        const std::string before = enginetest::read_file(p);
        try {
            engine::open_store(p);
            // Reached only when open_store returned instead of throwing.
            ADD_FAILURE() << "opened";
        } catch (const Failure& e) {
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
        }
        EXPECT_EQ(enginetest::read_file(p), before) << "a refused store stays as it was";
    }
}

TEST_F(SqliteStore, StoresCompactJsonInBlobColumns) {
    auto provider = engine::open_store(store());
    auto& s = provider.store();
    // An object as group id shows a key part may be any JSON value, not only a string.
    const Json gid = Json::object({{"id", "abc"}});
    // Given here in b, a order; the stored text checked below lists a before b, so the stored form
    // does not keep the order given.
    const Json value = {{"b", {1, 2}}, {"a", "x y"}};
    mls::StorageBatch b;
    b.put(Table::EpochKeyPairs, {gid, "e1", 3}, value);
    b.put(Table::GroupData, {gid, mls::group_data::Tree}, value);
    // Only the BLOB storage of the key that signature_key_id produces is checked, not its content.
    b.put(Table::SignatureKeys, {mls::signature_key_id(mls::Bytes{1, 2})}, value);
    s.apply(b);

    auto db = raw(store());
    auto q = db->query(
        "SELECT typeof(group_id), group_id, typeof(epoch_id), epoch_id, typeof(leaf_index), leaf_index, "
        "typeof(key_pairs), key_pairs, provider_version FROM epoch_key_pairs");
    ASSERT_TRUE(q.step());
    EXPECT_EQ(q.column_text(0), "blob");
    EXPECT_EQ(q.column_text(1), "{\"id\":\"abc\"}");
    EXPECT_EQ(q.column_text(2), "blob");
    // A string key part is stored as its JSON text, quotes included.
    EXPECT_EQ(q.column_text(3), "\"e1\"");
    EXPECT_EQ(q.column_text(4), "integer");
    // An integer key part goes into the INTEGER column as a number, not as JSON text.
    EXPECT_EQ(q.column_int64(5), 3);
    EXPECT_EQ(q.column_text(6), "blob");
    EXPECT_EQ(q.column_text(7), "{\"a\":\"x y\",\"b\":[1,2]}");
    EXPECT_EQ(q.column_int64(8), 1);
    EXPECT_EQ(scalar(*db, "SELECT typeof(data_type) = 'text' AND data_type = 'tree' FROM group_data"), 1);
    EXPECT_EQ(scalar(*db, "SELECT typeof(public_key) = 'blob' FROM signature_keys"), 1);

    EXPECT_EQ(s.get(Table::EpochKeyPairs, {gid, "e1", 3}), value);
    // Lookups match the whole key, so a key differing only in leaf_index finds nothing.
    EXPECT_EQ(s.get(Table::EpochKeyPairs, {gid, "e1", 4}), std::nullopt);
}

// Text values, most of them hex, are stored as the compact JSON text of the
// value, escapes and all, and read back as the same value; stored texts
// with escapes or around a string are read as JSON.
TEST_F(SqliteStore, TextValuesKeepTheirJsonForm) {
    auto provider = engine::open_store(store());
    auto& s = provider.store();
    const std::vector<Json> key = {"g", mls::group_data::Tree};
    // Covers empty and hex text, characters that need JSON escapes (quote, backslash, control
    // characters, an embedded NUL kept by giving the length 5), DEL and a two-byte UTF-8
    // character.
    const std::string values[] = {
        "", "00ff17ab", "x y/z~", "quote \" in", "back\\slash", "tab\tnew\nline", std::string("nul\0x", 5),
        "\x01\x1f", "del \x7f", "caf\xc3\xa9",
    };
    auto db = raw(store());
    for (const auto& v : values) {
        SCOPED_TRACE(Json(v).dump());
        mls::StorageBatch b;
        b.put(Table::GroupData, key, v);
        s.apply(b);
        // stored_text returns the column's raw text, which must equal Json(v).dump() exactly.
        EXPECT_EQ(s.stored_text(Table::GroupData, key), Json(v).dump());
        EXPECT_EQ(s.get(Table::GroupData, key), Json(v));
    }

    struct Stored {
        std::string text;
        std::optional<Json> read;  // nullopt: refused
    };
    const Stored stored[] = {
        {R"("ab\u0041")", Json("abA")},
        {R"( "ab" )", Json("ab")},
        {R"("a\"b")", Json("a\"b")},
        {R"("a"b")", std::nullopt},
        {R"(")", std::nullopt},
        {R"("ab)", std::nullopt},
    };
    for (const auto& k : stored) {
        SCOPED_TRACE(k.text);
        // The UPDATE has no WHERE, so it rewrites the single row written above under key.
        db->query("UPDATE group_data SET group_data = ?1").bind_blob(1, k.text).run();
        if (k.read)
            EXPECT_EQ(s.get(Table::GroupData, key), *k.read);
        else
            EXPECT_THROW(s.get(Table::GroupData, key), mls::Error);
    }
}

TEST_F(SqliteStore, PutGetDeleteOnEveryKeyedTable) {
    auto provider = engine::open_store(store());
    auto& s = provider.store();
    // Every table addressed by a full key; OwnLeafNodes is left out because it is only appended to
    // and listed.
    const std::vector<std::pair<Table, std::vector<Json>>> keys = {
        {Table::EncryptionKeyPairs, {"pk"}},
        {Table::EpochKeyPairs, {"g", "e", 0}},
        {Table::GroupData, {"g", mls::group_data::Context}},
        {Table::KeyPackages, {"ref"}},
        {Table::QueuedProposals, {"g", "pref"}},
        {Table::Psks, {"psk"}},
        {Table::SignatureKeys, {"sig"}},
    };
    for (const auto& [t, key] : keys) {
        SCOPED_TRACE(int(t));
        mls::StorageBatch put;
        put.put(t, key, "v1");
        // A second put of the same key in one batch replaces the first, so the read gives v2.
        put.put(t, key, "v2");  // replaces
        s.apply(put);
        EXPECT_EQ(s.get(t, key), Json("v2"));
        mls::StorageBatch del;
        del.erase(t, key);
        // Erasing an absent row is not an error, so the repeated erase still lets the batch apply.
        del.erase(t, key);  // no row is fine
        s.apply(del);
        EXPECT_EQ(s.get(t, key), std::nullopt);
    }
    // A key with the wrong number of columns or a wrong column type.
    mls::StorageBatch bad;
    // The third part of an epoch_key_pairs key is leaf_index and must be an integer.
    bad.put(Table::EpochKeyPairs, {"g", "e", "not a number"}, 1);
    EXPECT_THROW(s.apply(bad), mls::Error);
    // group_data takes exactly two key parts with a string second part; a wrong key throws even on
    // a read.
    EXPECT_THROW(s.get(Table::GroupData, {"g"}), mls::Error);
    EXPECT_THROW(s.get(Table::GroupData, {"g", 5}), mls::Error);
}

TEST_F(SqliteStore, ListsAndClears) {
    auto provider = engine::open_store(store());
    auto& s = provider.store();
    mls::StorageBatch b;
    // Appended rows for group g come back from list in the order appended.
    for (int i = 0; i < 3; ++i) b.append(Table::OwnLeafNodes, {"g"}, {{"leaf", i}});
    b.append(Table::OwnLeafNodes, {"h"}, "other group");
    // r2 is put before r1, yet list returns [ref, proposal] pairs with r1 first, so the result
    // does not follow put order.
    b.put(Table::QueuedProposals, {"g", "r2"}, "p2");
    b.put(Table::QueuedProposals, {"g", "r1"}, "p1");
    b.put(Table::QueuedProposals, {"h", "r1"}, "ph");
    b.put(Table::GroupData, {"g", mls::group_data::Tree}, 1);
    b.put(Table::GroupData, {"h", mls::group_data::Tree}, 2);
    s.apply(b);

    EXPECT_EQ(s.list(Table::OwnLeafNodes, "g"),
              (std::vector<Json>{{{"leaf", 0}}, {{"leaf", 1}}, {{"leaf", 2}}}));
    EXPECT_EQ(s.list(Table::QueuedProposals, "g"),
              (std::vector<Json>{Json::array({"r1", "p1"}), Json::array({"r2", "p2"})}));

    mls::StorageBatch clear;
    // Each clear removes only group g's rows from its table; the checks after it show group h's
    // rows remain.
    clear.clear(Table::OwnLeafNodes, {"g"});
    clear.clear(Table::QueuedProposals, {"g"});
    clear.clear(Table::GroupData, {"g"});
    s.apply(clear);
    EXPECT_TRUE(s.list(Table::OwnLeafNodes, "g").empty());
    EXPECT_TRUE(s.list(Table::QueuedProposals, "g").empty());
    EXPECT_EQ(s.get(Table::GroupData, {"g", mls::group_data::Tree}), std::nullopt);
    EXPECT_EQ(s.list(Table::OwnLeafNodes, "h"), std::vector<Json>{"other group"});
    EXPECT_EQ(s.list(Table::QueuedProposals, "h").size(), 1u);
    EXPECT_EQ(s.get(Table::GroupData, {"h", mls::group_data::Tree}), Json(2));
}

TEST_F(SqliteStore, ReadsOnlyProviderVersionOne) {
    auto provider = engine::open_store(store());
    mls::StorageBatch b;
    b.put(Table::Psks, {"a"}, 1);
    b.append(Table::OwnLeafNodes, {"g"}, 1);
    provider.store().apply(b);
    auto db = raw(store());
    // Rows rewritten behind the store with provider_version 2 become invisible to get and list.
    db->execute("UPDATE psks SET provider_version = 2; UPDATE own_leaf_nodes SET provider_version = 2");
    EXPECT_EQ(provider.store().get(Table::Psks, {"a"}), std::nullopt);
    EXPECT_TRUE(provider.store().list(Table::OwnLeafNodes, "g").empty());
}

TEST_F(SqliteStore, BatchIsAllOrNothing) {
    auto provider = engine::open_store(store());
    auto& s = provider.store();
    mls::StorageBatch seed;
    seed.put(Table::Psks, {"kept"}, "old");
    s.apply(seed);

    // Each case places one failing operation mid-batch, after an overwrite, an insert and an
    // append, and before another put.
    const std::vector<std::pair<const char*, std::function<void(mls::StorageBatch&)>>> failing = {
        {"check constraint", [](mls::StorageBatch& b) { b.put(Table::GroupData, {"g", "bogus"}, 1); }},
        {"bad key", [](mls::StorageBatch& b) { b.put(Table::Psks, {}, 1); }},
        {"value not serialisable", [](mls::StorageBatch& b) { b.put(Table::Psks, {"x"}, "\xff"); }},
        {"append to a keyed table", [](mls::StorageBatch& b) { b.append(Table::Psks, {"x"}, 1); }},
    };
    for (const auto& [name, add_bad] : failing) {
        SCOPED_TRACE(name);
        mls::StorageBatch b;
        b.put(Table::Psks, {"kept"}, "new");
        b.put(Table::Psks, {"a"}, 1);
        b.append(Table::OwnLeafNodes, {"g"}, 1);
        add_bad(b);
        b.put(Table::Psks, {"b"}, 2);
        EXPECT_THROW(s.apply(b), mls::Error);
        // The overwrite of kept earlier in the same batch was undone along with everything else.
        EXPECT_EQ(s.get(Table::Psks, {"kept"}), Json("old"));
        EXPECT_EQ(s.get(Table::Psks, {"a"}), std::nullopt);
        EXPECT_TRUE(s.list(Table::OwnLeafNodes, "g").empty());
    }
    // The connection is usable again afterwards (no transaction left open).
    mls::StorageBatch ok;
    // This apply succeeds only if the failed applies left no transaction open.
    ok.put(Table::Psks, {"a"}, 1);
    s.apply(ok);
    EXPECT_EQ(s.get(Table::Psks, {"a"}), Json(1));
}

TEST_F(SqliteStore, ReadOnlyConnection) {
    engine::open_store(store());
    {
        // Scoped so the writing provider's connection closes before the read-only open.
        auto p = engine::open_store(store());
        mls::StorageBatch b;
        b.put(Table::Psks, {"a"}, 1);
        p.store().apply(b);
    }
    // A SQLite URI filename that opens the same file read-only.
    const std::string uri = "file:" + store().string() + "?mode=ro";
    auto db = Connection::open(uri, engine::kStoreOpenFlags);
    // run_migrations on an up-to-date store has nothing to write, so it succeeds on a read-only
    // connection.
    EXPECT_NO_THROW(engine::run_migrations(*db));  // up to date: nothing to write
    // The storage is built straight from the connection, skipping open_store.
    SqliteStorage s(std::move(db));
    EXPECT_EQ(s.get(Table::Psks, {"a"}), Json(1));
    mls::StorageBatch b;
    b.put(Table::Psks, {"b"}, 2);
    // The write fails on the read-only connection and surfaces as mls::Error, not as Failure.
    EXPECT_THROW(s.apply(b), mls::Error);

    // A store that needs a migration cannot be opened read-only.
    fs::path old = fs::path(tmp.path()) / "old.sqlite";
    make_first_version_store(old);
    auto ro = Connection::open("file:" + old.string() + "?mode=ro", engine::kStoreOpenFlags);
    // A pending migration needs a write, so run_migrations throws Failure.
    EXPECT_THROW(engine::run_migrations(*ro), Failure);
}

TEST_F(SqliteStore, OpenFailureIsSqliteText) {
    // The store's path is a directory.
    fs::create_directories(store());
    try {
        engine::open_store(store());
        ADD_FAILURE() << "opened";
    } catch (const Failure& e) {
        EXPECT_NE(std::string(e.what()).find("unable to open"), std::string::npos) << e.what();
    }
    // A parent that cannot be created (a file stands in its place).
    enginetest::write_file(fs::path(tmp.path()) / "file", "x");
    // The failure surfaces as engine::Failure rather than as another exception type.
    EXPECT_THROW(engine::open_store(fs::path(tmp.path()) / "file" / "sub" / "mls.sqlite"), Failure);
}

// Separate processes on one store: SQLite's locks and the busy time-out
// order them, and a killed writer leaves the state before or after its batch.
TEST_F(SqliteStore, ConcurrentWritersAllSucceed) {
    // The store does not exist yet: the writers also race to create and
    // migrate it.
    std::vector<testsupport::Child> children;
    for (int i = 0; i < 3; ++i) {
        testsupport::RunOptions o;
        // Arguments: the shared store, a distinct prefix per writer, 10 batches of 50 rows.
        o.args = {store().string(), "w" + std::to_string(i), "10", "50"};
        children.push_back(testsupport::start_program(enginetest::helper_path("engine_store_writer"), o));
    }
    for (auto& c : children) {
        auto r = c.wait();
        // r.err holds the helper's standard error, where it prints any exception it caught.
        EXPECT_EQ(r.exit_code, 0) << r.err;
    }
    // Distinct prefixes mean no row overwrites another: 3 writers × 10 batches × 50 rows = 1500
    // rows, so any lost write lowers the count.
    EXPECT_EQ(enginetest::count_rows(store(), "psks"), 3 * 10 * 50);
    // Racing opens must record each migration once; a duplicate or missing history row changes
    // this count.
    EXPECT_EQ(enginetest::count_rows(store(), "storage_migrations"), int64_t(engine::store_migrations().size()));
}

TEST_F(SqliteStore, KilledWriterLeavesBeforeOrAfter) {
    engine::open_store(store());
    // A single batch of 20000 rows, large enough for the kill to land while it is being applied.
    const int64_t n = 20000;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        testsupport::RunOptions o;
        o.args = {store().string(), "k" + std::to_string(round), "1", std::to_string(n)};
        auto child = testsupport::start_program(enginetest::helper_path("engine_store_writer"), o);
        // The helper prints "applying" right before apply, so the kill comes after the store is
        // open and migrated.
        ASSERT_TRUE(child.wait_for_output("applying", std::chrono::seconds(30)));
        // The delay grows 5, 15, 25 ms across rounds so the kill lands at different points of the
        // write.
        std::this_thread::sleep_for(std::chrono::milliseconds(5 + 10 * round));
        child.signal(SIGKILL);
        child.wait();
        // The next open rolls back a half-written batch.
        auto provider = engine::open_store(store());
        auto db = raw(store());
        // psk_id holds JSON text, so the pattern starts with a quote character: "k0-% matches the
        // ids of round 0.
        auto q = db->query("SELECT COUNT(*) FROM psks WHERE CAST(psk_id AS TEXT) LIKE ?1");
        q.bind_text(1, "\"k" + std::to_string(round) + "-%");
        ASSERT_TRUE(q.step());
        int64_t rows = q.column_int64(0);
        // 0 means killed before the commit and n means after it; any count in between would be a
        // partial batch.
        EXPECT_TRUE(rows == 0 || rows == n) << rows;
    }
}

}  // namespace
