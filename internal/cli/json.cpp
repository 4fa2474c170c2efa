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
        const vynenv::Rune r = vynenv::DecodeRune(s, i);
        if (!r.Valid) {
            out += "\xEF\xBF\xBD";  // U+FFFD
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
    char buf[64];
    const double a = std::fabs(v);
    const bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
    const auto res = std::to_chars(buf, buf + sizeof buf, v,
                                   exp ? std::chars_format::scientific : std::chars_format::fixed);
    std::string out(buf, res.ptr);
    if (exp) {
        // "1e-07" is written "1e-7".
        const std::size_t n = out.size();
        if (n >= 4 && out[n - 4] == 'e' && out[n - 3] == '-' && out[n - 2] == '0') out.erase(n - 2, 1);
    }
    return out;
}

std::string JSONReadError(const nlohmann::json::exception& e) {
    if (const auto* pe = dynamic_cast<const nlohmann::json::parse_error*>(&e)) {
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
