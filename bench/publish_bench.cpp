// A publish to an encrypted topic through the built vyn-cli, against the
// HTTPS test service: once with an empty commit log and once with a log of
// 2,000 entries that the device has already handled (its own commit and a
// Welcome meant for another device, repeated), which every catch-up replays.
// The difference of the two figures is the cost of the replay.
//
// Each iteration is one run of the program; its wall time is the figure,
// and "child_cpu" is the CPU time the program used (user and system). The
// program must accept the test service's host: build it with
// -DVYN_DEV_API_HOST=localhost (as `make bench` does).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_dir.h"
#include "engine/include/vyn_mls.h"
#include "internal/mcp/mls_calls.h"
#include "tests/support/run_cli.h"
#include "tests/support/test_service.h"

namespace {

using Bytes = std::vector<unsigned char>;
const std::string kTopic = "t_publish_bench";

void check(MlsStatus st, const char* what) {
    if (st != 0) throw std::runtime_error(std::string(what) + " failed with status " + std::to_string(st));
}

Bytes take(unsigned char* p, unsigned long long n) {
    Bytes b(p, p + n);
    vyn_mls_free(p, n);
    return b;
}

double childCpuSeconds() {
    struct rusage ru {};
    ::getrusage(RUSAGE_CHILDREN, &ru);
    auto secs = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return secs(ru.ru_utime) + secs(ru.ru_stime);
}

// The device A holds the group; it added X once. The log repeats that
// commit (of an epoch A has left) with X's Welcome.
struct World {
    bench::DiskDir root{"vyn-publish-bench"};
    testsupport::TestService svc;
    std::string a, home;
    std::string entry;  // one log entry as JSON

    std::mutex mu;
    size_t logLength = 0;

    World() {
        a = (root.path() / "a").string();
        const std::string x = (root.path() / "x").string();
        home = (root.path() / "home").string();
        unsigned char* p = nullptr;
        unsigned long long n = 0;
        check(vyn_mls_ensure_device(a.c_str(), "a", &p, &n), "ensure_device");
        vyn_mls_free(p, n);
        check(vyn_mls_ensure_device(x.c_str(), "x", &p, &n), "ensure_device");
        vyn_mls_free(p, n);
        check(vyn_mls_create_group(a.c_str(), kTopic.c_str()), "create_group");
        check(vyn_mls_key_package(x.c_str(), &p, &n), "key_package");
        const Bytes kp = take(p, n);
        unsigned char *c = nullptr, *w = nullptr;
        unsigned long long cn = 0, wn = 0;
        check(vyn_mls_add_member(a.c_str(), kTopic.c_str(), kp.data(), kp.size(), &c, &cn, &w, &wn), "add_member");
        const Bytes commit = take(c, cn), welcome = take(w, wn);
        entry = R"({"commit":")" + mcp::Base64Encode(commit) + R"(","welcome":")" + mcp::Base64Encode(welcome) +
                "\"}";

        svc.on("GET", "/v1/topics/" + kTopic + "/soul", testsupport::Answer{200, {}, R"({"crypto_mode":"e2e_mls"})"});
        svc.on("GET", "/v1/topics/" + kTopic + "/commits", [this](const testsupport::SeenRequest&) {
            std::lock_guard<std::mutex> lock(mu);
            std::string doc = R"({"commits":[)";
            for (size_t i = 0; i < logLength; ++i) doc += (i ? "," : "") + entry;
            return testsupport::Answer{200, {}, doc + "]}"};
        });
        svc.on("POST", "/v1/topics/" + kTopic + "/messages", testsupport::Answer{201, {}, R"({"id":"m_1"})"});
    }

    testsupport::RunResult publish() {
        testsupport::RunOptions o;
        o.args = {"publish", "-topic", kTopic, "a message for the benchmark"};
        o.env = testsupport::service_env(svc, home);
        o.env["PATH"] = "/usr/bin:/bin";
        o.env["VYN_SESSION"] = "vyn_sess_bench";
        o.env["VYN_MLS_DIR"] = a;
        return testsupport::run_cli(o);
    }
};

World& world() {
    static World w;
    return w;
}

void BM_PublishEncrypted(benchmark::State& state) {
    World& w = world();
    {
        std::lock_guard<std::mutex> lock(w.mu);
        w.logLength = size_t(state.range(0));
    }
    const double cpuBefore = childCpuSeconds();
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const testsupport::RunResult r = w.publish();
        if (r.exit_code != 0) {
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
            state.SkipWithError(("publish failed after " + std::to_string(ms.count()) + " ms: " + r.err).c_str());
            return;
        }
    }
    state.counters["child_cpu"] =
        benchmark::Counter(childCpuSeconds() - cpuBefore, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_PublishEncrypted)->Arg(0)->Arg(2000)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
