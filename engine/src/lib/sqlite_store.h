// The device store mls.sqlite: a SQLite connection with a small cache of
// prepared statements, the store's schema migrations with their history
// table, and SqliteStorage, the MLS library's storage over that connection.
//
// Every value reaches SQLite as a bound parameter; the only SQL text is the
// fixed text in this module and in the key store.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/src/lib/failure.h"
#include "mls/bytes.h"
#include "mls/storage.h"

namespace engine {

// How the store is opened: read-write, created when missing, URI file names,
// no per-connection mutex (the connection belongs to one thread).
inline constexpr int kStoreOpenFlags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
inline constexpr int kBusyTimeoutMs = 5000;
inline constexpr size_t kStatementCacheSize = 16;
// The version that the storage writes into every row and matches on reads.
inline constexpr int64_t kProviderVersion = 1;

// The name under which SQLite finds a file-system path. With URI file names
// switched on, SQLite reads a name that starts with "file:" as a URI; such a
// relative path gets "./" in front so that it still names the file.
std::string sqlite_file_name(const std::filesystem::path& path);

class Connection;

// One prepared statement; finalized when dropped.
class Statement {
public:
    explicit Statement(sqlite3_stmt* st) : st_(st) {}
    ~Statement() { sqlite3_finalize(st_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    sqlite3_stmt* get() const { return st_; }

private:
    sqlite3_stmt* st_;
};

// One use of a cached statement: bind, step, read columns. The statement is
// reset and its bindings cleared when the Query is dropped, so no read stays
// open on the connection. Parameter and column indexes start at 1 and 0, as
// in SQLite.
class Query {
public:
    Query(Connection& db, std::shared_ptr<Statement> st);
    ~Query();
    Query(Query&&) = default;
    Query(const Query&) = delete;
    Query& operator=(const Query&) = delete;
    Query& operator=(Query&&) = delete;

    Query& bind_blob(int i, std::span<const uint8_t> v);
    Query& bind_blob(int i, std::string_view v);
    Query& bind_text(int i, std::string_view v);
    Query& bind_int64(int i, int64_t v);
    Query& bind_null(int i);
    Query& bind_zeroblob(int i, int n);

    // True when a row is available, false when the statement is done; throws
    // Failure with SQLite's text on an error.
    bool step();
    // Steps until the statement is done (for statements that return no rows).
    void run();

    int column_type(int i) const;  // SQLITE_INTEGER, SQLITE_BLOB, ...
    int64_t column_int64(int i) const;
    // The column's bytes (a blob, or the text of any other type).
    std::string column_text(int i) const;
    mls::Bytes column_blob(int i) const;

private:
    Connection* db_;
    std::shared_ptr<Statement> st_;
};

class Connection {
public:
    // Opens the database named `name` (a path or, with SQLITE_OPEN_URI, a
    // URI) with the given flags, extended result codes on and a busy time-out
    // of 5000 ms. Throws Failure with SQLite's text; a handle opened so far is
    // closed.
    static std::unique_ptr<Connection> open(const std::string& name, int flags);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // A statement from the cache (prepared on first use; the least recently
    // used one is dropped once more than 16 are cached).
    Query query(std::string_view sql);
    // Runs one or more statements that take no parameters.
    void execute(const char* sql);
    int64_t changes() const;
    size_t cached_statements() const { return cache_.size(); }
    sqlite3* handle() const { return db_; }
    // Throws Failure with the connection's latest error text.
    [[noreturn]] void fail() const;

private:
    explicit Connection(sqlite3* db) : db_(db) {}
    sqlite3* db_;
    std::list<std::pair<std::string, std::shared_ptr<Statement>>> cache_;
};

// BEGIN IMMEDIATE on construction; rolled back when dropped uncommitted.
class Transaction {
public:
    explicit Transaction(Connection& db);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    void commit();

private:
    Connection& db_;
    bool open_ = true;
};

// A read transaction (BEGIN DEFERRED): the reads made while it is open share
// one shared lock and one check of the database file, instead of taking and
// dropping the lock once per statement. It never writes, so ending it costs
// no sync. Ended (COMMIT) when dropped; nothing to roll back.
class ReadTransaction {
public:
    explicit ReadTransaction(Connection& db);
    ~ReadTransaction();
    ReadTransaction(const ReadTransaction&) = delete;
    ReadTransaction& operator=(const ReadTransaction&) = delete;

private:
    Connection& db_;
};

// The store's schema migrations, in the order they are applied.
struct Migration {
    int32_t version;
    const char* name;
    const char* sql;
};
const std::vector<Migration>& store_migrations();
// Lower-case hex of the SHA-256 of the migration's SQL text.
std::string migration_checksum(const Migration& m);
inline constexpr const char* kMigrationHistoryTable = "storage_migrations";

// Applies the migrations that the history table storage_migrations does not
// record yet, in version order, each recorded with its name, time and
// checksum. Refuses (Failure) a store whose history disagrees with
// store_migrations(): a recorded migration this program lacks, a different
// name or checksum, or an unrecorded migration older than the newest
// recorded one. A store that is up to date is only read.
void run_migrations(Connection& db);

// Whether the history records every migration and nothing else; throws as
// run_migrations does when it disagrees. Only reads, and opens no
// transaction of its own, so that a caller can read the history and its
// own rows under one read transaction.
bool migrations_current(Connection& db);

// The MLS library's storage over the store. Blob columns, keys included,
// hold the compact JSON text of the library's documents; leaf_index, id and
// data_type hold plain values. Rows are written with provider_version 1 and
// only rows with provider_version 1 are read. Failures are mls::Error.
class SqliteStorage : public mls::Storage {
public:
    explicit SqliteStorage(std::unique_ptr<Connection> db) : db_(std::move(db)) {}

    std::optional<mls::Json> get(mls::Table t, const std::vector<mls::Json>& key) override;
    // The stored text of the row under key, unparsed; nullopt when none.
    std::optional<std::string> stored_text(mls::Table t, const std::vector<mls::Json>& key);
    std::vector<mls::Json> list(mls::Table t, const mls::Json& group_id) override;
    // The whole batch in one transaction (BEGIN IMMEDIATE ... COMMIT); any
    // failure rolls all of it back.
    void apply(const mls::StorageBatch& batch) override;

    Connection& connection() { return *db_; }

private:
    void apply_op(const mls::StorageOp& op);
    std::unique_ptr<Connection> db_;
};

}  // namespace engine
