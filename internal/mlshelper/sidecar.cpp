/*
 * Runs the sidecar executable as a child process for each MLS operation and turns what it prints
 * into results. run() blocks SIGPIPE for the call and builds three pipes. It spawns the child with
 * posix_spawnp wired to them, then polls, feeding the input to the child's standard input while
 * draining its standard output and standard error into buffers. Once all three of our pipe ends
 * are closed, it reaps the child. Only a zero exit status returns the output; otherwise the
 * trimmed error text or a status description is thrown. The sidecar* wrappers choose the operation
 * word and read the output as bytes, trimmed text, a decimal number or three frames.
 */
#include "internal/mlshelper/sidecar.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

// The process environment, passed to every child unchanged.
extern char** environ;

namespace mlshelper {

namespace {

// One end of a pipe, closed when dropped.
struct Fd {
    // -1 marks a closed end; reset() always leaves this value, and open() and the loop in run()
    // test for it.
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    // Copying is removed so that no two Fd objects can close the same descriptor.
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    bool open() const { return fd >= 0; }
};

[[noreturn]] void failErrno(const char* what, int err) {
    // The message is what, a colon and the system text for err.
    throw std::runtime_error(std::string(what) + ": " + std::generic_category().message(err));
}

// A close-on-exec pipe. The child's end is kept above the standard
// descriptors, so that handing it over as 0, 1 or 2 always makes a new
// descriptor without the close-on-exec flag.
void makePipe(Fd& readEnd, Fd& writeEnd, bool childReads) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) failErrno("pipe", errno);
    readEnd.fd = p[0];
    writeEnd.fd = p[1];
    // The child's end is the read end for its standard input and the write end for its output and
    // error pipes.
    Fd& child = childReads ? readEnd : writeEnd;
    // pipe2 can only return 0, 1 or 2 when this process has that standard descriptor closed.
    if (child.fd <= STDERR_FILENO) {
        const int moved = ::fcntl(child.fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        if (moved < 0) failErrno("pipe", errno);
        child.reset();
        child.fd = moved;
    }
    // Our end is non-blocking, so a full pipe makes write fail with EAGAIN and an empty one ends
    // drain, instead of stalling the poll loop.
    Fd& ours = childReads ? writeEnd : readEnd;
    const int fl = ::fcntl(ours.fd, F_GETFL);
    if (fl < 0 || ::fcntl(ours.fd, F_SETFL, fl | O_NONBLOCK) != 0) failErrno("pipe", errno);
}

// Blocks SIGPIPE on this thread for the life of a run: a child that exits
// without reading its input then makes our write fail with EPIPE instead of
// ending the process. A SIGPIPE that such a write left pending is taken off
// again before the old mask comes back.
class PipeSignalBlock {
public:
    PipeSignalBlock() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        // The caller's mask is saved in old_ so that the destructor and the child can get it back.
        pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    }
    ~PipeSignalBlock() {
        if (raised_) {
            const timespec zero{0, 0};
            // A zero timeout takes a pending SIGPIPE without waiting; when none is pending the
            // call fails with EAGAIN and the loop ends, and only EINTR retries.
            while (sigtimedwait(&pipe_, nullptr, &zero) < 0 && errno == EINTR) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    PipeSignalBlock(const PipeSignalBlock&) = delete;
    PipeSignalBlock& operator=(const PipeSignalBlock&) = delete;

    void raised() { raised_ = true; }
    const sigset_t& callerMask() const { return old_; }

private:
    sigset_t pipe_;
    sigset_t old_;
    bool raised_ = false;
};

std::string startFailure(const std::string& name, int err) {
    // ENOENT for a name without a slash means the PATH search found nothing, so the message says
    // so.
    if (err == ENOENT && name.find('/') == std::string::npos)
        return "exec \"" + name + "\": executable file not found in PATH";
    return "exec \"" + name + "\": " + std::generic_category().message(err);
}

// Reads what fd has now; false once it reached its end or failed.
bool drain(Fd& fd, auto& out) {
    char buf[65536];
    for (;;) {
        // Reads repeatedly until the pipe is empty (EAGAIN: more may come, true) or at its end or
        // broken (the end is closed, false).
        const ssize_t n = ::read(fd.fd, buf, sizeof buf);
        if (n > 0) {
            // out may be Bytes or std::string; both accept the byte range.
            out.insert(out.end(), buf, buf + n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        fd.reset();
        return false;
    }
}

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// A signed decimal 64-bit number with an optional sign, after trimming.
bool parseInt64(const std::string& s, int64_t& v) {
    size_t i = 0;
    bool neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
    // An empty string or a lone sign is not a number.
    if (i == s.size()) return false;
    // The negative limit is one larger, so "-9223372036854775808" parses while
    // "9223372036854775808" fails.
    const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
    uint64_t u = 0;
    for (; i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        const auto d = static_cast<uint64_t>(s[i] - '0');
        // Equivalent to u * 10 + d <= limit, checked without overflowing.
        if (u > (limit - d) / 10) return false;
        u = u * 10 + d;
    }
    // Negation in unsigned arithmetic, so u = 2^63 becomes INT64_MIN.
    v = neg ? static_cast<int64_t>(0 - u) : static_cast<int64_t>(u);
    return true;
}

int64_t readNumber(const Bytes& out, const char* failure) {
    int64_t v = 0;
    // Trimming lets the sidecar end its number with a newline; anything else that is not a number
    // throws the given text, such as "vyn-mls epoch".
    if (!parseInt64(trimSpace(text(out)), v)) throw std::runtime_error(failure);
    return v;
}

}  // namespace

std::string bin() {
    const char* v = std::getenv("VYN_MLS_BIN");
    std::string name = v ? trimSpace(v) : std::string();
    return name.empty() ? "vyn-mls" : name;
}

Bytes run(const std::vector<std::string>& args, ByteView input) {
    const std::string name = bin();
    // The block is taken before any pipe exists and lasts until run returns or throws.
    PipeSignalBlock pipeSignal;

    Fd inRead, inWrite, outRead, outWrite, errRead, errWrite;
    makePipe(inRead, inWrite, true);
    makePipe(outRead, outWrite, false);
    makePipe(errRead, errWrite, false);

    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    // argv[0] is the name from bin(). The casts only satisfy posix_spawnp's non-const signature;
    // the strings stay owned by name and args for the whole call.
    argv.push_back(const_cast<char*>(name.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    if (int e = posix_spawn_file_actions_init(&actions)) failErrno("spawn", e);
    if (int e = posix_spawnattr_init(&attr)) {
        posix_spawn_file_actions_destroy(&actions);
        failErrno("spawn", e);
    }
    // err carries the first failure; every later step is then skipped, and both objects are still
    // destroyed below.
    int err = posix_spawn_file_actions_adddup2(&actions, inRead.fd, STDIN_FILENO);
    if (!err) err = posix_spawn_file_actions_adddup2(&actions, outWrite.fd, STDOUT_FILENO);
    if (!err) err = posix_spawn_file_actions_adddup2(&actions, errWrite.fd, STDERR_FILENO);
    // The child gets the signal mask that the caller had, not our SIGPIPE block.
    if (!err) err = posix_spawnattr_setsigmask(&attr, &pipeSignal.callerMask());
    if (!err) err = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    // A failed exec in the child ends the child and comes back here as an
    // error number; the child never returns into our code.
    if (!err) err = posix_spawnp(&pid, name.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (err) throw std::runtime_error(startFailure(name, err));

    // Our copies of the child's ends must be closed, or outRead and errRead would never reach end
    // of file while the child runs.
    inRead.reset();
    outWrite.reset();
    errWrite.reset();

    Bytes out;
    std::string errText;
    size_t written = 0;
    // With no input the child sees end of input at once.
    if (input.empty()) inWrite.reset();
    int pollErr = 0;
    while (inWrite.open() || outRead.open() || errRead.open()) {
        pollfd fds[3];
        nfds_t n = 0;
        // Only open ends are polled, so these indices record where each one landed in fds.
        int inIdx = -1, outIdx = -1, errIdx = -1;
        if (inWrite.open()) {
            inIdx = static_cast<int>(n);
            fds[n++] = {inWrite.fd, POLLOUT, 0};
        }
        if (outRead.open()) {
            outIdx = static_cast<int>(n);
            fds[n++] = {outRead.fd, POLLIN, 0};
        }
        if (errRead.open()) {
            errIdx = static_cast<int>(n);
            fds[n++] = {errRead.fd, POLLIN, 0};
        }
        if (::poll(fds, n, -1) < 0) {
            if (errno == EINTR) continue;
            // Give up on the pipes; the child sees their ends and finishes.
            pollErr = errno;
            inWrite.reset();
            outRead.reset();
            errRead.reset();
            break;
        }
        // Any event, POLLERR or POLLHUP included, leads to a write, which then reports the error.
        if (inIdx >= 0 && fds[inIdx].revents) {
            // Partial writes advance written: for 10 bytes of input, a write of 4 leaves 6 for the
            // next round, after which the end is closed.
            const ssize_t w = ::write(inWrite.fd, input.data() + written, input.size() - written);
            if (w >= 0) {
                written += static_cast<size_t>(w);
                if (written == input.size()) inWrite.reset();
            } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
                // The child closed its input (EPIPE) or it broke: stop feeding
                // and keep collecting what it says.
                if (errno == EPIPE) pipeSignal.raised();
                inWrite.reset();
            }
        }
        // After the child exits, POLLHUP still leads here, and drain reads what is left and closes
        // the end at end of file.
        if (outIdx >= 0 && fds[outIdx].revents) drain(outRead, out);
        if (errIdx >= 0 && fds[errIdx].revents) drain(errRead, errText);
    }

    int status = 0;
    // The child is always reaped, even after a poll failure, before any error is thrown.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) failErrno("wait", errno);
    }
    if (pollErr) failErrno("poll", pollErr);
    // Output from a child that failed or was killed is discarded.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return out;

    std::string msg = trimSpace(errText);
    if (msg.empty()) {
        if (WIFSIGNALED(status))
            msg = "signal " + std::to_string(WTERMSIG(status));
        else
            msg = "exit status " + std::to_string(WEXITSTATUS(status));
    }
    throw std::runtime_error(msg);
}

SealResult sidecarSeal(const std::string& dir, const std::string& topic, ByteView body) {
    SealResult r;
    r.Ciphertext = run({"seal", dir, topic}, body);
    // The epoch comes from a second, separate run made after sealing.
    r.Epoch = readNumber(run({"epoch", dir, topic}, {}), "vyn-mls epoch");
    return r;
}

Bytes sidecarOpen(const std::string& dir, const std::string& topic, ByteView message) {
    return run({"open", dir, topic}, message);
}

std::string sidecarJoinWelcome(const std::string& dir, ByteView welcome) {
    return trimSpace(text(run({"join-welcome", dir}, welcome)));
}

int64_t sidecarApply(const std::string& dir, const std::string& topic, ByteView commit) {
    return readNumber(run({"apply", dir, topic}, commit), "vyn-mls apply");
}

int64_t sidecarEpoch(const std::string& dir, const std::string& topic) {
    return readNumber(run({"epoch", dir, topic}, {}), "vyn-mls epoch");
}

Bytes sidecarKeyPackage(const std::string& dir) { return run({"key-package", dir}, {}); }

void sidecarCreateGroup(const std::string& dir, const std::string& topic) {
    (void)run({"create", dir, topic}, {});
}

AddResult sidecarAddMember(const std::string& dir, const std::string& topic, ByteView keyPackage) {
    const Bytes out = run({"add", dir, topic}, keyPackage);
    std::vector<ByteView> frames;
    try {
        // The output must hold at least three frames; bytes after them are ignored, and any frame
        // error becomes one fixed message.
        frames = UnpackFrames(out, 3);
    } catch (const std::runtime_error&) {
        throw std::runtime_error("vyn-mls add: bad output");
    }
    // The views point into out, which dies on return, so each frame is copied into its own Bytes.
    return AddResult{Bytes(frames[0].begin(), frames[0].end()), Bytes(frames[1].begin(), frames[1].end()),
                     Bytes(frames[2].begin(), frames[2].end())};
}

Bytes sidecarRemoveMember(const std::string& dir, const std::string& topic, ByteView memberKey) {
    return run({"remove", dir, topic}, memberKey);
}

std::string sidecarJoin(const std::string& dir, ByteView welcome, ByteView tree) {
    // The join input is three frames: an empty first part, then the welcome, then the tree.
    const Bytes frames = PackFrames({ByteView{}, welcome, tree});
    return trimSpace(text(run({"join", dir}, frames)));
}

}  // namespace mlshelper
