// Where the benchmarks keep their device directories: a fresh directory on a
// real disk, removed with everything in it at exit. Figures taken on tmpfs
// would hide every fsync, so tmpfs is refused. The parent is VYN_BENCH_DIR
// when set, otherwise /var/tmp.
#pragma once

#include <linux/magic.h>
#include <stdlib.h>
#include <sys/vfs.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace bench {

class DiskDir {
public:
    explicit DiskDir(const std::string& name) {
        const char* env = std::getenv("VYN_BENCH_DIR");
        const std::string parent = env && *env ? env : "/var/tmp";
        struct statfs fs {};
        if (::statfs(parent.c_str(), &fs) != 0) throw std::runtime_error("cannot stat " + parent);
        if (fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC)
            throw std::runtime_error(parent + " is in memory; set VYN_BENCH_DIR to a directory on a disk");
        std::string templ = parent + "/" + name + "-XXXXXX";
        if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed under " + parent);
        path_ = templ;
    }
    ~DiskDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    DiskDir(const DiskDir&) = delete;
    DiskDir& operator=(const DiskDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace bench
