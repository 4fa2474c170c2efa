/*
 * Provides file helpers: reading a whole file, replacing a file atomically through a temporary
 * named target.tmp-pid-counter that is synced and then renamed over the target, finding and
 * deleting such temporaries left behind by an interrupted replacement, creating directory chains
 * with mode 0700, and creating an empty private file only when none exists.
 */
#include "engine/src/lib/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>
#include <vector>

#include "engine/src/lib/failure.h"

namespace engine {

namespace {

std::string os_error_text(int err) { return std::error_code(err, std::system_category()).message(); }

constexpr std::string_view kTempInfix = ".tmp-";

// One or more decimal digits.
bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

bool is_a_directory(const std::filesystem::path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// Returns nullopt when the file cannot be opened or a read fails, and an empty string for an empty
// file; reads interrupted by a signal are retried.
std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buf, size_t(n));
    }
    ::close(fd);
    return out;
}

void write_file_replacing(const std::filesystem::path& path, std::string_view bytes) {
    // Shared by all threads of the process; together with the process id in the name, it keeps
    // concurrent writers from choosing the same temporary name.
    static std::atomic<unsigned> counter{0};
    std::filesystem::path tmp;
    int fd = -1;
    // A name that is already taken (EEXIST) is retried with the next counter value, up to 101
    // tries in all; any other open error throws at once.
    for (int attempt = 0; fd < 0; ++attempt) {
        tmp = path;
        tmp += std::string(kTempInfix) + std::to_string(::getpid()) + "-" + std::to_string(counter++);
        // O_EXCL together with O_NOFOLLOW means an existing file or symbolic link at the temporary
        // name is never opened or written through.
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0 && (errno != EEXIST || attempt >= 100)) throw Failure(os_error_text(errno));
    }
    // Every failure after the temporary file exists removes that file before throwing.
    auto fail = [&](int err) {
        if (fd >= 0) ::close(fd);
        ::unlink(tmp.c_str());
        throw Failure(os_error_text(err));
    };
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(errno);
        }
        done += size_t(n);
    }
    if (::fsync(fd) != 0) fail(errno);
    int rc = ::close(fd);
    fd = -1;
    if (rc != 0) fail(errno);
    // rename replaces the target in one step, so a reader sees either the old file or the complete
    // new one.
    if (::rename(tmp.c_str(), path.c_str()) != 0) fail(errno);
}

bool is_replacement_leftover(std::string_view name, std::string_view target) {
    // For target device.json, the name device.json.tmp-4711-3 matches; device.json.tmp-4711- fails
    // on the empty counter, and device.json.tmp-4711-3-1 fails because everything after the first
    // dash must be digits.
    if (name.size() <= target.size() + kTempInfix.size() || name.substr(0, target.size()) != target) return false;
    name.remove_prefix(target.size());
    if (name.substr(0, kTempInfix.size()) != kTempInfix) return false;
    name.remove_prefix(kTempInfix.size());
    const size_t dash = name.find('-');
    return dash != std::string_view::npos && all_digits(name.substr(0, dash)) && all_digits(name.substr(dash + 1));
}

std::vector<std::string> replacement_leftovers(const std::filesystem::path& dir, std::string_view target) {
    std::vector<std::string> found;
    DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
    if (!d) return found;
    while (const dirent* e = ::readdir(d)) {
        if (is_replacement_leftover(e->d_name, target)) found.emplace_back(e->d_name);
    }
    ::closedir(d);
    return found;
}

void remove_replacement_leftovers(const std::filesystem::path& dir, std::string_view target) {
    for (const auto& name : replacement_leftovers(dir, target)) ::unlink((dir / name).c_str());
}

void make_private_directories(const std::filesystem::path& dir) {
    // The missing directories, deepest first.
    std::vector<std::filesystem::path> missing;
    // Walks up from dir until it reaches an existing ancestor; for a/b/c where only a exists,
    // missing becomes a/b/c and then a/b.
    for (std::filesystem::path p = dir; !p.empty(); p = p.parent_path()) {
        struct stat st;
        if (::stat(p.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) throw Failure(os_error_text(ENOTDIR));
            break;
        }
        if (errno != ENOENT) throw Failure(os_error_text(errno));
        missing.push_back(p);
        // The root is its own parent, so this stops the walk for an absolute path.
        if (p.parent_path() == p) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), 0700) != 0) {
            const int err = errno;
            // Made meanwhile by another process (or named twice, as in "a/b/"
            // and "a/b"): it is not ours, so its mode stays.
            if (err == EEXIST && is_a_directory(*it)) continue;
            throw Failure(os_error_text(err));
        }
        // The umask may have taken bits from 0700 too.
        if (::chmod(it->c_str(), 0700) != 0) throw Failure(os_error_text(errno));
    }
}

void create_private_file(const std::filesystem::path& path) {
    // If the file already exists, or open fails for any other reason, the call returns silently,
    // and a file already present keeps its content and mode.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    ::fchmod(fd, 0600);
    ::close(fd);
}

}  // namespace engine
