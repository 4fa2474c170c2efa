/*
 * Writes strings and doubles as JSON text and turns JSON reader failures into short messages.
 * AppendJSONString walks the input byte by byte for ASCII and rune by rune otherwise; JSONFloat
 * lays out a plain decimal from the shortest scientific digits; JSONReadError maps each library
 * exception kind to a fixed phrase.
 */
#include "internal/cli/json.h"

#include <cmath>

#include "internal/vynenv/text.h"

namespace cli {

void AppendJSONString(std::string& out, std::string_view s, bool escapeHTML) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    for (std::size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            ++i;
            switch (b) {
                case '"': out += "\\\""; continue;
                case '\\': out += "\\\\"; continue;
                case '\b': out += "\\b"; continue;
                case '\f': out += "\\f"; continue;
                case '\n': out += "\\n"; continue;
                case '\r': out += "\\r"; continue;
                case '\t': out += "\\t"; continue;
                default: break;
            }
            if (b < 0x20 || (escapeHTML && (b == '<' || b == '>' || b == '&'))) {
                out += "\\u00";
                out += kHex[b >> 4];
                out += kHex[b & 0xF];
            } else {
                out += static_cast<char>(b);
            }
            continue;
        }
        // Non-ASCII input goes through DecodeRune, and valid sequences are copied byte for byte at
        // their Width.
        const vynenv::Rune r = vynenv::DecodeRune(s, i);
        if (!r.Valid) {
            out += "\xEF\xBF\xBD";  // U+FFFD
            // Each bad byte is replaced and skipped on its own, so two stray bytes give two
            // replacement characters.
            i += 1;
            continue;
        }
        if (r.Code == 0x2028) {
            out += "\\u2028";
        } else if (r.Code == 0x2029) {
            out += "\\u2029";
        } else {
            out.append(s.substr(i, r.Width));
        }
        i += r.Width;
    }
    out += '"';
}

std::string JSONString(std::string_view s, bool escapeHTML) {
    std::string out;
    AppendJSONString(out, s, escapeHTML);
    return out;
}

std::string JSONFloat(double v) {
    if (std::isnan(v) || std::isinf(v)) return "null";
    // The shortest digits that read back to v, from the scientific form
    // ("1.2345678901234568e+19"); the plain form is laid out from them, so
    // that a large whole number is not written with digits past that.
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    const std::string sci(buf, res.ptr);
    const double a = std::fabs(v);
    // Zero and most plain magnitudes skip this branch; only the "e-0X" two-digit exponent loses
    // its zero, so "1e+21" and "1e-100" stay as they are.
    if (a != 0 && (a < 1e-6 || a >= 1e21)) {
        // "1e-07" is written "1e-7".
        std::string out = sci;
        const std::size_t n = out.size();
        if (n >= 4 && out[n - 4] == 'e' && out[n - 3] == '-' && out[n - 2] == '0') out.erase(n - 2, 1);
        return out;
    }
    const std::size_t e = sci.find('e');
    const bool negative = sci[0] == '-';
    std::string digits;
    for (std::size_t i = negative ? 1 : 0; i < e; ++i) {
        if (sci[i] != '.') digits += sci[i];
    }
    // std::stoi reads "+03" as 3. Example: 1234.5 gives "1.2345e+03", digits "12345", whole 4, so
    // the result is "1234.5"; 0.00125 gives exponent -3 and "0." + "00" + "125".
    const int exp = std::stoi(sci.substr(e + 1));
    std::string out = negative ? "-" : "";
    if (exp < 0) {
        out += "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
    } else {
        const auto whole = static_cast<std::size_t>(exp) + 1;
        // Digits that fit in the whole part are padded with zeros: 1e20 gives digits "1" and whole
        // 21, so a 1 followed by 20 zeros.
        if (digits.size() <= whole) {
            out += digits + std::string(whole - digits.size(), '0');
        } else {
            out += digits.substr(0, whole) + "." + digits.substr(whole);
        }
    }
    return out;
}

std::string JSONReadError(const nlohmann::json::exception& e) {
    if (const auto* pe = dynamic_cast<const nlohmann::json::parse_error*>(&e)) {
        // Only the library's message text tells end of input apart from other parse errors; the
        // offset is reported only for the rest.
        if (std::string_view(e.what()).find("unexpected end of input") != std::string_view::npos) {
            return "invalid JSON: unexpected end of input";
        }
        return "invalid JSON: syntax error at byte " + std::to_string(pe->byte);
    }
    if (dynamic_cast<const nlohmann::json::type_error*>(&e)) {
        return "invalid JSON: unexpected value type";
    }
    return "invalid JSON";
}

}  // namespace cli
