// File-system helpers with messages in the form "op path: reason".
#pragma once

#include <stdexcept>
#include <string>
#include <sys/types.h>

namespace cli {

// A failed system call; Errno tells which.
struct SysError : std::runtime_error {
    SysError(const std::string& op, const std::string& path, int err);
    int Errno = 0;
};

// strerror's text with a lower-case first letter ("no such file or directory").
std::string ErrnoText(int err);

// The whole file. Throws SysError.
std::string ReadFile(const std::string& path);

// Creates path and its missing parents with mode. Throws SysError.
void MkdirAll(const std::string& path, mode_t mode);

}  // namespace cli
