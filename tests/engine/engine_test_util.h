// Small helpers shared by the engine tests.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "engine/src/lib/sqlite_store.h"
#include "tests/support/run_cli.h"

namespace enginetest {

inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void write_file(const std::filesystem::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// The names in a directory (no recursion).
inline std::set<std::string> dir_names(const std::filesystem::path& dir) {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

// A plain connection to an existing database file, for looking at rows.
inline std::unique_ptr<engine::Connection> raw(const std::filesystem::path& p) {
    return engine::Connection::open(p.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
}

inline int64_t scalar(engine::Connection& db, const std::string& sql) {
    auto q = db.query(sql);
    EXPECT_TRUE(q.step()) << sql;
    return q.column_int64(0);
}

inline int64_t count_rows(const std::filesystem::path& store, const std::string& table) {
    auto db = raw(store);
    return scalar(*db, "SELECT COUNT(*) FROM " + table);
}

// Where one stored document lives: `column` of the one row of `table` that
// `where` picks.
struct StoredDoc {
    std::string name, table, column, where;
};

// A per-group state item of the device's only group, by its data_type.
inline StoredDoc group_item(const std::string& data_type) {
    return {data_type, "group_data", "group_data", "data_type = '" + data_type + "'"};
}

// The document's JSON text, and its replacement, with a plain connection, as
// another program would read and write it. The text is empty when there is
// no such row; the write is true when it changed exactly one row.
inline std::string stored_doc(const std::string& dir, const StoredDoc& d) {
    auto db = raw(std::filesystem::path(dir) / "mls.sqlite");
    auto q = db->query("SELECT " + d.column + " FROM " + d.table + " WHERE " + d.where);
    return q.step() ? q.column_text(0) : std::string();
}

inline bool store_doc(const std::string& dir, const StoredDoc& d, const std::string& text) {
    auto db = raw(std::filesystem::path(dir) / "mls.sqlite");
    db->query("UPDATE " + d.table + " SET " + d.column + " = ?1 WHERE " + d.where).bind_blob(1, text).run();
    return db->changes() == 1;
}

// The stored join configuration of the device's only group.
inline std::string stored_join_config(const std::string& dir) {
    return stored_doc(dir, group_item("join_group_config"));
}

inline bool store_join_config(const std::string& dir, const std::string& doc) {
    return store_doc(dir, group_item("join_group_config"), doc);
}

// s with the first `from` replaced by `to`; `from` must be there.
inline std::string replaced(std::string s, const std::string& from, const std::string& to) {
    const size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from << " in " << s;
    if (at != std::string::npos) s.replace(at, from.size(), to);
    return s;
}

inline bool running_as_root() { return ::geteuid() == 0; }

inline std::string helper_path(const std::string& name) { return std::string(VYN_TEST_BINARY_DIR) + "/" + name; }

}  // namespace enginetest
