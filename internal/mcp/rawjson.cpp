/*
 * Reads and writes JSON as slices of the input text, without building a tree unless one is asked
 * for. Scanner checks the grammar with an explicit stack of expected closers and returns the byte
 * span of one value. First, Whole, Members and Elements are built on it, and Member and
 * StringMember decode only the piece asked for. Builder makes an nlohmann::json tree from a span
 * that Whole or First has already checked, so it does no checks of its own. DecodeString, Indent
 * and Quote handle escapes, turning invalid UTF-8 and lone surrogates into U+FFFD.
 */
#include "internal/mcp/rawjson.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "internal/vynenv/text.h"

namespace mcp::rawjson {

namespace {

// Only the four JSON white space bytes count; any other byte between tokens, such as a form feed,
// is a syntax error.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A walk over one text that checks the JSON grammar as it goes. Nesting is
// followed with an explicit stack, so deep input cannot exhaust the call
// stack.
class Scanner {
public:
    // Whole passes its caller's depth limit; every other Scanner uses kMaxDepth.
    explicit Scanner(std::string_view text, std::size_t maxDepth = kMaxDepth) : s_(text), maxDepth_(maxDepth) {}

    // pos is public so Whole, Members and Elements can step over commas and check the end between
    // calls.
    std::size_t pos = 0;

    void skipSpace() {
        while (pos < s_.size() && isSpace(s_[pos])) ++pos;
    }

    // Positions are reported from 1: a failure at index 0 reads "byte 1". Any position at or past
    // the end reads as unexpected end of input.
    [[noreturn]] void fail(std::size_t at) const {
        if (at >= s_.size()) throw Error("invalid JSON: unexpected end of input");
        throw Error("invalid JSON: syntax error at byte " + std::to_string(at + 1));
    }

    void expect(char c) {
        skipSpace();
        if (pos >= s_.size() || s_[pos] != c) fail(pos);
        ++pos;
    }

    // A string token starting at pos.
    void string() {
        // It only checks the token; escapes are left encoded. Raw bytes below 0x20 are rejected,
        // and bytes 0x80 and up are not checked here (DecodeString replaces invalid UTF-8 later).
        if (pos >= s_.size() || s_[pos] != '"') fail(pos);
        ++pos;
        while (pos < s_.size()) {
            const char c = s_[pos];
            if (c == '"') {
                ++pos;
                return;
            }
            if (c == '\\') {
                ++pos;
                if (pos >= s_.size()) fail(pos);
                const char e = s_[pos];
                if (e == 'u') {
                    // pos is on the 'u'; the four bytes after it must be hex, and pos += 5 steps
                    // past the 'u' and all four.
                    for (int k = 1; k <= 4; ++k) {
                        if (pos + k >= s_.size()) fail(pos + k);
                        if (hexValue(s_[pos + k]) < 0) fail(pos + k);
                    }
                    pos += 5;
                } else if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' ||
                           e == 't') {
                    ++pos;
                } else {
                    fail(pos);
                }
                continue;
            }
            if (static_cast<unsigned char>(c) < 0x20) fail(pos);
            ++pos;
        }
        // Running out of text before the closing quote fails at the end, which reads as unexpected
        // end of input.
        fail(pos);
    }

    void digits() {
        if (pos >= s_.size() || !isDigit(s_[pos])) fail(pos);
        while (pos < s_.size() && isDigit(s_[pos])) ++pos;
    }

    void number() {
        // Callers enter only on '-' or a digit. A leading 0 takes no more digits, so "01" stops
        // after the 0 and the caller then fails on the 1. A bare "-" or "1." fails in digits().
        if (s_[pos] == '-') ++pos;
        if (pos >= s_.size()) fail(pos);
        if (s_[pos] == '0') {
            ++pos;
        } else {
            digits();
        }
        if (pos < s_.size() && s_[pos] == '.') {
            ++pos;
            digits();
        }
        if (pos < s_.size() && (s_[pos] == 'e' || s_[pos] == 'E')) {
            ++pos;
            if (pos < s_.size() && (s_[pos] == '+' || s_[pos] == '-')) ++pos;
            digits();
        }
    }

    // Only the first letter chose this word, so "tru" fails at the end of input and "trux" fails
    // at the x.
    void literal(std::string_view word) {
        for (char w : word) {
            if (pos >= s_.size()) fail(pos);
            if (s_[pos] != w) fail(pos);
            ++pos;
        }
    }

    // A member name and its colon, after "{" or ",".
    void memberName() {
        skipSpace();
        string();
        expect(':');
    }

    // One whole value starting at (or after white space from) pos; returns
    // its bytes.
    std::string_view value() {
        skipSpace();
        const std::size_t begin = pos;
        std::vector<char> closers;
        for (;;) {
            // A value is expected here.
            skipSpace();
            if (pos >= s_.size()) fail(pos);
            const char c = s_[pos];
            bool opened = false;
            if (c == '{' || c == '[') {
                // The check comes before the opener, even an empty one. With maxDepth_ 2, the
                // third '[' of "[[[]]]" throws.
                if (closers.size() >= maxDepth_) throw Error("invalid JSON: nesting too deep");
                const char close = c == '{' ? '}' : ']';
                ++pos;
                skipSpace();
                // An empty container is finished at once and pushes no closer.
                if (pos < s_.size() && s_[pos] == close) {
                    ++pos;
                } else {
                    closers.push_back(close);
                    // An object's first member name and colon are read now, so the next pass of
                    // the loop reads that member's value.
                    if (close == '}') memberName();
                    opened = true;
                }
            } else if (c == '"') {
                string();
            } else if (c == '-' || isDigit(c)) {
                number();
            } else if (c == 't') {
                literal("true");
            } else if (c == 'f') {
                literal("false");
            } else if (c == 'n') {
                literal("null");
            } else {
                fail(pos);
            }
            if (opened) continue;
            // After a value: close containers until another value is due.
            bool more = false;
            // A comma calls for another element, plus a name in an object. A matching closer pops
            // a level, and anything else fails. So "[1,]" fails when the next pass expects a value
            // and finds ']'.
            while (!closers.empty()) {
                skipSpace();
                if (pos >= s_.size()) fail(pos);
                if (s_[pos] == ',') {
                    ++pos;
                    if (closers.back() == '}') memberName();
                    more = true;
                    break;
                }
                if (s_[pos] != closers.back()) fail(pos);
                ++pos;
                closers.pop_back();
            }
            // The span runs from the first non-space byte to just past the value; nothing after it
            // is read.
            if (!more) return s_.substr(begin, pos - begin);
        }
    }

private:
    std::string_view s_;
    std::size_t maxDepth_;
};

using vynenv::AppendUTF8;
using vynenv::DecodeRune;

constexpr char32_t kReplacement = 0xFFFD;


// Returns -1 when fewer than four bytes remain or any of them is not hex; "00e9" gives 233.
int hex4(std::string_view s, std::size_t at) {
    if (at + 4 > s.size()) return -1;
    int v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
        const int h = hexValue(s[at + k]);
        if (h < 0) return -1;
        v = v * 16 + h;
    }
    return v;
}

// Builds the generic tree of a value that Whole has already checked, so
// that the grammar needs no second look and the depth of the recursion is
// bounded by kMaxDepth.
class Builder {
public:
    explicit Builder(std::string_view text) : s_(text) {}

    // There are no bounds or grammar checks here; every step relies on the Scanner having accepted
    // the same text. Recursion follows the nesting that the Scanner already limited.
    nlohmann::json value() {
        skipSpace();
        switch (s_[pos_]) {
            case '{': {
                ++pos_;
                nlohmann::json obj = nlohmann::json::object();
                if (empty('}')) return obj;
                do {
                    skipSpace();
                    std::string name = string();
                    skipSpace();
                    // Steps over the colon the Scanner already found.
                    ++pos_;  // ':'
                    // Assigning by name means a repeated member name keeps its last value, the
                    // same as Member.
                    obj[std::move(name)] = value();
                } while (!closes('}'));
                return obj;
            }
            case '[': {
                ++pos_;
                nlohmann::json arr = nlohmann::json::array();
                if (empty(']')) return arr;
                do {
                    arr.push_back(value());
                } while (!closes(']'));
                return arr;
            }
            case '"':
                return string();
            case 't':
                // Only the spelling was checked, so the literal's length is simply skipped: 4, 5
                // and 4 bytes.
                pos_ += 4;
                return true;
            case 'f':
                pos_ += 5;
                return false;
            case 'n':
                pos_ += 4;
                return nullptr;
            default:
                // Every number comes back as a double, so 9007199254740993 reads as
                // 9007199254740992.
                return number();
        }
    }

private:
    void skipSpace() {
        while (pos_ < s_.size() && isSpace(s_[pos_])) ++pos_;
    }

    // Right after an opener: true when the container is empty (and steps
    // past its closer).
    bool empty(char closer) {
        skipSpace();
        if (s_[pos_] != closer) return false;
        ++pos_;
        return true;
    }

    // After an element: true when the container ends here (and steps past
    // its closer), false after a comma.
    bool closes(char closer) {
        skipSpace();
        const bool end = s_[pos_] == closer;
        // Steps past either the closer or the comma.
        ++pos_;
        return end;
    }

    std::string string() {
        const std::size_t begin = pos_++;
        while (s_[pos_] != '"') pos_ += s_[pos_] == '\\' ? 2 : 1;
        ++pos_;
        return DecodeString(s_.substr(begin, pos_ - begin));
    }

    double number() {
        const std::size_t begin = pos_;
        // Collects the bytes a number can hold; the Scanner has already fixed their order.
        while (pos_ < s_.size() && (isDigit(s_[pos_]) || s_[pos_] == '-' || s_[pos_] == '+' || s_[pos_] == '.' ||
                                    s_[pos_] == 'e' || s_[pos_] == 'E')) {
            ++pos_;
        }
        double v = 0;
        const auto res = std::from_chars(s_.data() + begin, s_.data() + pos_, v);
        if (res.ec == std::errc::result_out_of_range) {
            // Too small reads as zero (or the nearest subnormal); too large
            // has no value.
            const std::string token(s_.substr(begin, pos_ - begin));
            v = std::strtod(token.c_str(), nullptr);
            // "1e400" throws here, while an underflow keeps whatever strtod gives.
            if (std::isinf(v)) throw Error("invalid JSON: number out of range");
        }
        return v;
    }

    std::string_view s_;
    std::size_t pos_ = 0;
};

}  // namespace

nlohmann::json Decode(std::string_view text) {
    // The whole text must be one value with only white space around it.
    return Builder(Whole(text)).value();
}

nlohmann::json DecodeFirst(std::string_view text) {
    // Only the first value is decoded; bytes after it are never looked at.
    return Builder(First(text)).value();
}

// Leading white space and anything after the value are left out: "  {} tail" gives "{}".
std::string_view First(std::string_view text) {
    Scanner sc(text);
    return sc.value();
}

std::string_view FirstObject(std::string_view text, const char* what) {
    const std::string_view v = First(text);
    // A null answer reads as an empty object, so member lookups on it find nothing.
    if (v == "null") return "{}";
    // The error names the kind that was found, as in "invalid JSON: the publish answer is an
    // array, want an object".
    if (v.front() != '{') throw Error(std::string("invalid JSON: ") + what + " is " + Describe(v) + ", want an object");
    return v;
}

std::string_view Whole(std::string_view text, std::size_t maxDepth) {
    Scanner sc(text, maxDepth);
    const std::string_view v = sc.value();
    sc.skipSpace();
    // "1 2" fails here with a syntax error at byte 3, the first byte after the value and its white
    // space.
    if (sc.pos != text.size()) sc.fail(sc.pos);
    return v;
}

// Chosen by the first byte alone, so it expects a span as the Scanner returns it; a digit or '-'
// reads as a number.
const char* Kind(std::string_view value) {
    if (value.empty()) return "nothing";
    switch (value.front()) {
        case '{':
            return "object";
        case '[':
            return "array";
        case '"':
            return "string";
        case 't':
        case 'f':
            return "boolean";
        case 'n':
            return "null";
        default:
            return "number";
    }
}

std::string Describe(std::string_view value) {
    const std::string kind = Kind(value);
    // The right article is added: "null", "an object", "a string".
    if (kind == "null") return kind;
    if (kind == "object" || kind == "array") return "an " + kind;
    return "a " + kind;
}

// Names are decoded, but values stay views into object's text, so they live only as long as that
// text. Repeated names are all kept, in order, and bytes after the closing '}' are not checked.
std::vector<std::pair<std::string, std::string_view>> Members(std::string_view object) {
    std::vector<std::pair<std::string, std::string_view>> out;
    Scanner sc(object);
    sc.expect('{');
    sc.skipSpace();
    if (sc.pos < object.size() && object[sc.pos] == '}') return out;
    for (;;) {
        sc.skipSpace();
        const std::size_t nameBegin = sc.pos;
        sc.string();
        std::string name = DecodeString(object.substr(nameBegin, sc.pos - nameBegin));
        sc.expect(':');
        out.emplace_back(std::move(name), sc.value());
        sc.skipSpace();
        if (sc.pos < object.size() && object[sc.pos] == ',') {
            ++sc.pos;
            continue;
        }
        sc.expect('}');
        return out;
    }
}

// Elements are views into array's text; an empty array gives an empty vector, and nothing after
// ']' is checked.
std::vector<std::string_view> Elements(std::string_view array) {
    std::vector<std::string_view> out;
    Scanner sc(array);
    sc.expect('[');
    sc.skipSpace();
    if (sc.pos < array.size() && array[sc.pos] == ']') return out;
    for (;;) {
        out.push_back(sc.value());
        sc.skipSpace();
        if (sc.pos < array.size() && array[sc.pos] == ',') {
            ++sc.pos;
            continue;
        }
        sc.expect(']');
        return out;
    }
}

// Every member is visited and the last match wins, so {"id":"a","id":"b"} gives "b".
std::optional<std::string_view> Member(std::string_view object, std::string_view name) {
    std::optional<std::string_view> found;
    for (const auto& [n, v] : Members(object)) {
        if (n == name) found = v;
    }
    return found;
}

// Expects the token with its quotes and drops its first and last byte unchecked; a value shorter
// than 2 bytes gives "".
std::string DecodeString(std::string_view value) {
    std::string out;
    if (value.size() < 2) return out;
    const std::string_view s = value.substr(1, value.size() - 2);
    std::size_t i = 0;
    while (i < s.size()) {
        const char c = s[i];
        if (c == '\\' && i + 1 < s.size()) {
            const char e = s[i + 1];
            i += 2;
            switch (e) {
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'u': {
                    const int v = hex4(s, i);
                    // Bad hex gives U+FFFD; i is not moved past the digits, so they are then read
                    // as plain text.
                    if (v < 0) {
                        AppendUTF8(out, kReplacement);
                        break;
                    }
                    i += 4;
                    char32_t r = static_cast<char32_t>(v);
                    if (r >= 0xD800 && r <= 0xDBFF) {
                        // A high surrogate counts only with a low one right after it.
                        const int low = (i + 1 < s.size() && s[i] == '\\' && s[i + 1] == 'u') ? hex4(s, i + 2) : -1;
                        if (low >= 0xDC00 && low <= 0xDFFF) {
                            r = 0x10000 + ((r - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00);
                            i += 6;
                        } else {
                            // A high surrogate without a low one becomes U+FFFD, and the escape
                            // after it, if any, is decoded on its own.
                            r = kReplacement;
                        }
                    } else if (r >= 0xDC00 && r <= 0xDFFF) {
                        r = kReplacement;
                    }
                    AppendUTF8(out, r);
                    break;
                }
                default:  // '"', '\\', '/'
                    out += e;
                    break;
            }
            continue;
        }
        // Raw bytes are checked as UTF-8; each invalid byte becomes one U+FFFD and the walk moves
        // on by one byte.
        const vynenv::Rune r = DecodeRune(s, i);
        if (!r.Valid) {
            AppendUTF8(out, kReplacement);
            ++i;
        } else {
            out.append(s.substr(i, r.Width));
            i += r.Width;
        }
    }
    return out;
}

std::string StringMember(std::string_view object, std::string_view name) {
    const auto v = Member(object, name);
    // A missing member, a null member and an empty string all give "", which the caller cannot
    // tell apart.
    if (!v || *v == "null") return "";
    if (v->front() != '"') {
        throw Error("invalid JSON: member \"" + std::string(name) + "\" is " + Describe(*v) + ", want a string");
    }
    return DecodeString(*v);
}

// Checks the whole value again, then writes it out token by token, dropping white space between
// tokens. An indent of 0 or less gives compact output. With indent 2, {"a":[1,2]} becomes one
// token per line: "a" indented by 2, 1 and 2 by 4, and each closer back at its opener's level.
std::string Indent(std::string_view value, int indent, bool escapeHTML) {
    const std::string_view v = Whole(value);
    std::string out;
    out.reserve(v.size() + v.size() / 2);
    int depth = 0;
    // Putting off the newline until a first element appears keeps empty containers as "{}" and
    // "[]".
    bool needIndent = false;  // a container was opened; its first line is still due
    const auto newline = [&](int level) {
        if (indent <= 0) return;
        out += '\n';
        out.append(static_cast<std::size_t>(indent) * static_cast<std::size_t>(level), ' ');
    };
    std::size_t i = 0;
    while (i < v.size()) {
        const char c = v[i];
        if (isSpace(c)) {
            ++i;
            continue;
        }
        if (needIndent && c != ']' && c != '}') {
            needIndent = false;
            ++depth;
            newline(depth);
        }
        switch (c) {
            case '"': {
                out += '"';
                ++i;
                while (i < v.size() && v[i] != '"') {
                    const char d = v[i];
                    if (d == '\\') {
                        // Escape pairs are copied as they are, so existing escapes are never
                        // encoded twice.
                        out.append(v.substr(i, 2));
                        i += 2;
                        continue;
                    }
                    if (escapeHTML && d == '<') {
                        out += "\\u003c";
                    } else if (escapeHTML && d == '>') {
                        out += "\\u003e";
                    } else if (escapeHTML && d == '&') {
                        out += "\\u0026";
                    } else if (static_cast<unsigned char>(d) >= 0x80) {
                        // Output must be JSON: bytes that are not UTF-8 become U+FFFD.
                        const vynenv::Rune r = DecodeRune(v, i);
                        if (!r.Valid) {
                            AppendUTF8(out, kReplacement);
                            ++i;
                        } else if (escapeHTML && (r.Code == 0x2028 || r.Code == 0x2029)) {
                            out += r.Code == 0x2028 ? "\\u2028" : "\\u2029";
                            i += r.Width;
                        } else {
                            out.append(v.substr(i, r.Width));
                            i += r.Width;
                        }
                        continue;
                    } else {
                        out += d;
                    }
                    ++i;
                }
                out += '"';
                ++i;
                continue;
            }
            case '{':
            case '[':
                out += c;
                needIndent = true;
                break;
            case ',':
                out += c;
                newline(depth);
                break;
            case ':':
                out += c;
                if (indent > 0) out += ' ';
                break;
            case '}':
            case ']':
                // A closer right after its opener raised no depth, so it gets no newline and no
                // lowering.
                if (needIndent) {
                    needIndent = false;
                } else {
                    --depth;
                    newline(depth);
                }
                out += c;
                break;
            // Numbers and literals are copied byte by byte.
            default:
                out += c;
                break;
        }
        ++i;
    }
    return out;
}

std::string Quote(std::string_view s) {
    static const char kHex[] = "0123456789abcdef";
    std::string out = "\"";
    std::size_t i = 0;
    while (i < s.size()) {
        const vynenv::Rune rune = DecodeRune(s, i);
        if (!rune.Valid) {
            out += "\\ufffd";
            ++i;
            continue;
        }
        const char32_t r = rune.Code;
        const std::size_t width = rune.Width;
        switch (r) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '<':
            case '>':
            case '&':
                out += "\\u00";
                out += kHex[r >> 4];
                out += kHex[r & 0xF];
                break;
            case 0x2028:
                out += "\\u2028";
                break;
            case 0x2029:
                out += "\\u2029";
                break;
            default:
                if (r < 0x20) {
                    out += "\\u00";
                    out += kHex[r >> 4];
                    out += kHex[r & 0xF];
                } else {
                    out.append(s.substr(i, width));
                }
                break;
        }
        i += width;
    }
    return out + "\"";
}

}  // namespace mcp::rawjson
