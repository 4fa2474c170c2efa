/*
 * Provides POSIX file helpers whose failures are SysError values carrying errno and text in the
 * form "op path: reason". ReadFile and ReadRegularFile share readAndClose, which reads in 16 KiB
 * chunks up to a cap and closes the descriptor on every path. ReadRegularFile first uses fstat on
 * the open descriptor to check the file type and size. MkdirAll creates missing parents
 * recursively before creating the path itself.
 */
#include "internal/cli/fsutil.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace cli {

SysError::SysError(const std::string& op, const std::string& path, int err)
    : std::runtime_error(op + " " + path + ": " + ErrnoText(err)), Errno(err) {}

std::string ErrnoText(int err) {
    std::string s = std::strerror(err);
    // Lower-cases the first letter only when the second letter is not also a capital, so a text
    // beginning with an acronym keeps its case.
    if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
        s[0] = static_cast<char>(s[0] - 'A' + 'a');
    }
    return s;
}

namespace {

// Reads the open file to its end, or until it has given one byte more than
// limit, and closes it. Throws SysError.
std::string readAndClose(int fd, const std::string& path, std::size_t limit) {
    std::string out;
    char buf[16384];
    // Stops once one byte beyond the limit has arrived, which is enough for callers to detect an
    // oversized file.
    while (out.size() <= limit) {
        const std::size_t left = limit - out.size();
        // Near the limit, asks for left + 1 bytes: with limit 10 and 8 already read, it requests
        // 3. With SIZE_MAX, left never falls below the buffer size, so left + 1 cannot wrap.
        const ssize_t n = ::read(fd, buf, left < sizeof buf ? left + 1 : sizeof buf);
        if (n < 0) {
            // A read interrupted by a signal is retried.
            if (errno == EINTR) continue;
            // errno is saved before close, which may overwrite it.
            const int err = errno;
            ::close(fd);
            throw SysError("read", path, err);
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

}  // namespace

std::string ReadFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw SysError("open", path, errno);
    return readAndClose(fd, path, SIZE_MAX);
}

std::string ReadRegularFile(const std::string& path, std::size_t maxBytes) {
    // O_NONBLOCK makes the open return at once for a FIFO without a writer; a regular file reads
    // the same either way.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) throw SysError("open", path, errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        throw SysError("read", path, err);
    }
    // A directory gets SysError EISDIR; every other non-regular type gets a plain runtime_error.
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        if (S_ISDIR(st.st_mode)) throw SysError("read", path, EISDIR);
        throw std::runtime_error("read " + path + ": not a regular file");
    }
    // Built once because both the fstat check and the post-read check throw it.
    const std::runtime_error tooLarge("read " + path + ": larger than " + std::to_string(maxBytes) + " bytes");
    if (static_cast<unsigned long long>(st.st_size) > maxBytes) {
        ::close(fd);
        throw tooLarge;
    }
    // The file may have grown since fstat.
    std::string out = readAndClose(fd, path, maxBytes);
    // readAndClose returns at most maxBytes + 1 bytes, so a file that grew past the cap after
    // fstat is caught here.
    if (out.size() > maxBytes) throw tooLarge;
    return out;
}

void MkdirAll(const std::string& path, mode_t mode) {
    // An empty path does nothing, which also ends the parent recursion.
    if (path.empty()) return;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        // An existing directory is accepted as is; anything else at the path fails with ENOTDIR.
        if (S_ISDIR(st.st_mode)) return;
        throw SysError("mkdir", path, ENOTDIR);
    }
    std::string parent = path;
    while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
    // Trailing slashes are stripped first, so "/a/b/" recurses on "/a". A slash at index 0 stops
    // the recursion, so "/a" never tries to create "/".
    const auto slash = parent.rfind('/');
    if (slash != std::string::npos && slash > 0) MkdirAll(parent.substr(0, slash), mode);
    if (::mkdir(path.c_str(), mode) != 0) {
        const int err = errno;
        // EEXIST is accepted when the path is now a directory, which covers one created by someone
        // else between stat and mkdir.
        if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
        throw SysError("mkdir", path, err);
    }
}

}  // namespace cli
