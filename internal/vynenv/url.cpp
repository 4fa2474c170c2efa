/*
 * Reads a URL in a fixed order. It first refuses control bytes, then cuts off the fragment at the
 * first '#', reads a scheme and cuts off the query at the first '?'. After that it either keeps
 * the remainder as opaque, or, after "//", reads an authority of user information up to the last
 * '@' and a host checked by parseHost. Finally it percent-decodes what is left into Path. Errors
 * pass through fail, which stores the message only when a string was given. Hostname later strips
 * the port and IPv6 brackets from the stored host.
 */
#include "internal/vynenv/url.h"

#include <cctype>
#include <cstring>

#include "internal/vynenv/text.h"

namespace vynenv {
namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Assumes isHex already accepted c.
int hexVal(char c) {
    if (isDigit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

// Returns false so that checks can end with return fail(...).
bool fail(std::string* err, std::string msg) {
    if (err) *err = std::move(msg);
    return false;
}

// ":" alone or ":" followed by decimal digits.
bool validOptionalPort(std::string_view port) {
    // No port, or ":" with no digits, is accepted.
    if (port.empty()) return true;
    if (port[0] != ':') return false;
    for (char c : port.substr(1)) {
        if (!isDigit(c)) return false;
    }
    return true;
}

// Decodes percent escapes; fails on a broken escape.
bool unescape(std::string_view s, std::string& out, std::string* err) {
    out.clear();
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%') {
            // Fewer than two characters after '%' also fail; the message quotes up to three bytes,
            // for example "%4".
            if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
                return fail(err, "invalid URL escape " + Quote(s.substr(i, std::min<std::size_t>(3, s.size() - i))));
            }
            // A decoded byte can be any value, including 0.
            out += static_cast<char>(hexVal(s[i + 1]) * 16 + hexVal(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return true;
}

bool hostCharAllowed(char c) {
    // Non-ASCII bytes pass unchecked.
    if (static_cast<unsigned char>(c) >= 0x80) return true;
    if (isAlpha(c) || isDigit(c)) return true;
    return std::strchr("-_.~!$&'()*+,;=:[]<>\"%", c) != nullptr;
}

// User information may hold only these characters (and percent escapes).
bool validUserinfo(std::string_view s) {
    for (char c : s) {
        if (isAlpha(c) || isDigit(c)) continue;
        if (std::strchr("-._:~!$&'()*+,;=%@", c) == nullptr) return false;
    }
    return true;
}

bool parseHost(std::string_view host, std::string* err) {
    // With brackets, only what follows ']' is checked as a port.
    if (!host.empty() && host[0] == '[') {
        const auto close = host.find(']');
        if (close == std::string_view::npos) return fail(err, "missing ']' in host");
        const std::string_view port = host.substr(close + 1);
        if (!validOptionalPort(port)) return fail(err, "invalid port " + Quote(port) + " after host");
    } else {
        // Without brackets, the last colon starts the port, so "host:80x" fails with the port
        // ":80x".
        const auto colon = host.rfind(':');
        if (colon != std::string_view::npos) {
            const std::string_view port = host.substr(colon);
            if (!validOptionalPort(port)) return fail(err, "invalid port " + Quote(port) + " after host");
        }
    }
    for (char c : host) {
        if (!hostCharAllowed(c)) {
            return fail(err, "invalid character " + Quote(std::string(1, c)) + " in host name");
        }
    }
    std::string decoded;
    // The host is decoded only to check its escapes; the decoded text is dropped, and Host keeps
    // the text as written.
    return unescape(host, decoded, err);
}

}  // namespace

std::string URL::Hostname() const {
    std::string_view h = Host;
    const auto colon = h.rfind(':');
    // A colon inside brackets is kept: for "[::1]" the tail ":1]" is not a port, while
    // "[::1]:8080" gives "::1".
    if (colon != std::string_view::npos && validOptionalPort(h.substr(colon))) h = h.substr(0, colon);
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    return std::string(h);
}

std::optional<URL> ParseURL(std::string_view raw, std::string* err) {
    for (char c : raw) {
        const auto b = static_cast<unsigned char>(c);
        // Every byte below 0x20, and DEL, is refused before any other parsing.
        if (b < 0x20 || b == 0x7F) {
            fail(err, "invalid control character in URL");
            return std::nullopt;
        }
    }
    URL u;
    std::string_view rest = raw;
    if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
        u.Fragment = std::string(rest.substr(hash + 1));
        rest = rest.substr(0, hash);
    }
    // Scheme: a letter, then letters, digits, "+", "-" or ".", then ":".
    for (std::size_t i = 0; i < rest.size(); ++i) {
        const char c = rest[i];
        if (isAlpha(c)) continue;
        if (isDigit(c) || c == '+' || c == '-' || c == '.') {
            // A digit, '+', '-' or '.' at the start means there is no scheme.
            if (i == 0) break;
            continue;
        }
        // A ':' after a valid scheme ends it; any other character ends the scan without a scheme,
        // as in "/a:b".
        if (c == ':') {
            if (i == 0) {
                fail(err, "missing protocol scheme");
                return std::nullopt;
            }
            u.Scheme = std::string(rest.substr(0, i));
            rest = rest.substr(i + 1);
        }
        break;
    }
    if (const auto q = rest.find('?'); q != std::string_view::npos) {
        u.RawQuery = std::string(rest.substr(q + 1));
        rest = rest.substr(0, q);
    }
    if (rest.empty() || rest[0] != '/') {
        if (!u.Scheme.empty()) {
            // With a scheme and no leading slash, the remainder is opaque: "mailto:x" gives Opaque
            // "x".
            u.Opaque = std::string(rest);
            return u;
        }
        const auto slash = rest.find('/');
        // Without a scheme, a colon in the first segment would read as a scheme, so "1a:b" is
        // refused.
        if (rest.substr(0, slash).find(':') != std::string_view::npos) {
            fail(err, "first path segment in URL cannot contain colon");
            return std::nullopt;
        }
    }
    // Without a scheme, "///" is not read as an empty authority.
    if (rest.substr(0, 2) == "//" && (!u.Scheme.empty() || rest.substr(0, 3) != "///")) {
        std::string_view authority = rest.substr(2);
        const auto slash = authority.find('/');
        rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
        authority = authority.substr(0, slash);
        std::string_view host = authority;
        // The last '@' splits user from host, so user information may itself contain '@'.
        if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
            u.User = std::string(authority.substr(0, at));
            if (!validUserinfo(u.User)) {
                fail(err, "invalid userinfo");
                return std::nullopt;
            }
            host = authority.substr(at + 1);
        }
        if (!parseHost(host, err)) return std::nullopt;
        u.Host = std::string(host);
    }
    // Only Path is decoded; RawQuery and Fragment stay raw.
    if (!unescape(rest, u.Path, err)) return std::nullopt;
    return u;
}

}  // namespace vynenv
