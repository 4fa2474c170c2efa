// The engine's calls through its C interface, for groups of 2 and 256
// members: reading the epoch, sealing, opening, adding and applying a
// commit. Every call opens the device directory and its store, so each
// figure includes that fixed cost; BM_EngineOpenDevice shows it alone.
// Iterations are timed by the wall clock (the stores sync to disk); the CPU
// column shows what the calls computed.
//
// The directories live on a real disk (bench_dir.h) and are removed at exit.
#include <benchmark/benchmark.h>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_dir.h"
#include "engine/include/vyn_mls.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;

const std::string kGroup = "t_bench";

Bytes take(unsigned char* p, unsigned long long n) {
    Bytes b(p, p + n);
    vyn_mls_free(p, n);
    return b;
}

void check(MlsStatus st, const char* what) {
    if (st != 0) throw std::runtime_error(std::string(what) + " failed with status " + std::to_string(st));
}

bench::DiskDir& root() {
    static bench::DiskDir r("vyn-engine-bench");
    return r;
}

std::string new_device(const std::string& name) {
    const std::string dir = (root().path() / name).string();
    unsigned char* p = nullptr;
    unsigned long long n = 0;
    check(vyn_mls_ensure_device(dir.c_str(), name.c_str(), &p, &n), "ensure_device");
    vyn_mls_free(p, n);
    return dir;
}

// The raw signature key of a device (ensure_device gives it in hex).
Bytes device_key(const std::string& dir) {
    unsigned char* p = nullptr;
    unsigned long long n = 0;
    check(vyn_mls_ensure_device(dir.c_str(), "x", &p, &n), "ensure_device");
    const Bytes hex = take(p, n);
    Bytes key;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        key.push_back(uint8_t(std::stoi(std::string(hex.begin() + long(i), hex.begin() + long(i) + 2), nullptr, 16)));
    return key;
}

Bytes key_package(const std::string& dir) {
    unsigned char* p = nullptr;
    unsigned long long n = 0;
    check(vyn_mls_key_package(dir.c_str(), &p, &n), "key_package");
    return take(p, n);
}

struct Added {
    Bytes commit, welcome;
};

Added add(const std::string& dir, const Bytes& kp) {
    unsigned char *c = nullptr, *w = nullptr;
    unsigned long long cn = 0, wn = 0;
    check(vyn_mls_add_member(dir.c_str(), kGroup.c_str(), kp.data(), kp.size(), &c, &cn, &w, &wn), "add_member");
    return {take(c, cn), take(w, wn)};
}

Bytes seal(const std::string& dir, const Bytes& plaintext) {
    unsigned char* p = nullptr;
    unsigned long long n = 0;
    check(vyn_mls_seal(dir.c_str(), kGroup.c_str(), plaintext.data(), plaintext.size(), &p, &n), "seal");
    return take(p, n);
}

// A group of `members`: the creator A, the joined member B (who follows
// every commit), and members that were added but never joined.
struct Group {
    std::string a, b;
    std::string x;       // added and removed by the add and apply benchmarks
    Bytes x_key;         // its raw signature key
    int next_member = 0;
    std::string prefix;

    // Appended, not "g" + ...: GCC 12 sees a bogus overlap there (-Wrestrict).
    explicit Group(int members) : prefix(std::string("g").append(std::to_string(members)).append("-")) {
        a = new_device(prefix + "a");
        b = new_device(prefix + "b");
        check(vyn_mls_create_group(a.c_str(), kGroup.c_str()), "create_group");
        Added added = add(a, key_package(b));
        unsigned char* p = nullptr;
        unsigned long long n = 0;
        check(vyn_mls_join_welcome(b.c_str(), "b", added.welcome.data(), added.welcome.size(), &p, &n), "join");
        vyn_mls_free(p, n);
        for (int i = 2; i < members; ++i) apply_at_b(add(a, key_package(new_member())).commit);
        x = new_device(prefix + "x");
        x_key = device_key(x);
    }

    std::string new_member() { return new_device(prefix + "m" + std::to_string(next_member++)); }

    void apply_at_b(const Bytes& commit) {
        unsigned long long epoch = 0;
        check(vyn_mls_apply_commit(b.c_str(), kGroup.c_str(), commit.data(), commit.size(), &epoch), "apply_commit");
    }

    // A new epoch at A and B (X added and removed again): the sending and
    // receiving ratchets start afresh, however far sealing moved A's.
    void new_epoch() {
        apply_at_b(add(a, key_package(x)).commit);
        remove_x();
    }

    void remove_x() {
        unsigned char* p = nullptr;
        unsigned long long n = 0;
        check(vyn_mls_remove_member(a.c_str(), kGroup.c_str(), x_key.data(), x_key.size(), &p, &n), "remove_member");
        apply_at_b(take(p, n));
    }
};

Group& group(int members) {
    static std::map<int, std::unique_ptr<Group>> groups;
    auto& g = groups[members];
    if (!g) g = std::make_unique<Group>(members);
    return *g;
}

void BM_EngineOpenDevice(benchmark::State& state) {
    const std::string dir = group(2).a;
    for (auto _ : state) {
        unsigned char* p = nullptr;
        unsigned long long n = 0;
        check(vyn_mls_ensure_device(dir.c_str(), "a", &p, &n), "ensure_device");
        vyn_mls_free(p, n);
    }
}
BENCHMARK(BM_EngineOpenDevice)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EngineEpoch(benchmark::State& state) {
    Group& g = group(int(state.range(0)));
    for (auto _ : state) {
        unsigned long long epoch = 0;
        check(vyn_mls_epoch(g.a.c_str(), kGroup.c_str(), &epoch), "epoch");
        benchmark::DoNotOptimize(epoch);
    }
}
BENCHMARK(BM_EngineEpoch)->Arg(2)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EngineSeal(benchmark::State& state) {
    Group& g = group(int(state.range(0)));
    const Bytes plaintext(1024, 'x');
    for (auto _ : state) benchmark::DoNotOptimize(seal(g.a, plaintext));
}
BENCHMARK(BM_EngineSeal)->Arg(2)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();

// Each iteration opens at B the message A has just sealed, so the two stay
// in step; the epoch starts afresh first because the seal benchmark (and
// earlier repetitions) moved A's generation ahead of B's.
void BM_EngineOpen(benchmark::State& state) {
    Group& g = group(int(state.range(0)));
    g.new_epoch();
    const Bytes plaintext(1024, 'x');
    for (auto _ : state) {
        state.PauseTiming();
        const Bytes message = seal(g.a, plaintext);
        state.ResumeTiming();
        unsigned char* p = nullptr;
        unsigned long long n = 0;
        check(vyn_mls_open_message(g.b.c_str(), kGroup.c_str(), message.data(), message.size(), &p, &n), "open");
        vyn_mls_free(p, n);
    }
}
BENCHMARK(BM_EngineOpen)->Arg(2)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();

// Each iteration adds the device X (a new key package each time); outside
// the timing B applies that commit, and X is removed again, so the group
// keeps its size.
void BM_EngineAdd(benchmark::State& state) {
    Group& g = group(int(state.range(0)));
    for (auto _ : state) {
        state.PauseTiming();
        const Bytes kp = key_package(g.x);
        state.ResumeTiming();
        Added added = add(g.a, kp);
        state.PauseTiming();
        g.apply_at_b(added.commit);
        g.remove_x();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_EngineAdd)->Arg(2)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();

// B applies the commit that adds X; X is removed again outside the timing.
void BM_EngineApplyCommit(benchmark::State& state) {
    Group& g = group(int(state.range(0)));
    for (auto _ : state) {
        state.PauseTiming();
        Added added = add(g.a, key_package(g.x));
        state.ResumeTiming();
        g.apply_at_b(added.commit);
        state.PauseTiming();
        g.remove_x();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_EngineApplyCommit)->Arg(2)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
