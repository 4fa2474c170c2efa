/*
 * Takes an exclusive flock on the directory's own descriptor, retrying non-blocking attempts until
 * the deadline passes, and keeps it until the destructor closes that descriptor.
 */
#include "engine/src/lib/dir_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

namespace engine {

DirectoryLock::DirectoryLock(const std::filesystem::path& directory, std::chrono::milliseconds wait) {
    // An empty path stands for the current directory, since opening an empty path fails.
    const std::filesystem::path dir = directory.empty() ? std::filesystem::path(".") : directory;
    fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) throw Failure(std::error_code(errno, std::generic_category()).message());

    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + wait;
    auto pause = std::chrono::microseconds(500);
    for (;;) {
        if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return;
        const int err = errno;
        if (err == EINTR) continue;
        if (err != EWOULDBLOCK || Clock::now() >= deadline) {
            ::close(fd_);
            fd_ = -1;
            if (err == EWOULDBLOCK) throw Failure("device directory is busy");
            throw Failure(std::error_code(err, std::generic_category()).message());
        }
        std::this_thread::sleep_for(pause);
        // The pauses between attempts run 0.5, 1, 2, 4 and 8 ms, then stay at 8 ms.
        if (pause < std::chrono::milliseconds(8)) pause *= 2;
    }
}

DirectoryLock::~DirectoryLock() {
    if (fd_ >= 0) ::close(fd_);  // closing the descriptor releases the lock
}

}  // namespace engine
