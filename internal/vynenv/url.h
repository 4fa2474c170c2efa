// A small URL reader: enough of the generic syntax to take an API base apart
// (scheme, user information, host with port, path) and to refuse malformed
// input.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vynenv {

struct URL {
    std::string Scheme;    // as written (not lower-cased)
    std::string Opaque;    // "scheme:rest" without "//"
    std::string User;      // user information before "@", raw
    std::string Host;      // host with optional ":port", as written
    std::string Path;      // percent escapes decoded
    std::string RawQuery;  // after "?", raw
    std::string Fragment;  // after "#", raw

    // Host without its port and without the brackets of an IPv6 literal.
    std::string Hostname() const;
};

// Parses raw. Returns nothing and sets *err (when given) when the text is not
// a URL: control characters, a scheme that starts badly, a malformed port,
// bad characters in the host or a broken percent escape.
std::optional<URL> ParseURL(std::string_view raw, std::string* err = nullptr);

}  // namespace vynenv
