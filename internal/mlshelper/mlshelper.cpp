#include "internal/mlshelper/mlshelper.h"

#include <cstdlib>
#include <stdexcept>

namespace mlshelper {

namespace {

constexpr uint32_t kMaxFrame = 0x7FFFFFFF;

// The UTF-8 encodings of the white-space characters beyond ASCII.
constexpr std::string_view kWideSpaces[] = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
    "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

bool asciiSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Width of the white-space character that starts s, 0 when there is none.
size_t leadingSpace(std::string_view s) {
    if (s.empty()) return 0;
    if (asciiSpace(s.front())) return 1;
    for (std::string_view w : kWideSpaces)
        if (s.starts_with(w)) return w.size();
    return 0;
}

// Width of the white-space character that ends s, 0 when there is none. Every
// encoding above begins with a lead byte, so a match cannot be the tail of a
// longer sequence.
size_t trailingSpace(std::string_view s) {
    if (s.empty()) return 0;
    if (asciiSpace(s.back())) return 1;
    for (std::string_view w : kWideSpaces)
        if (s.ends_with(w)) return w.size();
    return 0;
}

}  // namespace

Bytes PackFrames(const std::vector<ByteView>& parts) {
    size_t total = 0;
    for (ByteView p : parts) {
        // A longer part could not be read back; MLS objects never come near it.
        if (p.size() > kMaxFrame) throw std::runtime_error("frame too large");
        total += 4 + p.size();
    }
    Bytes out;
    out.reserve(total);
    for (ByteView p : parts) {
        const auto len = static_cast<uint32_t>(p.size());
        out.push_back(static_cast<uint8_t>(len >> 24));
        out.push_back(static_cast<uint8_t>(len >> 16));
        out.push_back(static_cast<uint8_t>(len >> 8));
        out.push_back(static_cast<uint8_t>(len));
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

std::vector<ByteView> UnpackFrames(ByteView data, int n) {
    std::vector<ByteView> frames;
    if (n <= 0) return frames;
    frames.reserve(static_cast<size_t>(n) <= data.size() / 4 ? static_cast<size_t>(n) : 0);
    size_t p = 0;
    for (int i = 0; i < n; ++i) {
        if (data.size() - p < 4) throw std::runtime_error("truncated frame");
        const uint32_t len = uint32_t{data[p]} << 24 | uint32_t{data[p + 1]} << 16 |
                             uint32_t{data[p + 2]} << 8 | uint32_t{data[p + 3]};
        p += 4;
        if (len > kMaxFrame || len > data.size() - p) throw std::runtime_error("truncated frame");
        frames.push_back(data.subspan(p, len));
        p += len;
    }
    return frames;
}

std::string trimSpace(std::string_view s) {
    while (size_t w = leadingSpace(s)) s.remove_prefix(w);
    while (size_t w = trailingSpace(s)) s.remove_suffix(w);
    return std::string(s);
}

bool Enabled() {
    const char* v = std::getenv("VYN_MLS_DIR");
    return v && !trimSpace(v).empty();
}

void RefuseUnkeyedPlaintext(const std::string& cryptoMode) {
    if (cryptoMode == "e2e_mls" && !Enabled()) throw std::runtime_error("encrypted topic: VYN_MLS_DIR is not set");
}

}  // namespace mlshelper
