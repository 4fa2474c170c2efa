// peak_memory OUT PROGRAM [ARGS...]: runs PROGRAM with the arguments, its
// standard streams and environment passed through, and writes the largest
// resident set it reached (in KiB, one line) to the file OUT. Exits with
// the program's exit code (128 + the signal that ended it).
//
// Tests start programs from a large test process; a child spawned from
// there starts out sharing that process's memory, and the kernel counts it
// into the child's peak. Started from this small process instead, the peak
// is the program's own.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: peak_memory OUT PROGRAM [ARGS...]\n");
        return 2;
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        std::perror("fork");
        return 2;
    }
    if (pid == 0) {
        ::execv(argv[2], argv + 2);
        std::perror("exec");
        ::_exit(127);
    }
    int status = 0;
    rusage ru{};
    while (::wait4(pid, &status, 0, &ru) < 0) {
        if (errno != EINTR) {
            std::perror("wait4");
            return 2;
        }
    }
    if (FILE* f = std::fopen(argv[1], "w")) {
        std::fprintf(f, "%ld\n", ru.ru_maxrss);
        std::fclose(f);
    }
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}
