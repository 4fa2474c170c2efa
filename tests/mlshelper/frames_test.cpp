// Frame streams: exact frame counts, the length limit, trailing bytes and
// views into the caller's bytes.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "internal/mlshelper/mlshelper.h"

namespace {

using mlshelper::Bytes;
using mlshelper::ByteView;
using mlshelper::PackFrames;
using mlshelper::UnpackFrames;

// Builds Bytes from a string view. With std::string literals ("..."s) the embedded NUL bytes in
// the tables below survive, which a plain char pointer would cut short.
Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string S(ByteView v) { return std::string(v.begin(), v.end()); }

struct UnpackCase {
    const char* name;
    Bytes data;
    int n;
    // frames holds the expected contents of each frame, or nullopt when the call must throw.
    std::optional<std::vector<std::string>> frames;  // nullopt: "truncated frame"
};

TEST(UnpackFrames, Table) {
    using namespace std::string_literals;
    // Each frame is a 4-byte big-endian length followed by that many bytes; "\0\0\0\2bc" is length
    // 2 then "bc". Bytes after the n-th frame are never read, and n of zero or below returns no
    // frames without looking at the input at all, so even a lone 0xFF passes.
    const std::vector<UnpackCase> cases = {
        {"empty input, three wanted", {}, 3, std::nullopt},
        {"three frames and trailing bytes", B("\0\0\0\1a\0\0\0\2bc\0\0\0\3def\xFF\xFF\xFF\xFFxyz"s), 3,
         std::vector<std::string>{"a", "bc", "def"}},
        {"fewer wanted than present", B("\0\0\0\1a\0\0\0\1b"s), 1, std::vector<std::string>{"a"}},
        {"zero length gives an empty frame", B("\0\0\0\0"s), 1, std::vector<std::string>{""}},
        {"empty frames back to back", B("\0\0\0\0\0\0\0\0\0\0\0\0"s), 3,
         std::vector<std::string>{"", "", ""}},
        {"one byte short", B("\0\0\0\3ab"s), 1, std::nullopt},
        {"second frame one byte short", B("\0\0\0\1a\0\0\0\2b"s), 2, std::nullopt},
        {"length field cut", B("\0\0\0\1a\0\0\0"s), 2, std::nullopt},
        {"one frame missing", B("\0\0\0\1a\0\0\0\1b"s), 3, std::nullopt},
        {"length 0x80000000 with few bytes", B("\x80\0\0\0abc"s), 1, std::nullopt},
        {"length 0xFFFFFFFF", B("\xFF\xFF\xFF\xFF"s), 1, std::nullopt},
        {"n of 0 reads nothing", B("\xFF"s), 0, std::vector<std::string>{}},
        {"negative n reads nothing", {}, -1, std::vector<std::string>{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.frames) {
            // Only std::runtime_error is caught, so any other exception type leaves the test body
            // and gtest reports it as a failure.
            try {
                (void)UnpackFrames(c.data, c.n);
                ADD_FAILURE() << "no error";
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "truncated frame");
            }
            continue;
        }
        const auto got = UnpackFrames(c.data, c.n);
        // ASSERT returns from the whole TEST, so a size mismatch ends the remaining table rows
        // too.
        ASSERT_EQ(got.size(), c.frames->size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(S(got[i]), (*c.frames)[i]) << "frame " << i;
            // Views into the input, not copies.
            if (!got[i].empty()) {
                // Empty frames are skipped above because their data pointer need not point
                // anywhere; a non-empty frame must lie within the input buffer, which shows it is
                // a view and not a copy.
                EXPECT_GE(got[i].data(), c.data.data());
                EXPECT_LE(got[i].data() + got[i].size(), c.data.data() + c.data.size());
            }
        }
    }
}

// The length limit holds even when the input is long enough: 0x7FFFFFFF is
// the largest frame, 0x80000000 is refused. The memory is reserved, never
// touched beyond the header, so this costs nothing.
TEST(UnpackFrames, LengthLimitWithTheBytesPresent) {
    // A 4-byte header plus 2^31 bytes: a frame of length 0x80000000 would fit exactly, so its
    // refusal can only come from the limit.
    const size_t size = 4 + (size_t{1} << 31);
    void* mem = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(mem, MAP_FAILED);
    auto* p = static_cast<uint8_t*>(mem);
    const ByteView data(p, size);

    // Length 0x7FFFFFFF: the frame starts at p + 4 and ends one byte before the buffer's end.
    p[0] = 0x7F, p[1] = 0xFF, p[2] = 0xFF, p[3] = 0xFF;
    const auto frames = UnpackFrames(data, 1);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].data(), p + 4);
    EXPECT_EQ(frames[0].size(), 0x7FFFFFFFu);

    // Length 0x80000000 is exactly the number of bytes that follow, yet it must still be refused.
    p[0] = 0x80, p[1] = 0, p[2] = 0, p[3] = 0;
    EXPECT_THROW(
        {
            try {
                (void)UnpackFrames(data, 1);
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "truncated frame");
                // Rethrown after the message is checked so that EXPECT_THROW sees the exception.
                throw;
            }
        },
        std::runtime_error);
    ::munmap(mem, size);
}

TEST(PackFrames, LengthsBigEndianAndEmptyParts) {
    using namespace std::string_literals;
    const Bytes welcome = B("W");
    // 0x0102 is 258 bytes, so its length field must read 00 00 01 02, which shows the byte order.
    Bytes tree(0x0102, 'T');
    const Bytes packed = PackFrames({ByteView{}, welcome, tree});
    // The empty part gives four zero bytes, then welcome gives 00 00 00 01 and 'W'.
    EXPECT_EQ(S(ByteView(packed).first(9)), "\0\0\0\0\0\0\0\1W"s);
    EXPECT_EQ(S(ByteView(packed).subspan(9, 4)), "\0\0\x01\x02"s);
    // 13 is three 4-byte headers plus welcome's single byte.
    EXPECT_EQ(packed.size(), 13u + tree.size());

    // No parts at all give no bytes, not even a header.
    EXPECT_TRUE(PackFrames({}).empty());

    const auto back = UnpackFrames(packed, 3);
    ASSERT_EQ(back.size(), 3u);
    EXPECT_TRUE(back[0].empty());
    EXPECT_EQ(S(back[1]), "W");
    EXPECT_EQ(Bytes(back[2].begin(), back[2].end()), tree);
}

}  // namespace
