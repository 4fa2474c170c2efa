// Importing a device directory, or a legacy snapshot, from a group-key blob.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "cmd/vyn-cli/mls.h"
#include "internal/cli/fsutil.h"
#include "internal/mcp/mls_calls.h"

namespace cmd {

namespace {

constexpr std::string_view kDeviceMagic = "VYNDEV01";
constexpr std::string_view kSnapshotMagic = "VYNMLS01";

std::string joinPath(const std::string& dir, const char* name) {
    if (dir.empty()) return name;
    if (dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

bool hasMagic(std::string_view data, std::string_view magic) {
    return data.size() >= magic.size() && data.substr(0, magic.size()) == magic;
}

uint32_t be32(std::string_view data, std::size_t at) {
    const auto b = [&](std::size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(data[at + i])); };
    return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

// The directory and its missing parents, and the directory itself private.
void makePrivateDir(const std::string& dir) {
    cli::MkdirAll(dir, 0700);
    if (::chmod(dir.c_str(), 0700) != 0) throw cli::SysError("chmod", dir, errno);
}

// Writes all of data to the open file and closes it; on failure the file is
// closed and the failure thrown.
void writeAndClose(int fd, const std::string& path, std::string_view data) {
    // A file that was already there keeps its old mode through O_CREAT.
    if (::fchmod(fd, 0600) != 0) {
        const int err = errno;
        ::close(fd);
        throw cli::SysError("chmod", path, err);
    }
    std::size_t off = 0;
    while (off < data.size()) {
        const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int err = errno;
            ::close(fd);
            throw cli::SysError("write", path, err);
        }
        off += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) throw cli::SysError("close", path, errno);
}

// A file that names a device: it must not exist yet, not even as a link, so
// an import never writes through a link planted in the directory, and two
// imports racing into one directory cannot both succeed.
void writeNewDeviceFile(const std::string& path, std::string_view data) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) throw std::runtime_error("mls import: a device is already in this directory");
    if (fd < 0) throw cli::SysError("open", path, errno);
    writeAndClose(fd, path, data);
}

}  // namespace

// Writes data to path, created or truncated, readable by the owner only. A
// symbolic link at path is refused (O_NOFOLLOW): the file is written where
// the caller named it or not at all.
void writePrivateFile(const std::string& path, std::string_view data) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw cli::SysError("open", path, errno);
    writeAndClose(fd, path, data);
}

std::string decodeGroupKey(const std::string& data) {
    if (hasMagic(data, kDeviceMagic) || hasMagic(data, kSnapshotMagic)) return data;
    std::string text;
    text.reserve(data.size());
    for (char c : data) {
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') text += c;
    }
    const auto decoded = mcp::Base64Decode(text);
    if (!decoded || decoded->size() < 8) return data;
    return std::string(decoded->begin(), decoded->end());
}

void refuseExistingDevice(const std::string& dir) {
    // lstat: a link, even one pointing nowhere, is an entry like any other.
    struct stat st {};
    if (::lstat(joinPath(dir, "device.json").c_str(), &st) == 0 ||
        ::lstat(joinPath(dir, "snapshot.bin").c_str(), &st) == 0) {
        throw std::runtime_error("mls import: a device is already in this directory");
    }
}

void unpackDeviceDir(const std::string& dir, const std::string& blob) {
    if (blob.size() < 16 || !hasMagic(blob, kDeviceMagic)) throw std::runtime_error("mls import: not a group key");
    const std::size_t a = be32(blob, 8);
    if (a < 1 || a > kMaxDeviceFile || blob.size() < a + 16) {
        throw std::runtime_error("mls import: truncated group key");
    }
    const std::size_t b = be32(blob, 12 + a);
    if (b < 1 || b > kMaxDeviceStore || blob.size() != a + b + 16) {
        throw std::runtime_error("mls import: truncated group key");
    }
    refuseExistingDevice(dir);
    makePrivateDir(dir);
    // The store is written after device.json; a link in its place would make
    // that write fail with device.json already there, so look first.
    const std::string store = joinPath(dir, "mls.sqlite");
    struct stat st {};
    if (::lstat(store.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) throw cli::SysError("open", store, ELOOP);
    const std::string_view all(blob);
    writeNewDeviceFile(joinPath(dir, "device.json"), all.substr(12, a));
    writePrivateFile(store, all.substr(16 + a, b));
}

void importGroupKey(const std::string& dir, const std::string& data) {
    const std::string blob = decodeGroupKey(data);
    if (hasMagic(blob, kSnapshotMagic)) {
        refuseExistingDevice(dir);
        makePrivateDir(dir);
        writeNewDeviceFile(joinPath(dir, "snapshot.bin"), blob);
        return;
    }
    unpackDeviceDir(dir, blob);
}

}  // namespace cmd
