// Test stand-in: works on a device directory through the engine's C
// interface, as a second process would.
//
//   engine_worker seal DIR GROUP PLAINTEXT OUT
//     Seals PLAINTEXT; on success writes the message to OUT and prints the
//     CLOCK_MONOTONIC time (ns) at which the seal returned. Exits with the
//     engine's status.
//
//   engine_worker loop DIR GROUP WORK OPS BASE_EPOCH MEMBER_KEY_FILE
//     Prints "start", then runs operations 0..OPS-1 on the group in cycles
//     of eight: add the member X (key package WORK/kp-<i/8>), three seals of
//     "seal-<i>", remove X (its raw signature key in MEMBER_KEY_FILE), three
//     seals. Each finished operation leaves WORK/op-<i> (the commit or the
//     message), written to a temporary file and renamed, so it is whole or
//     absent. Started again after being killed, it resumes at the first
//     operation without a record. A commit operation that was stored but
//     whose record was lost to the kill is noticed from the epoch and
//     recorded as WORK/lost-<i>. The group stands at BASE_EPOCH before
//     operation 0. Prints "done" at the end; exits 4 when the epoch is not
//     one it can explain.
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "engine/include/vyn_mls.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;

Bytes read_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool write_whole(const fs::path& p, const unsigned char* data, size_t n) {
    const fs::path tmp = p.string() + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), std::streamsize(n));
        if (!out) return false;
    }
    std::error_code ec;
    fs::rename(tmp, p, ec);
    return !ec;
}

// Takes an engine buffer into the file and gives it back.
bool record(const fs::path& p, unsigned char* buf, unsigned long long len) {
    bool ok = write_whole(p, buf, size_t(len));
    vyn_mls_free(buf, len);
    return ok;
}

int seal(const char* dir, const char* group, const std::string& plaintext, const char* out) {
    unsigned char* msg = nullptr;
    unsigned long long len = 0;
    MlsStatus st = vyn_mls_seal(dir, group, reinterpret_cast<const unsigned char*>(plaintext.data()),
                                plaintext.size(), &msg, &len);
    struct timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    if (st != 0) return st;
    std::printf("%lld\n", (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec);
    return record(out, msg, len) ? 0 : 9;
}

bool is_add_op(int i) { return i % 8 == 0; }
bool is_remove_op(int i) { return i % 8 == 4; }
bool is_commit_op(int i) { return is_add_op(i) || is_remove_op(i); }

int loop(const char* dir, const char* group, const fs::path& work, int ops, unsigned long long base_epoch,
         const fs::path& member_key_file) {
    std::printf("start\n");
    std::fflush(stdout);
    const Bytes member_key = read_bytes(member_key_file);
    auto op_file = [&](int i) { return work / ("op-" + std::to_string(i)); };
    auto lost_file = [&](int i) { return work / ("lost-" + std::to_string(i)); };

    int i = 0;
    unsigned long long expected = base_epoch;  // the epoch before operation i
    while (i < ops && (fs::exists(op_file(i)) || fs::exists(lost_file(i)))) {
        if (is_commit_op(i)) ++expected;
        ++i;
    }
    // Only the operation that was under way when the last run was killed
    // can have been stored without its record: the first one of this run.
    for (const int first = i; i < ops; ++i) {
        if (i == first && is_commit_op(i)) {
            unsigned long long epoch = 0;
            if (vyn_mls_epoch(dir, group, &epoch) != 0) return 5;
            if (epoch == expected + 1) {
                // Stored before the kill, record lost: the commit is gone.
                std::ofstream(lost_file(i)) << epoch;
                ++expected;
                continue;
            }
            if (epoch != expected) {
                std::fprintf(stderr, "engine_worker: epoch %llu, expected %llu\n", epoch, expected);
                return 4;
            }
        }
        unsigned char *a = nullptr, *b = nullptr;
        unsigned long long alen = 0, blen = 0;
        MlsStatus st = 0;
        if (is_add_op(i)) {
            const Bytes kp = read_bytes(work / ("kp-" + std::to_string(i / 8)));
            st = vyn_mls_add_member(dir, group, kp.data(), kp.size(), &a, &alen, &b, &blen);
            if (st == 0) vyn_mls_free(b, blen);
        } else if (is_remove_op(i)) {
            st = vyn_mls_remove_member(dir, group, member_key.data(), member_key.size(), &a, &alen);
        } else {
            const std::string text = "seal-" + std::to_string(i);
            st = vyn_mls_seal(dir, group, reinterpret_cast<const unsigned char*>(text.data()), text.size(), &a,
                              &alen);
        }
        if (st != 0) {
            std::fprintf(stderr, "engine_worker: operation %d: status %d\n", i, int(st));
            return 6;
        }
        if (!record(op_file(i), a, alen)) return 7;
        if (is_commit_op(i)) ++expected;
    }
    std::printf("done\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string cmd = argc > 1 ? argv[1] : "";
    if (cmd == "seal" && argc == 6) return seal(argv[2], argv[3], argv[4], argv[5]);
    if (cmd == "loop" && argc == 8)
        return loop(argv[2], argv[3], argv[4], std::atoi(argv[5]), std::strtoull(argv[6], nullptr, 10), argv[7]);
    std::fprintf(stderr,
                 "usage: engine_worker seal DIR GROUP PLAINTEXT OUT\n"
                 "       engine_worker loop DIR GROUP WORK OPS BASE_EPOCH MEMBER_KEY_FILE\n");
    return 2;
}
