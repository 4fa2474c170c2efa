#include "mls/bytes.h"

#include <openssl/crypto.h>

namespace mls {

void wipe(void* p, size_t n) {
    if (p && n) OPENSSL_cleanse(p, n);
}

std::string to_hex(const uint8_t* p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out(n * 2, '\0');
    char* o = out.data();
    for (size_t i = 0; i < n; ++i) {
        o[2 * i] = digits[p[i] >> 4];
        o[2 * i + 1] = digits[p[i] & 15];
    }
    return out;
}

namespace {

// Stored group state is mostly hex text, so every load runs through these;
// they are branch-free so that the loop below vectorises.
// Whether c is not a hex digit of either case.
inline uint8_t not_hex_digit(uint8_t c) {
    const uint8_t lower = c | 0x20;  // letters to lower case; digits stay as they are
    return uint8_t(uint8_t(c - '0') > 9) & uint8_t(uint8_t(lower - 'a') > 5);
}
// The value of a hex digit: its low four bits, plus 9 for a letter.
inline uint8_t hex_digit_value(uint8_t c) { return uint8_t((c & 15) + 9 * (c >> 6)); }

}  // namespace

Bytes from_hex(std::string_view hex) {
    if (hex.size() % 2) throw Error("hex: odd length");
    Bytes out(hex.size() / 2);
    const auto* p = reinterpret_cast<const uint8_t*>(hex.data());
    uint8_t* o = out.data();  // a byte store could alias the vector itself
    const size_t n = out.size();
    uint8_t bad = 0;
    for (size_t i = 0; i < n; ++i) {
        const uint8_t hi = p[2 * i], lo = p[2 * i + 1];
        bad |= not_hex_digit(hi) | not_hex_digit(lo);
        o[i] = uint8_t(hex_digit_value(hi) << 4 | hex_digit_value(lo));
    }
    if (bad) throw Error("hex: invalid digit");
    return out;
}

}  // namespace mls
