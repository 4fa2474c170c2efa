/*
 * Starts a program with posix_spawn on three pipes, and a pump thread per child then moves its
 * data: it writes the given input, collects standard output and error, kills the process group at
 * the deadline, reaps the child and fills in a RunResult. Child owns an Impl shared with that
 * thread. Impl's mu guards out, err, done, reaped and result, and cv wakes wait_for_output as
 * output arrives or the run ends. wait() joins the pump and returns the result, and destroying a
 * Child that is not yet reaped kills it before joining. TempDir makes a folder under TMPDIR or
 * /tmp and removes it with its contents.
 */
#include "tests/support/run_cli.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail_errno(const std::string& what) {
    // errno is read at the throw, so callers that clean up first must save and restore it, as
    // pipe2's failure path does.
    throw std::system_error(errno, std::generic_category(), what);
}

void close_fd(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        // Resetting to -1 makes repeated calls harmless and lets later checks for >= 0 treat the
        // descriptor as closed.
        fd = -1;
    }
}

void set_nonblocking(int fd) {
    int fl = ::fcntl(fd, F_GETFL);
    if (fl < 0 || ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0) fail_errno("fcntl");
}

// Reads what is available on fd into out; false once the pipe reached its end
// (or failed), true while it may deliver more.
bool drain(int fd, std::string& out, std::mutex& mu) {
    char buf[65536];
    for (;;) {
        // The descriptor is non-blocking, so reading repeats until EAGAIN; each chunk is appended
        // under mu because out() and wait_for_output read the same strings from other threads.
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            std::lock_guard<std::mutex> lk(mu);
            out.append(buf, static_cast<size_t>(n));
            continue;
        }
        // Zero means end of file: every writer of the pipe has closed it.
        if (n == 0) return false;
        if (errno == EINTR) continue;
        // Any other error also counts as the end, so the pipe is no longer polled.
        return errno == EAGAIN || errno == EWOULDBLOCK;
    }
}

}  // namespace

struct Child::Impl {
    pid_t pid = -1;
    int in_fd = -1, out_fd = -1, err_fd = -1;
    std::string stdin_data;
    Clock::time_point deadline;

    mutable std::mutex mu;
    std::condition_variable cv;
    std::string out, err;
    bool done = false;
    bool reaped = false;  // set under mu together with the reaping, so kill() never hits a reused pid
    RunResult result;
    std::thread pump;

    void run_pump();
    void finish(int status, bool timed_out);
};

// exit_code is set only for a normal exit and term_signal only for death by a signal; out and err
// are copied into the result before done wakes the waiters.
void Child::Impl::finish(int status, bool timed_out) {
    std::lock_guard<std::mutex> lk(mu);
    result.timed_out = timed_out;
    if (WIFEXITED(status)) {
        result.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.term_signal = WTERMSIG(status);
    }
    result.out = out;
    result.err = err;
    done = true;
    cv.notify_all();
}

void Child::Impl::run_pump() {
    // A child that exits without reading its input makes our write fail with
    // EPIPE; block SIGPIPE in this thread so that it does not end the tests.
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);

    // A descriptor that becomes readable when the child ends, so that its
    // exit wakes the loop below at once. Without one (an old kernel) the
    // loop looks for the exit in short steps.
    int exit_fd = -1;
#ifdef SYS_pidfd_open
    // On failure pidfd_open returns -1, which leaves exit_fd negative and selects the 20 ms steps.
    exit_fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#endif
    // With a pidfd the child's exit wakes poll by itself, so the longer step only bounds how often
    // the loop runs without events.
    const long long step_ms = exit_fd >= 0 ? 1000 : 20;

    size_t written = 0;
    // With nothing to send, the write end closes at once so that the child sees end of input.
    if (stdin_data.empty()) close_fd(in_fd);
    bool out_open = true, err_open = true;
    bool timed_out = false;
    int status = 0;

    // waitpid runs under mu and reaped is set in the same critical section, so signal() and
    // ~Child, which also take mu, never signal a pid that was reaped and reused.
    auto reap = [&] {
        std::lock_guard<std::mutex> lk(mu);
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        reaped = true;
    };
    for (;;) {
        siginfo_t info{};
        // WNOWAIT detects the exit without reaping, keeping the pid reserved until reap() takes
        // the lock; under WNOHANG a running child gives 0 with si_pid 0, hence the pid check.
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == pid) {
            reap();
            break;
        }

        auto now = Clock::now();
        // At the deadline SIGKILL goes to the process group (its id is the child's pid, set at
        // spawn) and to the child itself, and then a blocking waitpid reaps it.
        if (now >= deadline) {
            ::kill(-pid, SIGKILL);
            ::kill(pid, SIGKILL);
            reap();
            timed_out = true;
            break;
        }
        if (!out_open && !err_open && in_fd < 0 && exit_fd < 0) {
            // Nothing left to move: wait for the exit in short steps so that
            // the time-out still applies.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }

        pollfd fds[4];
        int n = 0;
        int in_idx = -1, out_idx = -1, err_idx = -1;
        // At most four entries: input, output, error and the pidfd.
        if (in_fd >= 0) { in_idx = n; fds[n++] = {in_fd, POLLOUT, 0}; }
        if (out_open) { out_idx = n; fds[n++] = {out_fd, POLLIN, 0}; }
        if (err_open) { err_idx = n; fds[n++] = {err_fd, POLLIN, 0}; }
        if (exit_fd >= 0) fds[n++] = {exit_fd, POLLIN, 0};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
        // left is truncated to whole milliseconds; adding 1 keeps poll from being called with 0
        // and spinning in the last fraction of a millisecond before the deadline.
        int wait_ms = static_cast<int>(std::min<long long>(left + 1, step_ms));
        int pr = ::poll(fds, static_cast<nfds_t>(n), wait_ms);
        // On a time-out or an interrupted poll, loop back to check for exit and the deadline.
        if (pr <= 0) continue;

        if (in_idx >= 0 && fds[in_idx].revents) {
            // POLLERR or POLLHUP on the write end means the child's read end is closed.
            if (fds[in_idx].revents & (POLLERR | POLLHUP)) {
                close_fd(in_fd);
            } else {
                // A non-blocking write may take only part of the rest; written advances by what
                // was taken, and the end closes the pipe to give the child end of input.
                ssize_t w = ::write(in_fd, stdin_data.data() + written, stdin_data.size() - written);
                if (w > 0) {
                    written += static_cast<size_t>(w);
                    if (written == stdin_data.size()) close_fd(in_fd);
                } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
                    close_fd(in_fd);  // the child closed its input
                }
            }
        }
        // Once drain reports the end, that pipe is left out of later polls.
        if (out_idx >= 0 && fds[out_idx].revents) out_open = drain(out_fd, out, mu);
        if (err_idx >= 0 && fds[err_idx].revents) err_open = drain(err_fd, err, mu);
        // Waiters are woken whenever an output pipe was polled, even when nothing new arrived;
        // they check their own condition.
        if (out_idx >= 0 || err_idx >= 0) {
            std::lock_guard<std::mutex> lk(mu);
            cv.notify_all();
        }
    }

    // Whatever the child wrote before it ended is still in the pipes. Output
    // of grandchildren that outlive it is not waited for.
    if (out_open) drain(out_fd, out, mu);
    // These final drains take only what is buffered now, since the descriptors are non-blocking.
    if (err_open) drain(err_fd, err, mu);
    close_fd(in_fd);
    close_fd(out_fd);
    close_fd(err_fd);
    close_fd(exit_fd);

    // Drop a SIGPIPE that our writes may have left pending on this thread.
    timespec zero{0, 0};
    // A zero timeout takes each pending SIGPIPE off without blocking, until none is left.
    while (sigtimedwait(&pipe_set, nullptr, &zero) == SIGPIPE) {
    }
    finish(status, timed_out);
}

Child::Child() = default;
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        // The current child is waited for first, so its pump thread finishes before its Impl is
        // freed.
        if (impl_) (void)wait();
        impl_ = std::move(other.impl_);
    }
    return *this;
}

Child::~Child() {
    if (!impl_) return;
    {
        std::lock_guard<std::mutex> lk(impl_->mu);
        // The kill is skipped once the child is reaped, checked under mu, so a reused pid is never
        // signalled; the join below then waits for the pump to reap it.
        if (!impl_->reaped) {
            ::kill(-impl_->pid, SIGKILL);
            ::kill(impl_->pid, SIGKILL);
        }
    }
    if (impl_->pump.joinable()) impl_->pump.join();
}

int Child::pid() const { return impl_ ? impl_->pid : -1; }

void Child::signal(int sig) {
    if (!impl_) return;
    std::lock_guard<std::mutex> lk(impl_->mu);
    if (!impl_->reaped) ::kill(impl_->pid, sig);
}

RunResult Child::wait() {
    if (!impl_) return {};
    // Blocks until the child ends or the deadline kills it; once the pump is joined, later calls
    // return the same stored result.
    if (impl_->pump.joinable()) impl_->pump.join();
    std::lock_guard<std::mutex> lk(impl_->mu);
    return impl_->result;
}

bool Child::wait_for_output(const std::string& needle, std::chrono::milliseconds timeout) {
    if (!impl_) return false;
    std::unique_lock<std::mutex> lk(impl_->mu);
    auto found = [&] {
        return impl_->out.find(needle) != std::string::npos ||
               impl_->err.find(needle) != std::string::npos;
    };
    // Stops waiting when the text appears in either stream, when the run is done, or at the
    // timeout; the check is repeated afterwards so the answer reflects the final output.
    impl_->cv.wait_for(lk, timeout, [&] { return found() || impl_->done; });
    return found();
}

std::string Child::out() const {
    if (!impl_) return {};
    std::lock_guard<std::mutex> lk(impl_->mu);
    return impl_->out;
}

std::string Child::err() const {
    if (!impl_) return {};
    std::lock_guard<std::mutex> lk(impl_->mu);
    return impl_->err;
}

Child start_program(const std::string& path, const RunOptions& o) {
    std::vector<std::string> argv_s;
    // argv[0] is the path itself; the strings in argv_s stay alive until the spawn, and data()
    // yields the non-const char pointers that posix_spawn takes.
    argv_s.push_back(path);
    argv_s.insert(argv_s.end(), o.args.begin(), o.args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> env_s;
    // The environment is built from o.env alone, so the child inherits none of the test's own
    // variables.
    for (const auto& [k, v] : o.env) env_s.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);

    int fds[6] = {-1, -1, -1, -1, -1, -1};
    for (int i = 0; i < 3; ++i) {
        // Every pipe end is close-on-exec; dup2 onto 0, 1 and 2 in the child clears that flag for
        // the copies only.
        if (::pipe2(fds + 2 * i, O_CLOEXEC) != 0) {
            int e = errno;
            for (int& fd : fds) close_fd(fd);
            // errno is saved because the close calls may overwrite it before fail_errno reads it.
            errno = e;
            fail_errno("pipe2");
        }
    }
    int in_r = fds[0], in_w = fds[1], out_r = fds[2], out_w = fds[3], err_r = fds[4], err_w = fds[5];

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in_r, 0);
    posix_spawn_file_actions_adddup2(&fa, out_w, 1);
    posix_spawn_file_actions_adddup2(&fa, err_w, 2);
    // Closes every descriptor from 3 up in the child, including the pipe ends already copied to 0,
    // 1 and 2.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);

    // The child gets its own process group (so that a time-out kills what it
    // started too), an empty signal mask and default dispositions.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    // SIGKILL and SIGSTOP cannot have their dispositions changed, so they are taken out of the
    // set.
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    // Process group 0 gives the child a group whose id equals its pid, which kill(-pid, ...)
    // relies on.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, path.c_str(), &fa, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    // The parent closes the child's ends so that end of file on output arrives once the child side
    // closes them.
    close_fd(in_r);
    close_fd(out_w);
    close_fd(err_w);
    if (rc != 0) {
        close_fd(in_w);
        close_fd(out_r);
        close_fd(err_r);
        // posix_spawn returns the error number instead of setting errno.
        throw std::system_error(rc, std::generic_category(), "start " + path);
    }

    Child c;
    c.impl_ = std::make_unique<Child::Impl>();
    auto& im = *c.impl_;
    im.pid = pid;
    im.in_fd = in_w;
    im.out_fd = out_r;
    im.err_fd = err_r;
    // Non-blocking parent ends keep the pump's reads and writes from ever blocking.
    set_nonblocking(im.in_fd);
    set_nonblocking(im.out_fd);
    set_nonblocking(im.err_fd);
    im.stdin_data = o.stdin_data;
    im.deadline = Clock::now() + o.timeout;
    // The thread gets the Impl's address; the Impl stays on the heap when the Child is moved, and
    // ~Child joins the thread before freeing it.
    im.pump = std::thread([p = c.impl_.get()] { p->run_pump(); });
    return c;
}

RunResult run_program(const std::string& path, const RunOptions& o) {
    return start_program(path, o).wait();
}

RunResult run_cli(const RunOptions& o) {
#ifdef VYN_CLI_PATH
    return run_program(VYN_CLI_PATH, o);
#else
    (void)o;
    throw std::logic_error("VYN_CLI_PATH is not defined");
#endif
}

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp.
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/vyn-test-XXXXXX";
    // mkdtemp fills in the XXXXXX in place and creates the folder, so path_ holds the real name.
    if (::mkdtemp(tmpl.data()) == nullptr) fail_errno("mkdtemp");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing when removal fails.
    std::filesystem::remove_all(path_, ec);
}

const std::string& TempDir::path() const { return path_; }

}  // namespace testsupport
