// Lining up processes that create a device in one directory. The test holds
// the directory's lock (the engine's lock is flock(2) on the directory
// itself), starts the creators, waits until each has the directory open,
// which it opens only to wait for that lock and so after its first look for
// device.json, and then lets them go: every creator has found no device,
// and they take the lock one after the other.
#pragma once

#include <sys/types.h>

#include <string>

namespace testsupport {

class HeldDirectoryLock {
public:
    explicit HeldDirectoryLock(const std::string& dir);  // throws when it cannot lock
    ~HeldDirectoryLock();
    HeldDirectoryLock(const HeldDirectoryLock&) = delete;
    HeldDirectoryLock& operator=(const HeldDirectoryLock&) = delete;
    void release();

private:
    int fd_ = -1;
};

// Waits until process pid has dir open; false when the process ends first.
bool wait_until_open_in(pid_t pid, const std::string& dir);

}  // namespace testsupport
