// The MLS bridge: length-prefixed frames and the result records shared by the
// engine path and the sidecar path.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mlshelper {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

// What sealing returns: the application message and the epoch it was sealed in.
struct SealResult {
    Bytes Ciphertext;
    int64_t Epoch = 0;
};

// What adding a member returns, in the order the frames carry it.
struct AddResult {
    Bytes Commit;
    Bytes Welcome;
    Bytes Tree;  // the ratchet tree of the new epoch
};

// Frames: each part as a 4-byte big-endian length followed by its bytes,
// back to back. An empty part is the four bytes 00 00 00 00. A part longer
// than 0x7FFFFFFF bytes throws std::runtime_error("frame too large").
Bytes PackFrames(const std::vector<ByteView>& parts);

// Reads exactly n frames from the front of data; the returned views point into
// data itself, so data must outlive them. Bytes after the n-th frame are not
// looked at; n <= 0 gives an empty list. A stream that ends early, or a length
// above 0x7FFFFFFF, throws std::runtime_error("truncated frame").
std::vector<ByteView> UnpackFrames(ByteView data, int n);

// Removes Unicode white space from both ends (the ASCII blanks, U+0085,
// U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
// Bytes that are not valid UTF-8 stop the trimming.
std::string trimSpace(std::string_view s);

// Whether a device directory is configured: VYN_MLS_DIR without surrounding
// white space is not empty. Read afresh at every call.
bool Enabled();

// Refuses to send plaintext to an encrypted topic: throws
// std::runtime_error("encrypted topic: VYN_MLS_DIR is not set") when the
// crypto mode is exactly "e2e_mls" and no device directory is configured.
void RefuseUnkeyedPlaintext(const std::string& cryptoMode);

}  // namespace mlshelper
