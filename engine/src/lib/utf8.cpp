/*
 * Checks a byte string for well-formed UTF-8 in one forward pass. ASCII bytes are skipped, and
 * each multi-byte sequence is decoded to its code point so that the range rules can be applied to
 * the value rather than to the raw bytes.
 */
#include "engine/src/lib/utf8.h"

#include <cstdint>

namespace engine {

bool is_valid_utf8(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        const unsigned char b = p[i];
        if (b < 0x80) {
            ++i;
            continue;
        }
        size_t len;
        uint32_t cp, min;
        if ((b & 0xE0) == 0xC0) {
            len = 2, cp = b & 0x1F, min = 0x80;
        } else if ((b & 0xF0) == 0xE0) {
            len = 3, cp = b & 0x0F, min = 0x800;
        } else if ((b & 0xF8) == 0xF0) {
            len = 4, cp = b & 0x07, min = 0x10000;
        } else {
            return false;  // a continuation byte or 0xF8..0xFF in lead position
        }
        // A lead byte whose sequence would run past the end is refused. For example, 0xE2 followed
        // by only one more byte fails here.
        if (n - i < len) return false;
        for (size_t k = 1; k < len; ++k) {
            const unsigned char c = p[i + k];
            if ((c & 0xC0) != 0x80) return false;
            cp = cp << 6 | (c & 0x3F);
        }
        // Here min catches overlong forms: C0 80 decodes to 0, which is below 0x80, so it fails.
        // The range test refuses anything above U+10FFFF, and ED A0 80 (U+D800) falls in the
        // surrogate block and is refused too.
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

}  // namespace engine
