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

// The stored join configuration of the device's only group (a JSON text),
// read and written with a plain connection, as another program would.
inline std::string stored_join_config(const std::string& dir) {
    auto db = raw(std::filesystem::path(dir) / "mls.sqlite");
    auto q = db->query("SELECT group_data FROM group_data WHERE data_type = 'join_group_config'");
    return q.step() ? q.column_text(0) : std::string();
}

inline bool store_join_config(const std::string& dir, const std::string& doc) {
    auto db = raw(std::filesystem::path(dir) / "mls.sqlite");
    db->query("UPDATE group_data SET group_data = ?1 WHERE data_type = 'join_group_config'").bind_blob(1, doc).run();
    return db->changes() == 1;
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
