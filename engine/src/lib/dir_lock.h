// Turn-taking between processes that work on the groups of one device
// directory.
//
// A group operation reads the group's state, computes the next one and
// stores it. SQLite's own locking makes each store atomic, but not the read
// before it: two processes sealing at once would both read the same sending
// ratchet and send two messages under one key generation, and two commits
// made from the same epoch would overwrite each other. Holding this lock from
// the load to the last write closes that gap.
//
// The lock is flock(2) on the directory itself: it puts no file into the
// directory and does not interact with SQLite's POSIX locks on mls.sqlite.
// The kernel drops it when the process dies, so a killed process never
// leaves the directory locked.
#pragma once

#include <chrono>
#include <filesystem>

#include "engine/src/lib/failure.h"

namespace engine {

class DirectoryLock {
public:
    // Waits for the exclusive lock for at most `wait` (SQLite's busy time-out
    // by default). Throws Failure when the directory cannot be opened or
    // stays locked by another process for longer than that.
    explicit DirectoryLock(const std::filesystem::path& directory,
                           std::chrono::milliseconds wait = std::chrono::milliseconds(5000));
    ~DirectoryLock();
    DirectoryLock(const DirectoryLock&) = delete;
    DirectoryLock& operator=(const DirectoryLock&) = delete;

private:
    int fd_ = -1;
};

}  // namespace engine
