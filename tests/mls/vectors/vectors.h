// Loading the public MLS interop test vectors. The folder is MLS_VECTORS_DIR
// when set, else the shared vectors folder beside the repository.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "mls/bytes.h"

namespace vectors {

inline constexpr uint16_t kSuite = 1;  // MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519

inline std::filesystem::path dir() {
    if (const char* d = std::getenv("MLS_VECTORS_DIR"); d && *d) return d;
    return VYN_VECTORS_DEFAULT;
}

// The parsed file, or nullopt when the folder or the file is absent.
inline std::optional<nlohmann::json> load(const std::string& file) {
    auto p = dir() / file;
    std::ifstream in(p);
    if (!in) return std::nullopt;
    return nlohmann::json::parse(in);
}

// Every file in the folder whose name starts with prefix and ends in .json.
inline std::vector<std::filesystem::path> files_with_prefix(const std::string& prefix) {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator(dir(), ec)) {
        auto n = e.path().filename().string();
        if (n.rfind(prefix, 0) == 0 && e.path().extension() == ".json") out.push_back(e.path());
    }
    std::sort(out.begin(), out.end());
    return out;
}

// CI always has the vectors folder: there a missing folder or file is a
// failure, not a reason to skip.
inline bool required() {
    const char* ci = std::getenv("CI");
    return ci && *ci;
}

inline mls::Bytes hex(const nlohmann::json& j) { return mls::from_hex(j.get<std::string>()); }

}  // namespace vectors

// Ends the test for want of vectors: skipped, or failed when CI is set.
#define VECTORS_MISSING(message)                                             \
    do {                                                                     \
        if (::vectors::required())                                           \
            GTEST_FAIL() << message << " (CI is set: the vectors must be there)"; \
        else                                                                 \
            GTEST_SKIP() << message;                                         \
    } while (0)

// Loads `file` into `var`, or ends the test with a message naming the folder.
#define VECTORS_LOAD_OR_SKIP(var, file)                                                              \
    auto var##_opt = ::vectors::load(file);                                                         \
    if (!var##_opt)                                                                                 \
        VECTORS_MISSING("MLS test vectors not found: " << (::vectors::dir() / file).string()        \
                                                       << " (set MLS_VECTORS_DIR to the vectors folder)"); \
    const nlohmann::json& var = *var##_opt

// Reports how many cases of other cipher suites a test passed over.
inline void report_skipped_suites(const char* what, int skipped) {
    if (skipped) std::cout << "[ note ] " << what << ": " << skipped << " case(s) of other cipher suites skipped\n";
}
