// The engine side of the bridge: inputs, output buffers handed back exactly
// once, status words and the epoch bound.
#include "internal/mlshelper/ffi.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using mlshelper::Bytes;

// One call to the release callback: the pointer and length it was given.
struct Release {
    unsigned char* ptr;
    unsigned long long len;
};
// Shared by every case; each case clears it first so that the count covers that case alone.
std::vector<Release> released;

// Passed to takeBuf as the release function so the test can see how often, and with what, buffers
// are handed back.
void recordRelease(unsigned char* p, unsigned long long n) { released.push_back({p, n}); }

std::string errorOf(auto&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<no error>";
}

TEST(InBuf, NeverHandsTheEngineANullPointer) {
    const Bytes empty;
    const auto e = mlshelper::inBuf(empty);
    // Even for empty input the engine gets a non-null pointer, with length 0.
    EXPECT_NE(e.Ptr, nullptr);
    EXPECT_EQ(e.Len, 0u);

    const Bytes data = {1, 2, 3};
    const auto d = mlshelper::inBuf(data);
    EXPECT_EQ(d.Ptr, data.data());  // no copy
    EXPECT_EQ(d.Len, 3u);
}

// Whether takeBuf copies or throws, it must call the release function exactly once, with the
// pointer and length it was given.
TEST(TakeBuf, CopiesOrRefusesAndAlwaysReleasesOnce) {
    unsigned char data[4] = {'a', 'b', 'c', 'd'};
    struct Case {
        const char* name;
        unsigned char* ptr;
        unsigned long long len;
        std::string want;  // the copy, or the error text
        bool fails;
    };
    const Case cases[] = {
        {"bytes", data, 3, "abc", false},
        {"length 0", data, 0, "", false},
        {"null and length 0", nullptr, 0, "", false},
        {"null with a length", nullptr, 5, "vyn-mls: bad output buffer", true},
        // Never read: the length alone is refused.
        {"length above 2^31-1", data, 0x80000000ULL, "vyn-mls: bad output buffer", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        released.clear();
        if (c.fails) {
            EXPECT_EQ(errorOf([&] { mlshelper::takeBuf(c.ptr, c.len, recordRelease); }), c.want);
        } else {
            const Bytes got = mlshelper::takeBuf(c.ptr, c.len, recordRelease);
            EXPECT_EQ(std::string(got.begin(), got.end()), c.want);
        }
        // ASSERT, so released[0] is never read when no release happened.
        ASSERT_EQ(released.size(), 1u);
        EXPECT_EQ(released[0].ptr, c.ptr);
        EXPECT_EQ(released[0].len, c.len);
    }
}

// Status 1 gives "<word>: invalid argument"; for open, 2 and 3 give the cannot-decrypt text. Any
// other status, negative ones included, gives "<word> failed", as with -7 here.
TEST(FfiErr, WordsTheStatus) {
    struct Case {
        const char* word;
        MlsStatus status;
        const char* want;
    };
    const Case cases[] = {
        {"seal", 1, "mls seal: invalid argument"},
        {"open", 1, "mls open: invalid argument"},
        {"open", 2, "cannot decrypt: this device is not in the group, or its local state is behind the topic"},
        {"open", 3, "cannot decrypt: this device is not in the group, or its local state is behind the topic"},
        {"join-welcome", 2, "mls join-welcome failed"},
        {"ratchet-tree", -7, "mls ratchet-tree failed"},
    };
    for (const Case& c : cases) EXPECT_EQ(std::string(mlshelper::ffiErr(c.word, c.status).what()), c.want);
}

TEST(CheckedEpoch, RefusesWhatASignedEpochCannotHold) {
    EXPECT_EQ(mlshelper::checkedEpoch(0, "vyn-mls epoch"), 0);
    // The largest accepted value is 2^63-1, which is INT64_MAX.
    EXPECT_EQ(mlshelper::checkedEpoch(0x7FFFFFFFFFFFFFFFULL, "vyn-mls epoch"), INT64_MAX);
    // 2^63 does not fit in int64_t, and the error text is exactly the label that was passed in.
    EXPECT_EQ(errorOf([] { mlshelper::checkedEpoch(0x8000000000000000ULL, "vyn-mls epoch"); }), "vyn-mls epoch");
    EXPECT_EQ(errorOf([] { mlshelper::checkedEpoch(UINT64_MAX, "vyn-mls apply"); }), "vyn-mls apply");
}

}  // namespace
