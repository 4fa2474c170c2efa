// File-system helpers with messages in the form "op path: reason".
#pragma once

#include <cstddef>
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

// The whole of a regular file of at most maxBytes bytes. Anything else, a
// directory, a device such as /dev/zero, a FIFO or a socket, and a larger
// file are refused without being read whole; the open never waits (a FIFO
// without a writer cannot hang the caller). Throws SysError, or
// std::runtime_error "read PATH: not a regular file" / "... larger than N
// bytes".
std::string ReadRegularFile(const std::string& path, std::size_t maxBytes);

// Creates path and its missing parents with mode. Throws SysError.
void MkdirAll(const std::string& path, mode_t mode);

}  // namespace cli
