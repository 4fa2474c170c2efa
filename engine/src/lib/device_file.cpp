/*
 * Reads and writes device.json. write_device_file emits a fixed two-member object.
 * parse_device_file runs JsonReader, which accepts either an object with identity and public_key
 * or an array of exactly two strings. It validates every skipped value, rejects trailing text,
 * invalid UTF-8, lone surrogates and nesting deeper than kMaxDepth, and reports each error as a
 * Failure with a line and column. encode_hex and decode_public_key_hex convert key bytes to and
 * from hex text.
 */
#include "engine/src/lib/device_file.h"

#include <optional>

namespace engine {

namespace {

const char kHexDigits[] = "0123456789abcdef";

// Escapes the quotation mark, backslash and bytes below 0x20. Bytes from 0x80 up are copied
// unchanged, so the result parses back only when the input is valid UTF-8.
void write_string(std::string& out, std::string_view s) {
    out.push_back('"');
    for (char ch : s) {
        unsigned char c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default:
            if (c < 0x20) {
                out += "\\u00";
                out.push_back(kHexDigits[c >> 4]);
                out.push_back(kHexDigits[c & 15]);
            } else {
                out.push_back(ch);
            }
        }
    }
    out.push_back('"');
}

// Deepest nesting of arrays and objects, the device object itself counting
// as the first level.
constexpr int kMaxDepth = 128;

// Holds a view of the input and a byte cursor, pos_. Each reading method advances pos_ past what
// it accepts and calls fail with the position it stopped at.
class JsonReader {
public:
    explicit JsonReader(std::string_view in) : in_(in) {}

    // The top-level value must be an object or an array, and only whitespace may follow it.
    DeviceFile read() {
        skip_ws();
        if (at_end()) fail("EOF while parsing a value");
        DeviceFile f;
        char c = in_[pos_];
        if (c == '{')
            f = read_object();
        else if (c == '[')
            f = read_array();
        else
            fail("invalid type: " + kind_here() + ", expected struct DeviceFile");
        skip_ws();
        if (!at_end()) fail("trailing characters");
        return f;
    }

private:
    [[noreturn]] void fail(const std::string& what) const {
        size_t line = 1, column = 0;
        for (size_t i = 0; i < pos_ && i < in_.size(); ++i) {
            if (in_[i] == '\n') {
                ++line;
                column = 0;
            } else {
                ++column;
            }
        }
        throw Failure(what + " at line " + std::to_string(line) + " column " + std::to_string(column));
    }

    bool at_end() const { return pos_ >= in_.size(); }

    // Only the four JSON whitespace characters are skipped.
    void skip_ws() {
        while (!at_end()) {
            char c = in_[pos_];
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
            ++pos_;
        }
    }

    // What the value starting here is, for type errors; never its content.
    std::string kind_here() const {
        // Only the first character is looked at. Callers ensure pos_ is not at the end, and at the
        // top level "nope" is reported as a null without further checks.
        switch (in_[pos_]) {
        case '"': return "string";
        case '{': return "map";
        case '[': return "sequence";
        case 't':
        case 'f': return "boolean";
        case 'n': return "null";
        default:
            if (in_[pos_] == '-' || (in_[pos_] >= '0' && in_[pos_] <= '9')) return "number";
            fail("expected value");
        }
    }

    // Skips whitespace, then requires c, failing with eof_what at the end of input and with what
    // on any other character.
    void expect(char c, const char* eof_what, const char* what) {
        skip_ws();
        if (at_end()) fail(eof_what);
        if (in_[pos_] != c) fail(what);
        ++pos_;
    }

    // A member or element that must be a JSON string.
    std::string read_string_value() {
        skip_ws();
        if (at_end()) fail("EOF while parsing a value");
        if (in_[pos_] != '"') {
            std::string kind = kind_here();
            // Depth 2, because the device object itself is level 1.
            skip_value(2);  // a syntax error in the value is reported first
            fail("invalid type: " + kind + ", expected a string");
        }
        return read_string();
    }

    // A repeated known key fails. Unknown keys are accepted, but their values are still checked by
    // skip_value.
    DeviceFile read_object() {
        ++pos_;  // '{'
        std::optional<std::string> identity, public_key;
        skip_ws();
        if (!at_end() && in_[pos_] == '}') {
            ++pos_;
        } else {
            for (;;) {
                skip_ws();
                if (at_end()) fail("EOF while parsing an object");
                if (in_[pos_] != '"') fail("key must be a string");
                std::string key = read_string();
                expect(':', "EOF while parsing an object", "expected `:`");
                if (key == "identity") {
                    if (identity) fail("duplicate field `identity`");
                    identity = read_string_value();
                } else if (key == "public_key") {
                    if (public_key) fail("duplicate field `public_key`");
                    public_key = read_string_value();
                } else {
                    skip_value(2);
                }
                skip_ws();
                if (at_end()) fail("EOF while parsing an object");
                if (in_[pos_] == ',') {
                    ++pos_;
                    continue;
                }
                if (in_[pos_] == '}') {
                    ++pos_;
                    break;
                }
                fail("expected `,` or `}`");
            }
        }
        // An empty object fails here with "missing field `identity`".
        if (!identity) fail("missing field `identity`");
        if (!public_key) fail("missing field `public_key`");
        return {std::move(*identity), std::move(*public_key)};
    }

    // The first element becomes identity and the second public_key. For example, ["a","b","c"] is
    // read through and then fails with "invalid length 3".
    DeviceFile read_array() {
        ++pos_;  // '['
        std::string fields[2];
        size_t n = 0;
        skip_ws();
        if (!at_end() && in_[pos_] == ']') {
            ++pos_;
        } else {
            for (;;) {
                // Elements after the second are still validated, so a syntax error in them is
                // reported before the length error.
                if (n < 2)
                    fields[n] = read_string_value();
                else
                    skip_value(2);
                ++n;
                skip_ws();
                if (at_end()) fail("EOF while parsing a list");
                if (in_[pos_] == ',') {
                    ++pos_;
                    continue;
                }
                if (in_[pos_] == ']') {
                    ++pos_;
                    break;
                }
                fail("expected `,` or `]`");
            }
        }
        if (n != 2) fail("invalid length " + std::to_string(n) + ", expected struct DeviceFile with 2 elements");
        return {std::move(fields[0]), std::move(fields[1])};
    }

    // Checks and passes over any value; `depth` is the level a container
    // starting here would have.
    void skip_value(int depth) {
        skip_ws();
        if (at_end()) fail("EOF while parsing a value");
        char c = in_[pos_];
        if (c == '"') {
            read_string();
        } else if (c == '{' || c == '[') {
            // A member value starts at level 2, so 127 nested containers reach level 128 and pass,
            // while one more fails.
            if (depth > kMaxDepth) fail("recursion limit exceeded");
            const char close = c == '{' ? '}' : ']';
            const char* eof = c == '{' ? "EOF while parsing an object" : "EOF while parsing a list";
            ++pos_;
            skip_ws();
            if (!at_end() && in_[pos_] == close) {
                ++pos_;
                return;
            }
            for (;;) {
                if (c == '{') {
                    skip_ws();
                    if (at_end()) fail(eof);
                    if (in_[pos_] != '"') fail("key must be a string");
                    read_string();
                    expect(':', eof, "expected `:`");
                }
                skip_value(depth + 1);
                skip_ws();
                if (at_end()) fail(eof);
                if (in_[pos_] == ',') {
                    ++pos_;
                    continue;
                }
                if (in_[pos_] == close) {
                    ++pos_;
                    return;
                }
                fail(c == '{' ? "expected `,` or `}`" : "expected `,` or `]`");
            }
        } else if (c == 't') {
            literal("true");
        } else if (c == 'f') {
            literal("false");
        } else if (c == 'n') {
            literal("null");
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            number();
        } else {
            fail("expected value");
        }
    }

    void literal(std::string_view word) {
        // substr stops at the end of input, so a truncated word such as "tru" fails here.
        if (in_.substr(pos_, word.size()) != word) fail("expected value");
        pos_ += word.size();
    }

    bool digit() const { return !at_end() && in_[pos_] >= '0' && in_[pos_] <= '9'; }

    // Follows the JSON grammar: an optional minus, then either a single 0 or digits starting 1 to
    // 9. For "01" it stops after the 0, and the caller then fails on the 1 with "expected `,` or
    // `}`".
    void number() {
        if (in_[pos_] == '-') ++pos_;
        if (!digit()) fail("invalid number");
        if (in_[pos_] == '0') {
            ++pos_;
        } else {
            while (digit()) ++pos_;
        }
        if (!at_end() && in_[pos_] == '.') {
            ++pos_;
            if (!digit()) fail("invalid number");
            while (digit()) ++pos_;
        }
        if (!at_end() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
            ++pos_;
            if (!at_end() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
            if (!digit()) fail("invalid number");
            while (digit()) ++pos_;
        }
    }

    unsigned hex4() {
        // Fewer than four characters left is reported as an unfinished string; the digits may be
        // either case.
        if (in_.size() - pos_ < 4) fail("EOF while parsing a string");
        unsigned v = 0;
        for (int i = 0; i < 4; ++i) {
            char c = in_[pos_++];
            int d = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
            if (d < 0) fail("invalid escape");
            v = v << 4 | unsigned(d);
        }
        return v;
    }

    // Encodes a code point as one to four UTF-8 bytes; for example, U+00E9 gives C3 A9.
    static void put_utf8(std::string& out, unsigned cp) {
        if (cp < 0x80) {
            out.push_back(char(cp));
        } else if (cp < 0x800) {
            out.push_back(char(0xC0 | cp >> 6));
            out.push_back(char(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(char(0xE0 | cp >> 12));
            out.push_back(char(0x80 | (cp >> 6 & 0x3F)));
            out.push_back(char(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(char(0xF0 | cp >> 18));
            out.push_back(char(0x80 | (cp >> 12 & 0x3F)));
            out.push_back(char(0x80 | (cp >> 6 & 0x3F)));
            out.push_back(char(0x80 | (cp & 0x3F)));
        }
    }

    // One UTF-8 sequence starting at pos_ (its first byte is >= 0x80):
    // shortest form, no surrogates, at most U+10FFFF.
    void utf8_sequence(std::string& out) {
        auto byte = [&](size_t i) { return static_cast<unsigned char>(in_[i]); };
        unsigned char b0 = byte(pos_);
        size_t len;
        unsigned cp, min;
        // Lead bytes C0 and C1 could only start overlong forms, and F5 and above only values past
        // U+10FFFF, so all of them fail with continuation bytes.
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            len = 2, cp = b0 & 0x1F, min = 0x80;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            len = 3, cp = b0 & 0x0F, min = 0x800;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            len = 4, cp = b0 & 0x07, min = 0x10000;
        } else {
            fail("invalid UTF-8 in string");
        }
        // The whole sequence must lie inside the input before any continuation byte is read.
        if (in_.size() - pos_ < len) fail("invalid UTF-8 in string");
        for (size_t i = 1; i < len; ++i) {
            unsigned char b = byte(pos_ + i);
            if ((b & 0xC0) != 0x80) fail("invalid UTF-8 in string");
            cp = cp << 6 | (b & 0x3F);
        }
        // The minimum catches overlong three- and four-byte forms; for example, E0 80 80 decodes
        // to 0, which is below 0x800.
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) fail("invalid UTF-8 in string");
        // Valid sequences are copied as they appear in the input.
        out.append(in_.substr(pos_, len));
        pos_ += len;
    }

    // The string starting at pos_ (a quotation mark), escapes decoded.
    std::string read_string() {
        ++pos_;
        std::string out;
        for (;;) {
            if (at_end()) fail("EOF while parsing a string");
            unsigned char c = static_cast<unsigned char>(in_[pos_]);
            if (c == '"') {
                ++pos_;
                return out;
            }
            // Raw control bytes inside a string are refused; they must be written as escapes.
            if (c < 0x20) fail("control character (\\u0000-\\u001F) found while parsing a string");
            if (c >= 0x80) {
                utf8_sequence(out);
                continue;
            }
            ++pos_;
            if (c != '\\') {
                out.push_back(char(c));
                continue;
            }
            if (at_end()) fail("EOF while parsing a string");
            char e = in_[pos_++];
            switch (e) {
            case '"': out.push_back('"'); break;
            case '\\': out.push_back('\\'); break;
            case '/': out.push_back('/'); break;
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case 'u': {
                unsigned cp = hex4();
                if (cp >= 0xDC00 && cp <= 0xDFFF) fail("lone trailing surrogate in hex escape");
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    if (in_.substr(pos_, 2) != "\\u") fail("lone leading surrogate in hex escape");
                    pos_ += 2;
                    unsigned lo = hex4();
                    if (lo < 0xDC00 || lo > 0xDFFF) fail("lone leading surrogate in hex escape");
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                }
                put_utf8(out, cp);
                break;
            }
            default: fail("invalid escape");
            }
        }
    }

    std::string_view in_;
    size_t pos_ = 0;
};

// Returns -1 for anything that is not a hex digit, so callers can test a whole pair at once.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// The layout is fixed, with two-space indentation and no final newline. With UTF-8 fields,
// parse_device_file reads the output back to the same two strings.
std::string write_device_file(const DeviceFile& f) {
    std::string out = "{\n  \"identity\": ";
    write_string(out, f.identity);
    out += ",\n  \"public_key\": ";
    write_string(out, f.public_key);
    out += "\n}";
    return out;
}

DeviceFile parse_device_file(std::string_view bytes) { return JsonReader(bytes).read(); }

// Writes two lower-case digits per byte, high nibble first; for example, bytes 0A FF give "0aff".
std::string encode_hex(std::span<const uint8_t> bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        out.push_back(kHexDigits[b >> 4]);
        out.push_back(kHexDigits[b & 15]);
    }
    return out;
}

// Accepts digits of either case, so "0aFF" gives 0A FF. Only the parity of the length is checked
// here, and an empty string gives empty bytes.
mls::Bytes decode_public_key_hex(std::string_view hex) {
    if (hex.size() % 2) throw Failure("public key hex is odd length");
    mls::Bytes out(hex.size() / 2);
    for (size_t i = 0; i < out.size(); ++i) {
        int hi = hex_value(hex[2 * i]), lo = hex_value(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) throw Failure("public key hex is invalid");
        out[i] = uint8_t(hi << 4 | lo);
    }
    return out;
}

}  // namespace engine
