// A stand-in for the sidecar executable in tests. The folder named by
// VYN_FAKE_SIDECAR_DIR scripts it and receives its records:
//
//   run k (1, 2, ... in the order of starts) writes
//     args.k   each argument after the program name, each ended by a NUL byte
//     stdin.k  everything read from standard input
//   and answers from these files, taking NAME.k before NAME when both exist:
//     out      bytes written to standard output (nothing when missing)
//     err      bytes written to standard error (nothing when missing)
//     status   exit status as decimal text (0 when missing)
//     signal   a signal number to end with instead of exiting
//     noread   when present, standard input is not read at all
//     sleep    milliseconds to wait before answering (decimal text)
//
// Both outputs are written before standard input is read, so a runner that
// does not collect and feed at the same time stalls on large answers.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

namespace fs = std::filesystem;

namespace {

std::optional<std::string> readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const fs::path& p, const std::string& data) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    if (!out.flush()) {
        std::fprintf(stderr, "fake_sidecar: cannot write %s\n", p.c_str());
        std::_Exit(70);
    }
}

void writeAll(int fd, const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
        const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        off += static_cast<size_t>(n);
    }
}

std::string readAll(int fd) {
    std::string data;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return data;
        data.append(buf, static_cast<size_t>(n));
    }
}

}  // namespace

int main(int argc, char** argv) {
    const char* d = std::getenv("VYN_FAKE_SIDECAR_DIR");
    if (!d || !*d) {
        std::fprintf(stderr, "fake_sidecar: VYN_FAKE_SIDECAR_DIR is not set\n");
        return 70;
    }
    const fs::path dir(d);

    const int run = std::atoi(readFile(dir / "runs").value_or("0").c_str()) + 1;
    writeFile(dir / "runs", std::to_string(run));
    const std::string k = "." + std::to_string(run);
    auto script = [&](const std::string& name) {
        if (auto v = readFile(dir / (name + k))) return v;
        return readFile(dir / name);
    };

    std::string args;
    for (int i = 1; i < argc; ++i) {
        args += argv[i];
        args += '\0';
    }
    writeFile(dir / ("args" + k), args);

    if (auto ms = script("sleep")) std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(ms->c_str())));
    writeAll(STDOUT_FILENO, script("out").value_or(""));
    writeAll(STDERR_FILENO, script("err").value_or(""));
    if (!script("noread")) writeFile(dir / ("stdin" + k), readAll(STDIN_FILENO));

    if (auto sig = script("signal")) {
        ::signal(std::atoi(sig->c_str()), SIG_DFL);
        ::raise(std::atoi(sig->c_str()));
    }
    return std::atoi(script("status").value_or("0").c_str());
}
