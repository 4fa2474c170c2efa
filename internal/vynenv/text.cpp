/*
 * Decodes and encodes UTF-8 and builds the text helpers on top of it. DecodeRune is the only
 * decoder; TrimSpace, Quote and escapeControls all walk text with it. Because an invalid sequence
 * counts as a single byte, every walk always advances. Quote gives the %q form, choosing escapes
 * by IsPrint. Printable and PrintableJSON share escapeControls and differ only in how each control
 * character is written.
 */
#include "internal/vynenv/text.h"

namespace vynenv {

// at must be below s.size(): the first byte is read without a check.
Rune DecodeRune(std::string_view s, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const std::size_t n = s.size() - at;
    const unsigned char b0 = byte(at);
    if (b0 < 0x80) return {b0, 1, true};
    std::size_t need = 0;
    char32_t r = 0;
    // lo and hi narrow only the first continuation byte; the later ones take any 0x80..0xBF.
    unsigned char lo = 0x80, hi = 0xBF;
    // 0xC0, 0xC1 and 0xF5..0xFF never start a sequence and fall to the invalid case. Example: E2
    // 80 A8 gives r = 2, then 0x80, then 0x2028, with width 3.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        r = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        r = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
        if (b0 == 0xED) hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        r = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
        return {0xFFFD, 1, false};
    }
    // A sequence cut short by the end of s is also reported as one invalid byte.
    if (n < need + 1) return {0xFFFD, 1, false};
    for (std::size_t i = 1; i <= need; ++i) {
        const unsigned char b = byte(at + i);
        const unsigned char l = i == 1 ? lo : 0x80;
        const unsigned char h = i == 1 ? hi : 0xBF;
        if (b < l || b > h) return {0xFFFD, 1, false};
        r = (r << 6) | (b & 0x3F);
    }
    return {r, need + 1, true};
}

// The callers here pass only decoded code points or U+FFFD, which becomes EF BF BD.
void AppendUTF8(std::string& out, char32_t r) {
    if (r < 0x80) {
        out += static_cast<char>(r);
    } else if (r < 0x800) {
        out += static_cast<char>(0xC0 | (r >> 6));
        out += static_cast<char>(0x80 | (r & 0x3F));
    } else if (r < 0x10000) {
        out += static_cast<char>(0xE0 | (r >> 12));
        out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (r & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (r >> 18));
        out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (r & 0x3F));
    }
}

bool IsSpace(char32_t r) {
    switch (r) {
        case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
        case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
        case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return r >= 0x2000 && r <= 0x200A;
    }
}

std::string TrimSpace(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        const Rune r = DecodeRune(s, begin);
        // The front stops at the first byte that is not valid UTF-8 or not white space.
        if (!r.Valid || !IsSpace(r.Code)) break;
        begin += r.Width;
    }
    std::size_t end = s.size();
    while (end > begin) {
        // Step back to the start of the last sequence.
        std::size_t start = end - 1;
        // Steps back over at most three continuation bytes and never past begin.
        while (start > begin && end - start < 4 &&
               (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
            --start;
        }
        const Rune r = DecodeRune(s, start);
        // The decoded sequence must end exactly at end; stray continuation bytes stop the
        // trimming. Example: "a" followed by E3 80 80 steps back to 1, decodes U+3000 of width 3,
        // and end becomes 1.
        if (!r.Valid || start + r.Width != end || !IsSpace(r.Code)) break;
        end = start;
    }
    return std::string(s.substr(begin, end - begin));
}

std::string ToLower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool IsPrint(char32_t r) {
    if (r < 0x80) return r >= 0x20 && r < 0x7F;
    if (r < 0xA0) return false;  // C1 controls
    switch (r) {
        case 0xA0: case 0xAD: case 0x061C: case 0x06DD: case 0x070F: case 0x08E2:
        case 0x1680: case 0x180E: case 0x202F: case 0x205F: case 0x3000: case 0xFEFF:
        case 0x110BD: case 0x110CD: case 0xE0001:
            return false;
        default:
            break;
    }
    struct Range { char32_t lo, hi; };
    static constexpr Range kHidden[] = {
        {0x0600, 0x0605},   {0x0890, 0x0891},   {0x2000, 0x200F},   {0x2028, 0x202E},
        {0x2060, 0x206F},   {0xD800, 0xDFFF},   {0xE000, 0xF8FF},   {0xFDD0, 0xFDEF},
        {0xFFF9, 0xFFFB},   {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
        {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
    };
    for (const Range& h : kHidden) {
        if (r >= h.lo && r <= h.hi) return false;
    }
    // Matches xFFFE and xFFFF in every plane, for example 0x1FFFF.
    if ((r & 0xFFFE) == 0xFFFE) return false;  // the non-characters ending in FFFE/FFFF
    return r <= 0x10FFFF;
}

std::string Quote(std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size();) {
        const Rune r = DecodeRune(s, i);
        // Each byte that does not start valid UTF-8 becomes \xHH on its own, and the walk moves
        // one byte.
        if (!r.Valid) {
            const auto b = static_cast<unsigned char>(s[i]);
            out += "\\x";
            out += kHex[b >> 4];
            out += kHex[b & 0xF];
            i += 1;
            continue;
        }
        i += r.Width;
        const char32_t c = r.Code;
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (IsPrint(c)) {
            AppendUTF8(out, c);
        } else {
            switch (c) {
                case '\a': out += "\\a"; break;
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case '\v': out += "\\v"; break;
                default: {
                    int digits;
                    if (c < ' ' || c == 0x7F) {
                        out += "\\x";
                        digits = 2;
                    } else if (c < 0x10000) {
                        out += "\\u";
                        digits = 4;
                    } else {
                        out += "\\U";
                        digits = 8;
                    }
                    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
                        out += kHex[(c >> shift) & 0xF];
                    }
                }
            }
        }
    }
    out += '"';
    return out;
}

namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

// Whether a character is a C0 control, DEL or a C1 control.
bool isControl(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

void appendHex(std::string& out, const char* prefix, char32_t c, int digits) {
    out += prefix;
    // Writes exactly digits hex digits, most significant first: 0x9B with 4 digits gives "009b".
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kLowerHex[(c >> shift) & 0xF];
}

// Walks s as UTF-8, with U+FFFD for every byte that is not, and hands each
// control character to escape; everything else is copied.
template <typename Escape>
std::string escapeControls(std::string_view s, Escape escape) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const Rune r = DecodeRune(s, i);
        if (!r.Valid) {
            // The invalid byte is replaced by EF BF BD, and i moves on by its width of 1.
            AppendUTF8(out, 0xFFFD);
        } else if (isControl(r.Code)) {
            escape(out, r.Code);
        } else {
            // Everything that is not a control is copied as its original bytes.
            out.append(s.substr(i, r.Width));
        }
        i += r.Width;
    }
    return out;
}

}  // namespace

std::string Printable(std::string_view s) {
    return escapeControls(s, [](std::string& out, char32_t c) {
        switch (c) {
            case '\t': out += '\t'; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            default: appendHex(out, c < 0x80 ? "\\x" : "\\u", c, c < 0x80 ? 2 : 4);
        }
    });
}

std::string PrintableJSON(std::string_view json) {
    return escapeControls(json, [](std::string& out, char32_t c) { appendHex(out, "\\u", c, 4); });
}

}  // namespace vynenv
