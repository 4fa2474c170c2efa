// The cost of a commit catch-up that finds nothing new: a device replays a
// topic log of 1,000 commits that it has already applied, as every publish
// and every read of an encrypted topic does. Each entry is handed to the
// engine exactly as the catch-up hands it: the Welcome (if any) to
// join_welcome, then the commit to apply_commit; every call is refused. The
// log fetch and its base64 decoding are left out. BM_CatchUpBridge hands
// the same entries through the client's MLS bridge, as the catch-up does.
//
// The log is made once: the creator A adds a device X and removes it again,
// 500 times; the member B applies each commit as it is made. The per-commit
// figure is the "per_commit" counter (wall seconds per log entry).
//
// BM_CatchUpStoreFloor is what the same replay costs at the least while
// every engine call opens the store afresh: per call, SQLite opens the file,
// parses the store's schema for the first statement, runs one keyed read and
// closes, and nothing else is done.
//
// The directories live on a real disk (bench_dir.h) and are removed at exit.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_dir.h"
#include "engine/include/vyn_mls.h"
#include "internal/mlshelper/bridge.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;

const std::string kTopic = "t_catchup";
constexpr int kLogLength = 1000;

Bytes take(unsigned char* p, unsigned long long n) {
    Bytes b(p, p + n);
    vyn_mls_free(p, n);
    return b;
}

void check(MlsStatus st, const char* what) {
    if (st != 0) throw std::runtime_error(std::string(what) + " failed with status " + std::to_string(st));
}

struct Entry {
    Bytes commit, welcome;  // welcome empty for removals
};

// A group whose member B is at the end of a log of kLogLength commits.
struct Log {
    bench::DiskDir dir{"vyn-catchup-bench"};
    fs::path root = dir.path();
    std::string a, b, x;
    std::vector<Entry> entries;
    unsigned long long epoch = 0;  // B's epoch after the whole log

    Log() {
        a = device("a");
        b = device("b");
        x = device("x");
        const Bytes xKey = rawKey(x);

        check(vyn_mls_create_group(a.c_str(), kTopic.c_str()), "create_group");
        const Entry toB = add(keyPackage(b));
        unsigned char* p = nullptr;
        unsigned long long n = 0;
        check(vyn_mls_join_welcome(b.c_str(), "b", toB.welcome.data(), toB.welcome.size(), &p, &n), "join");
        vyn_mls_free(p, n);

        while (entries.size() < kLogLength) {
            Entry e = entries.size() % 2 == 0 ? add(keyPackage(x)) : remove(xKey);
            check(vyn_mls_apply_commit(b.c_str(), kTopic.c_str(), e.commit.data(), e.commit.size(), &epoch),
                  "apply_commit");
            entries.push_back(std::move(e));
        }
    }
    std::string device(const std::string& name) const {
        const std::string dir = (root / name).string();
        unsigned char* p = nullptr;
        unsigned long long n = 0;
        check(vyn_mls_ensure_device(dir.c_str(), name.c_str(), &p, &n), "ensure_device");
        vyn_mls_free(p, n);
        return dir;
    }

    static Bytes rawKey(const std::string& dir) {
        unsigned char* p = nullptr;
        unsigned long long n = 0;
        check(vyn_mls_ensure_device(dir.c_str(), "x", &p, &n), "ensure_device");
        const Bytes hex = take(p, n);
        Bytes key;
        for (size_t i = 0; i + 1 < hex.size(); i += 2) {
            key.push_back(static_cast<unsigned char>(
                std::stoi(std::string(hex.begin() + long(i), hex.begin() + long(i) + 2), nullptr, 16)));
        }
        return key;
    }

    static Bytes keyPackage(const std::string& dir) {
        unsigned char* p = nullptr;
        unsigned long long n = 0;
        check(vyn_mls_key_package(dir.c_str(), &p, &n), "key_package");
        return take(p, n);
    }

    Entry add(const Bytes& kp) const {
        unsigned char *c = nullptr, *w = nullptr;
        unsigned long long cn = 0, wn = 0;
        check(vyn_mls_add_member(a.c_str(), kTopic.c_str(), kp.data(), kp.size(), &c, &cn, &w, &wn), "add_member");
        return {take(c, cn), take(w, wn)};
    }

    Entry remove(const Bytes& key) const {
        unsigned char* c = nullptr;
        unsigned long long cn = 0;
        check(vyn_mls_remove_member(a.c_str(), kTopic.c_str(), key.data(), key.size(), &c, &cn), "remove_member");
        return {take(c, cn), {}};
    }
};

Log& theLog() {
    static Log log;
    return log;
}

// One replay of the log at B; false when the engine accepted anything.
bool replay(const Log& log, bool welcomes) {
    bool allRefused = true;
    for (const Entry& e : log.entries) {
        if (welcomes && !e.welcome.empty()) {
            unsigned char* p = nullptr;
            unsigned long long n = 0;
            if (vyn_mls_join_welcome(log.b.c_str(), "b", e.welcome.data(), e.welcome.size(), &p, &n) == 0) {
                vyn_mls_free(p, n);
                allRefused = false;
            }
        }
        unsigned long long epoch = 0;
        if (vyn_mls_apply_commit(log.b.c_str(), kTopic.c_str(), e.commit.data(), e.commit.size(), &epoch) == 0) {
            allRefused = false;
        }
    }
    return allRefused;
}

// The same replay through the bridge, on the device directory of
// VYN_MLS_DIR; the bridge throws on every refusal.
bool replayThroughBridge(const Log& log, bool) {
    bool allRefused = true;
    for (const Entry& e : log.entries) {
        if (!e.welcome.empty()) {
            try {
                mlshelper::JoinWelcome(e.welcome);
                allRefused = false;
            } catch (const std::exception&) {
            }
        }
        try {
            mlshelper::Apply(kTopic, e.commit);
            allRefused = false;
        } catch (const std::exception&) {
        }
    }
    return allRefused;
}

void runReplay(benchmark::State& state, bool welcomes, bool (*replayOnce)(const Log&, bool) = replay) {
    const Log& log = theLog();
    ::setenv("VYN_MLS_DIR", log.b.c_str(), 1);
    for (auto _ : state) {
        if (!replayOnce(log, welcomes)) {
            state.SkipWithError("the engine accepted an entry it had already applied");
            return;
        }
    }
    unsigned long long epoch = 0;
    check(vyn_mls_epoch(log.b.c_str(), kTopic.c_str(), &epoch), "epoch");
    if (epoch != log.epoch) state.SkipWithError("the replay moved the group");
    state.SetItemsProcessed(state.iterations() * kLogLength);
    state.counters["per_commit"] =
        benchmark::Counter(kLogLength, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The whole catch-up: Welcomes (for another device) and commits.
void BM_CatchUpAppliedLog(benchmark::State& state) { runReplay(state, true); }
// The commits alone, to tell the two refusals apart.
void BM_CatchUpAppliedCommitsOnly(benchmark::State& state) { runReplay(state, false); }
// The whole catch-up as the client makes it, through the bridge.
void BM_CatchUpBridge(benchmark::State& state) { runReplay(state, true, replayThroughBridge); }

// One open of B's store per engine call of a replay (a Welcome and a commit
// per add, a commit per removal), each with the keyed read a refusal needs.
void BM_CatchUpStoreFloor(benchmark::State& state) {
    const Log& log = theLog();
    const std::string store = (fs::path(log.b) / "mls.sqlite").string();
    size_t calls = 0;
    for (const Entry& e : log.entries) calls += e.welcome.empty() ? 1 : 2;
    for (auto _ : state) {
        for (size_t i = 0; i < calls; ++i) {
            sqlite3* db = nullptr;
            if (sqlite3_open_v2(store.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
                sqlite3_close_v2(db);
                state.SkipWithError("cannot open the store");
                return;
            }
            sqlite3_stmt* st = nullptr;
            if (sqlite3_prepare_v3(db, "SELECT group_data FROM group_data WHERE group_id = ?1 AND data_type = ?2", -1,
                                   0, &st, nullptr) != SQLITE_OK) {
                sqlite3_close_v2(db);
                state.SkipWithError("cannot read the store");
                return;
            }
            sqlite3_bind_text(st, 1, kTopic.data(), int(kTopic.size()), SQLITE_STATIC);
            sqlite3_bind_text(st, 2, "context", -1, SQLITE_STATIC);
            sqlite3_step(st);
            sqlite3_finalize(st);
            sqlite3_close_v2(db);
        }
    }
    state.SetItemsProcessed(state.iterations() * kLogLength);
    state.counters["per_commit"] =
        benchmark::Counter(kLogLength, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["calls"] = double(calls);
}

BENCHMARK(BM_CatchUpAppliedLog)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_CatchUpAppliedCommitsOnly)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_CatchUpBridge)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_CatchUpStoreFloor)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
