#include "tests/support/held_dir_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <thread>

namespace testsupport {

namespace fs = std::filesystem;

HeldDirectoryLock::HeldDirectoryLock(const std::string& dir) {
    fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0 || ::flock(fd_, LOCK_EX) != 0) {
        const int err = errno;
        release();
        throw std::system_error(err, std::generic_category(), "lock " + dir);
    }
}

HeldDirectoryLock::~HeldDirectoryLock() { release(); }

void HeldDirectoryLock::release() {
    if (fd_ >= 0) ::close(fd_);  // closing the descriptor drops the lock
    fd_ = -1;
}

namespace {

// Whether the process still runs: /proc has it, and not as a zombie.
bool running(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    const size_t paren = line.rfind(')');
    return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] != 'Z';
}

bool has_open(pid_t pid, const fs::path& dir) {
    std::error_code ec;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
         it.increment(ec)) {
        std::error_code link_ec;
        if (fs::read_symlink(it->path(), link_ec) == dir) return true;
    }
    return false;
}

}  // namespace

bool wait_until_open_in(pid_t pid, const std::string& dir) {
    const fs::path target = fs::canonical(dir);
    // There is nothing to wait on but the process's state: look again and
    // again, with a short pause so that the creators get the processor.
    for (;;) {
        if (has_open(pid, target)) return true;
        if (!running(pid)) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace testsupport
