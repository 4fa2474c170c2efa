#include "mls/bytes.h"

#include <openssl/crypto.h>

namespace mls {

void wipe(void* p, size_t n) {
    if (p && n) OPENSSL_cleanse(p, n);
}

std::string to_hex(const uint8_t* p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out(n * 2, '\0');
    for (size_t i = 0; i < n; ++i) {
        out[2 * i] = digits[p[i] >> 4];
        out[2 * i + 1] = digits[p[i] & 15];
    }
    return out;
}

namespace {

// The value of each hex digit, upper or lower case; 0xff for any other byte.
// Stored group state is mostly hex text, so every load runs through this.
struct HexDigits {
    uint8_t value[256];
    constexpr HexDigits() : value() {
        for (int c = 0; c < 256; ++c) value[c] = 0xff;
        for (int c = 0; c < 10; ++c) value['0' + c] = uint8_t(c);
        for (int c = 0; c < 6; ++c) value['a' + c] = value['A' + c] = uint8_t(10 + c);
    }
};
constexpr HexDigits kHexDigits;

}  // namespace

Bytes from_hex(std::string_view hex) {
    if (hex.size() % 2) throw Error("hex: odd length");
    Bytes out(hex.size() / 2);
    uint8_t bad = 0;
    for (size_t i = 0; i < out.size(); ++i) {
        const uint8_t hi = kHexDigits.value[uint8_t(hex[2 * i])], lo = kHexDigits.value[uint8_t(hex[2 * i + 1])];
        bad |= uint8_t(hi | lo);
        out[i] = uint8_t(hi << 4 | (lo & 15));
    }
    // A digit's value has the top bits clear; 0xff marks a non-digit.
    if (bad & 0xf0) throw Error("hex: invalid digit");
    return out;
}

}  // namespace mls
