#include "engine/src/lib/sqlite_store.h"

#include <openssl/evp.h>

#include <ctime>
#include <optional>

namespace engine {

std::string sqlite_file_name(const std::filesystem::path& path) {
    std::string name = path.string();
    if (name.rfind("file:", 0) == 0) return "./" + name;
    return name;
}

// ---------------------------------------------------------------- Query

Query::Query(Connection& db, std::shared_ptr<Statement> st) : db_(&db), st_(std::move(st)) {}

Query::~Query() {
    if (!st_) return;
    sqlite3_reset(st_->get());
    sqlite3_clear_bindings(st_->get());
}

namespace {
void check_bind(Connection& db, int rc) {
    if (rc != SQLITE_OK) db.fail();
}
}  // namespace

Query& Query::bind_blob(int i, std::span<const uint8_t> v) {
    // An empty span may have a null data pointer, which SQLite would bind as
    // NULL; an empty blob is bound as a zero-length blob instead.
    if (v.empty()) return bind_zeroblob(i, 0);
    check_bind(*db_, sqlite3_bind_blob64(st_->get(), i, v.data(), v.size(), SQLITE_TRANSIENT));
    return *this;
}

Query& Query::bind_blob(int i, std::string_view v) {
    return bind_blob(i, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(v.data()), v.size()));
}

Query& Query::bind_text(int i, std::string_view v) {
    check_bind(*db_, sqlite3_bind_text64(st_->get(), i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
    return *this;
}

Query& Query::bind_int64(int i, int64_t v) {
    check_bind(*db_, sqlite3_bind_int64(st_->get(), i, v));
    return *this;
}

Query& Query::bind_null(int i) {
    check_bind(*db_, sqlite3_bind_null(st_->get(), i));
    return *this;
}

Query& Query::bind_zeroblob(int i, int n) {
    check_bind(*db_, sqlite3_bind_zeroblob(st_->get(), i, n));
    return *this;
}

bool Query::step() {
    int rc = sqlite3_step(st_->get());
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    db_->fail();
}

void Query::run() {
    while (step()) {
    }
}

int Query::column_type(int i) const { return sqlite3_column_type(st_->get(), i); }

int64_t Query::column_int64(int i) const { return sqlite3_column_int64(st_->get(), i); }

std::string Query::column_text(int i) const {
    const void* p = sqlite3_column_blob(st_->get(), i);
    int n = sqlite3_column_bytes(st_->get(), i);
    if (!p || n <= 0) return {};
    return std::string(static_cast<const char*>(p), size_t(n));
}

mls::Bytes Query::column_blob(int i) const {
    const void* p = sqlite3_column_blob(st_->get(), i);
    int n = sqlite3_column_bytes(st_->get(), i);
    if (!p || n <= 0) return {};
    const auto* b = static_cast<const uint8_t*>(p);
    return mls::Bytes(b, b + n);
}

// ----------------------------------------------------------- Connection

namespace {

// SQLite counts every allocation under a global mutex unless told not to,
// and nothing here reads those counts. Every engine call opens the store
// afresh, and parsing the schema on open makes hundreds of allocations. The
// setting can only be made before SQLite initialises; when something in
// the process already used SQLite, the call is refused and the default stays.
void configure_sqlite_once() {
    static const bool configured = [] {
        sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
        return true;
    }();
    (void)configured;
}

}  // namespace

std::unique_ptr<Connection> Connection::open(const std::string& name, int flags) {
    configure_sqlite_once();
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        std::string text = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        sqlite3_close_v2(db);
        throw Failure(text);
    }
    std::unique_ptr<Connection> conn(new Connection(db));
    if (sqlite3_extended_result_codes(db, 1) != SQLITE_OK || sqlite3_busy_timeout(db, kBusyTimeoutMs) != SQLITE_OK)
        conn->fail();
    return conn;
}

Connection::~Connection() {
    cache_.clear();
    sqlite3_close_v2(db_);
}

Query Connection::query(std::string_view sql) {
    for (auto it = cache_.begin(); it != cache_.end(); ++it) {
        if (it->first == sql) {
            cache_.splice(cache_.begin(), cache_, it);
            return Query(*this, cache_.front().second);
        }
    }
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v3(db_, sql.data(), int(sql.size()), SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK) {
        sqlite3_finalize(st);
        fail();
    }
    if (!st) throw Failure("empty statement");
    cache_.emplace_front(std::string(sql), std::make_shared<Statement>(st));
    // A Query still holding an evicted statement keeps it alive until done.
    while (cache_.size() > kStatementCacheSize) cache_.pop_back();
    return Query(*this, cache_.front().second);
}

void Connection::execute(const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
        std::string text = err ? err : sqlite3_errmsg(db_);
        sqlite3_free(err);
        throw Failure(text);
    }
}

int64_t Connection::changes() const { return sqlite3_changes64(db_); }

void Connection::fail() const { throw Failure(sqlite3_errmsg(db_)); }

// ----------------------------------------------------------- Transaction

Transaction::Transaction(Connection& db) : db_(db) { db_.execute("BEGIN IMMEDIATE"); }

Transaction::~Transaction() {
    if (!open_) return;
    // Nothing to report from here: the caller is already failing, and a
    // connection whose rollback failed is closed by its owner anyway.
    sqlite3_exec(db_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
}

void Transaction::commit() {
    db_.execute("COMMIT");
    open_ = false;
}

ReadTransaction::ReadTransaction(Connection& db) : db_(db) { db_.execute("BEGIN DEFERRED"); }

ReadTransaction::~ReadTransaction() {
    // A transaction that only read has nothing to keep or undo; ending it
    // only releases the shared lock. Should the end fail, the rollback makes
    // sure no transaction stays open for the writes that may follow.
    if (sqlite3_exec(db_.handle(), "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
        sqlite3_exec(db_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
}

// ------------------------------------------------------------ migrations

namespace {

const char* const kCreateTables = R"sql(CREATE TABLE IF NOT EXISTS encryption_keys (
    public_key BLOB NOT NULL PRIMARY KEY,
    key_pair BLOB NOT NULL,
    provider_version INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS epoch_key_pairs (
    group_id BLOB NOT NULL,
    epoch_id BLOB NOT NULL,
    leaf_index INTEGER NOT NULL,
    key_pairs BLOB NOT NULL,
    provider_version INTEGER NOT NULL,
    PRIMARY KEY (group_id, epoch_id, leaf_index)
);
CREATE TABLE IF NOT EXISTS group_data (
    group_id BLOB NOT NULL,
    data_type TEXT NOT NULL CHECK (data_type IN (
        'join_group_config', 'tree', 'interim_transcript_hash', 'context',
        'confirmation_tag', 'group_state', 'message_secrets', 'resumption_psk_store',
        'own_leaf_index', 'use_ratchet_tree_extension', 'group_epoch_secrets')),
    group_data BLOB NOT NULL,
    provider_version INTEGER NOT NULL,
    PRIMARY KEY (group_id, data_type)
);
CREATE TABLE IF NOT EXISTS key_packages (
    key_package_ref BLOB NOT NULL PRIMARY KEY,
    key_package BLOB NOT NULL,
    provider_version INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS own_leaf_nodes (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    group_id BLOB NOT NULL,
    leaf_node BLOB NOT NULL,
    provider_version INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS proposals (
    group_id BLOB NOT NULL,
    proposal_ref BLOB NOT NULL,
    proposal BLOB NOT NULL,
    provider_version INTEGER NOT NULL,
    PRIMARY KEY (group_id, proposal_ref)
);
CREATE TABLE IF NOT EXISTS psks (
    psk_id BLOB NOT NULL PRIMARY KEY,
    psk_bundle BLOB NOT NULL,
    provider_version INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS signature_keys (
    public_key BLOB NOT NULL PRIMARY KEY,
    signature_key BLOB NOT NULL,
    provider_version INTEGER NOT NULL
);
)sql";

const char* const kAdmitExportTree = R"sql(CREATE TABLE group_data_new (
    group_id BLOB NOT NULL,
    data_type TEXT NOT NULL CHECK (data_type IN (
        'join_group_config', 'tree', 'interim_transcript_hash', 'context',
        'confirmation_tag', 'group_state', 'message_secrets', 'resumption_psk_store',
        'own_leaf_index', 'use_ratchet_tree_extension', 'group_epoch_secrets',
        'application_export_tree')),
    group_data BLOB NOT NULL,
    provider_version INTEGER NOT NULL,
    PRIMARY KEY (group_id, data_type)
);
INSERT INTO group_data_new (group_id, data_type, group_data, provider_version)
    SELECT group_id, data_type, group_data, provider_version FROM group_data;
DROP TABLE group_data;
ALTER TABLE group_data_new RENAME TO group_data;
)sql";

const char* const kCreateHistory = R"sql(CREATE TABLE IF NOT EXISTS storage_migrations (
    version INT4 PRIMARY KEY,
    name VARCHAR(255),
    applied_on VARCHAR(255),
    checksum VARCHAR(255)
))sql";

struct Recorded {
    int64_t version;
    std::string name;
    std::string checksum;
};

// How the history table is looked for. Asking the connection's loaded
// schema prepares no statement (each costs a parse, and every open asks),
// but that schema may predate another process's migration. It can only
// miss a table made meanwhile (tables are never dropped), and then the
// check is made again, by a statement, under the write lock.
enum class Lookup { LoadedSchema, Statement };

bool history_exists(Connection& db, Lookup how) {
    if (how == Lookup::LoadedSchema)
        return sqlite3_table_column_metadata(db.handle(), "main", kMigrationHistoryTable, nullptr, nullptr, nullptr,
                                             nullptr, nullptr, nullptr) == SQLITE_OK;
    auto q = db.query("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1");
    q.bind_text(1, kMigrationHistoryTable);
    return q.step();
}

std::vector<Recorded> read_history(Connection& db, Lookup how) {
    std::vector<Recorded> out;
    if (!history_exists(db, how)) return out;
    auto q = db.query("SELECT version, name, checksum FROM storage_migrations ORDER BY version");
    while (q.step()) out.push_back({q.column_int64(0), q.column_text(1), q.column_text(2)});
    return out;
}

// The checksums of this program's migrations, worked out once per process:
// each open compares the whole history with them.
const std::string& known_checksum(const Migration& m) {
    static const std::vector<std::string> sums = [] {
        std::vector<std::string> out;
        for (const auto& known : store_migrations()) out.push_back(migration_checksum(known));
        return out;
    }();
    const auto& all = store_migrations();
    return sums.at(size_t(&m - all.data()));
}

std::string label(const Migration& m) { return "V" + std::to_string(m.version) + " '" + m.name + "'"; }

// The migrations still to apply; throws when the history disagrees.
std::vector<const Migration*> pending_migrations(const std::vector<Recorded>& history) {
    const auto& all = store_migrations();
    int64_t newest = 0;
    for (const auto& r : history) {
        const Migration* known = nullptr;
        for (const auto& m : all)
            if (m.version == r.version) known = &m;
        if (!known)
            throw Failure("migration history: applied migration V" + std::to_string(r.version) +
                          " is unknown to this program");
        if (r.name != known->name)
            throw Failure("migration history: migration V" + std::to_string(r.version) + " was applied as '" +
                          r.name + "', expected '" + known->name + "'");
        if (r.checksum != known_checksum(*known))
            throw Failure("migration history: migration " + label(*known) + " has a different checksum");
        if (r.version > newest) newest = r.version;
    }
    std::vector<const Migration*> pending;
    for (const auto& m : all) {
        bool recorded = false;
        for (const auto& r : history) recorded = recorded || r.version == m.version;
        if (recorded) continue;
        if (m.version < newest)
            throw Failure("migration history: migration " + label(m) + " is missing from the store");
        pending.push_back(&m);
    }
    return pending;
}

std::string utc_now() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

}  // namespace

const std::vector<Migration>& store_migrations() {
    static const std::vector<Migration> all = {
        {1, "create_tables", kCreateTables},
        {2, "group_data_application_export_tree", kAdmitExportTree},
    };
    return all;
}

std::string migration_checksum(const Migration& m) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    std::string_view sql(m.sql);
    if (EVP_Digest(sql.data(), sql.size(), md, &n, EVP_sha256(), nullptr) != 1) throw Failure("sha-256 failed");
    return mls::to_hex(md, n);
}

bool migrations_current(Connection& db) {
    return pending_migrations(read_history(db, Lookup::LoadedSchema)).empty();
}

void run_migrations(Connection& db) {
    // Most opens find the store up to date and only read the history.
    {
        ReadTransaction reading(db);
        if (migrations_current(db)) return;
    }

    // Another process may migrate the same store at the same moment: decide
    // again under the write lock.
    Transaction tx(db);
    auto pending = pending_migrations(read_history(db, Lookup::Statement));
    db.execute(kCreateHistory);
    for (const Migration* m : pending) {
        db.execute(m->sql);
        db.query("INSERT INTO storage_migrations (version, name, applied_on, checksum) VALUES (?1, ?2, ?3, ?4)")
            .bind_int64(1, m->version)
            .bind_text(2, m->name)
            .bind_text(3, utc_now())
            .bind_text(4, known_checksum(*m))
            .run();
    }
    tx.commit();
}

// ---------------------------------------------------------- SqliteStorage

namespace {

enum class Col { Blob, Int, Text };
struct KeyCol {
    const char* name;
    Col kind;
};
struct TableLayout {
    const char* name;
    std::vector<KeyCol> keys;
    const char* value;
};

const TableLayout& layout_of(mls::Table t) {
    using T = mls::Table;
    static const TableLayout encryption{"encryption_keys", {{"public_key", Col::Blob}}, "key_pair"};
    static const TableLayout epoch{"epoch_key_pairs",
                                   {{"group_id", Col::Blob}, {"epoch_id", Col::Blob}, {"leaf_index", Col::Int}},
                                   "key_pairs"};
    static const TableLayout group{"group_data", {{"group_id", Col::Blob}, {"data_type", Col::Text}}, "group_data"};
    static const TableLayout key_packages{"key_packages", {{"key_package_ref", Col::Blob}}, "key_package"};
    static const TableLayout leaves{"own_leaf_nodes", {{"group_id", Col::Blob}}, "leaf_node"};
    static const TableLayout proposals{"proposals", {{"group_id", Col::Blob}, {"proposal_ref", Col::Blob}}, "proposal"};
    static const TableLayout psks{"psks", {{"psk_id", Col::Blob}}, "psk_bundle"};
    static const TableLayout signature{"signature_keys", {{"public_key", Col::Blob}}, "signature_key"};
    switch (t) {
    case T::EncryptionKeyPairs: return encryption;
    case T::EpochKeyPairs: return epoch;
    case T::GroupData: return group;
    case T::KeyPackages: return key_packages;
    case T::OwnLeafNodes: return leaves;
    case T::QueuedProposals: return proposals;
    case T::Psks: return psks;
    case T::SignatureKeys: return signature;
    }
    throw mls::Error("storage: unknown table");
}

std::string num(size_t i) { return std::to_string(i); }

// "k1 = ?1 AND k2 = ?2 AND provider_version = ?3"
std::string key_match(const TableLayout& l, size_t nkeys) {
    std::string s;
    for (size_t i = 0; i < nkeys; ++i) s += std::string(l.keys[i].name) + " = ?" + num(i + 1) + " AND ";
    return s + "provider_version = ?" + num(nkeys + 1);
}

void bind_key(Query& q, int i, const KeyCol& c, const mls::Json& v) {
    switch (c.kind) {
    case Col::Blob:
        q.bind_blob(i, std::string_view(v.dump()));
        return;
    case Col::Int:
        if (v.is_number_unsigned()) {
            uint64_t u = v.get<uint64_t>();
            if (u > uint64_t(INT64_MAX)) break;
            q.bind_int64(i, int64_t(u));
            return;
        }
        if (v.is_number_integer()) {
            q.bind_int64(i, v.get<int64_t>());
            return;
        }
        break;
    case Col::Text:
        if (v.is_string()) {
            q.bind_text(i, v.get_ref<const std::string&>());
            return;
        }
        break;
    }
    throw mls::Error(std::string("storage: bad key column ") + c.name);
}

// Whether the text can stand between the quotes of a JSON string as it is:
// printable ASCII other than the quote and the backslash, so that nothing in
// it is escaped when written nor unescaped when read.
// Written without branches so that the loop vectorises: the tree's hex
// text is tens of kilobytes.
bool plain_json_text(std::string_view s) {
    uint8_t other = 0;
    for (unsigned char c : s)
        other |= uint8_t(uint8_t(c - 0x20) > 0x7e - 0x20) | uint8_t(c == '"') | uint8_t(c == '\\');
    return !other;
}

// A value as the compact JSON text that is stored. Most stored values are
// hex texts (the group's tree among them, the largest), written here
// without the general serialiser; the text is the one it would write.
std::string stored_json(const mls::Json& value) {
    if (value.is_string()) {
        const std::string& s = value.get_ref<const std::string&>();
        if (plain_json_text(s)) {
            std::string out;
            out.reserve(s.size() + 2);
            return out.append(1, '"').append(s).append(1, '"');
        }
    }
    return value.dump();
}

mls::Json parse_stored(const std::string& text) {
    // The reverse of the shortcut above: a JSON string with nothing to
    // unescape is taken as it is, without the general parser.
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
        std::string_view inner = std::string_view(text).substr(1, text.size() - 2);
        if (plain_json_text(inner)) return mls::Json(std::string(inner));
    }
    try {
        return mls::Json::parse(text);
    } catch (const mls::Json::exception&) {
        throw mls::Error("storage: a stored document is not JSON");
    }
}

mls::Json read_key(const Query& q, int i, const KeyCol& c) {
    if (q.column_type(i) == SQLITE_NULL) return nullptr;
    switch (c.kind) {
    case Col::Blob: return parse_stored(q.column_text(i));
    case Col::Int: return q.column_int64(i);
    case Col::Text: return q.column_text(i);
    }
    return nullptr;
}

void check_key(const TableLayout& l, const std::vector<mls::Json>& key, size_t want) {
    if (key.size() != want) throw mls::Error(std::string("storage: wrong key for ") + l.name);
}

// Runs body, turning engine and JSON failures into the storage's mls::Error.
template <typename F>
auto as_storage_error(F&& body) -> decltype(body()) {
    try {
        return body();
    } catch (const Failure& f) {
        throw mls::Error(std::string("storage: ") + f.what());
    } catch (const mls::Json::exception&) {
        // The JSON library's text may quote bytes of the document.
        throw mls::Error("storage: a document is not valid JSON text");
    }
}

}  // namespace

std::optional<mls::Json> SqliteStorage::get(mls::Table t, const std::vector<mls::Json>& key) {
    auto text = stored_text(t, key);
    if (!text) return std::nullopt;
    return as_storage_error([&] { return parse_stored(*text); });
}

std::optional<std::string> SqliteStorage::stored_text(mls::Table t, const std::vector<mls::Json>& key) {
    if (t == mls::Table::OwnLeafNodes) throw mls::Error("storage: own leaf nodes are read as a list");
    const TableLayout& l = layout_of(t);
    check_key(l, key, l.keys.size());
    return as_storage_error([&]() -> std::optional<std::string> {
        auto q = db_->query(std::string("SELECT ") + l.value + " FROM " + l.name + " WHERE " +
                            key_match(l, l.keys.size()));
        for (size_t i = 0; i < key.size(); ++i) bind_key(q, int(i + 1), l.keys[i], key[i]);
        q.bind_int64(int(key.size() + 1), kProviderVersion);
        if (!q.step()) return std::nullopt;
        return q.column_text(0);
    });
}

std::vector<mls::Json> SqliteStorage::list(mls::Table t, const mls::Json& group_id) {
    const TableLayout& l = layout_of(t);
    return as_storage_error([&] {
        std::vector<mls::Json> out;
        std::string match = key_match(l, 1);
        if (t == mls::Table::OwnLeafNodes) {
            auto q = db_->query("SELECT leaf_node FROM own_leaf_nodes WHERE " + match + " ORDER BY id");
            bind_key(q, 1, l.keys[0], group_id);
            q.bind_int64(2, kProviderVersion);
            while (q.step()) out.push_back(parse_stored(q.column_text(0)));
            return out;
        }
        // (second key column, value) pairs, as the in-memory storage gives them.
        std::string second = l.keys.size() > 1 ? l.keys[1].name : "NULL";
        std::string order;
        for (size_t i = 1; i < l.keys.size(); ++i) order += (i > 1 ? ", " : " ORDER BY ") + std::string(l.keys[i].name);
        auto q = db_->query("SELECT " + second + ", " + l.value + " FROM " + l.name + " WHERE " + match + order);
        bind_key(q, 1, l.keys[0], group_id);
        q.bind_int64(2, kProviderVersion);
        while (q.step()) {
            mls::Json k = l.keys.size() > 1 ? read_key(q, 0, l.keys[1]) : mls::Json();
            out.push_back(mls::Json::array({std::move(k), parse_stored(q.column_text(1))}));
        }
        return out;
    });
}

void SqliteStorage::apply_op(const mls::StorageOp& op) {
    using K = mls::StorageOp::Kind;
    const TableLayout& l = layout_of(op.table);
    const bool leaves = op.table == mls::Table::OwnLeafNodes;
    switch (op.kind) {
    case K::Put: {
        if (leaves) throw mls::Error("storage: own leaf nodes take append and clear only");
        check_key(l, op.key, l.keys.size());
        std::string cols, params;
        for (size_t i = 0; i < l.keys.size(); ++i) {
            cols += std::string(l.keys[i].name) + ", ";
            params.append("?").append(num(i + 1)).append(", ");  // not "?" + ...: GCC 12 sees a bogus overlap (-Wrestrict)
        }
        size_t n = l.keys.size();
        auto q = db_->query(std::string("INSERT OR REPLACE INTO ") + l.name + " (" + cols + l.value +
                            ", provider_version) VALUES (" + params + "?" + num(n + 1) + ", ?" + num(n + 2) + ")");
        for (size_t i = 0; i < n; ++i) bind_key(q, int(i + 1), l.keys[i], op.key[i]);
        q.bind_blob(int(n + 1), std::string_view(stored_json(op.value)));
        q.bind_int64(int(n + 2), kProviderVersion);
        q.run();
        return;
    }
    case K::Delete: {
        if (leaves) throw mls::Error("storage: own leaf nodes take append and clear only");
        check_key(l, op.key, l.keys.size());
        std::string where;
        for (size_t i = 0; i < l.keys.size(); ++i)
            where += (i ? " AND " : "") + std::string(l.keys[i].name) + " = ?" + num(i + 1);
        auto q = db_->query(std::string("DELETE FROM ") + l.name + " WHERE " + where);
        for (size_t i = 0; i < l.keys.size(); ++i) bind_key(q, int(i + 1), l.keys[i], op.key[i]);
        q.run();
        return;
    }
    case K::Append: {
        if (!leaves) throw mls::Error("storage: append needs a group list");
        check_key(l, op.key, 1);
        auto q = db_->query("INSERT INTO own_leaf_nodes (group_id, leaf_node, provider_version) VALUES (?1, ?2, ?3)");
        bind_key(q, 1, l.keys[0], op.key[0]);
        q.bind_blob(2, std::string_view(stored_json(op.value)));
        q.bind_int64(3, kProviderVersion);
        q.run();
        return;
    }
    case K::Clear: {
        if (op.key.size() != 1) throw mls::Error("storage: clear needs a group");
        auto q = db_->query(std::string("DELETE FROM ") + l.name + " WHERE " + l.keys[0].name + " = ?1");
        bind_key(q, 1, l.keys[0], op.key[0]);
        q.run();
        return;
    }
    }
}

void SqliteStorage::apply(const mls::StorageBatch& batch) {
    if (batch.empty()) return;
    as_storage_error([&] {
        Transaction tx(*db_);
        for (const auto& op : batch.ops) apply_op(op);
        tx.commit();
    });
}

}  // namespace engine
