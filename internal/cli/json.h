// JSON text as this program writes it: strings with "<", ">", "&", U+2028 and
// U+2029 escaped (the HTML escapes can be switched off; the two separators
// are always escaped), control characters escaped, invalid UTF-8 replaced by
// U+FFFD and everything else written as UTF-8; compact or indented documents.
#pragma once

#include <charconv>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace cli {

// Appends s as a JSON string literal (with its double quotes).
void AppendJSONString(std::string& out, std::string_view s, bool escapeHTML = true);
std::string JSONString(std::string_view s, bool escapeHTML = true);

// A double as a JSON number: the shortest text that reads back to the same
// value, plain for 1e-6 <= |v| < 1e21 and with an exponent otherwise
// ("1e+21", "1e-7"). Not-a-number and infinities give "null".
std::string JSONFloat(double v);

namespace detail {
template <class J>
void appendJSON(std::string& out, const J& v, int indent, int depth, bool escapeHTML) {
    const auto newline = [&](int level) {
        if (indent <= 0) return;
        out += '\n';
        out.append(static_cast<std::size_t>(indent * level), ' ');
    };
    switch (v.type()) {
        case nlohmann::json::value_t::null:
        case nlohmann::json::value_t::discarded:
            out += "null";
            return;
        case nlohmann::json::value_t::boolean:
            out += v.template get<bool>() ? "true" : "false";
            return;
        case nlohmann::json::value_t::number_integer:
            out += std::to_string(v.template get<std::int64_t>());
            return;
        case nlohmann::json::value_t::number_unsigned:
            out += std::to_string(v.template get<std::uint64_t>());
            return;
        case nlohmann::json::value_t::number_float:
            out += JSONFloat(v.template get<double>());
            return;
        case nlohmann::json::value_t::string:
            AppendJSONString(out, v.template get_ref<const std::string&>(), escapeHTML);
            return;
        case nlohmann::json::value_t::binary:
            out += "null";
            return;
        case nlohmann::json::value_t::array: {
            if (v.empty()) {
                out += "[]";
                return;
            }
            out += '[';
            bool first = true;
            for (const auto& item : v) {
                if (!first) out += ',';
                first = false;
                newline(depth + 1);
                appendJSON(out, item, indent, depth + 1, escapeHTML);
            }
            newline(depth);
            out += ']';
            return;
        }
        case nlohmann::json::value_t::object: {
            if (v.empty()) {
                out += "{}";
                return;
            }
            out += '{';
            bool first = true;
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (!first) out += ',';
                first = false;
                newline(depth + 1);
                AppendJSONString(out, it.key(), escapeHTML);
                out += indent > 0 ? ": " : ":";
                appendJSON(out, it.value(), indent, depth + 1, escapeHTML);
            }
            newline(depth);
            out += '}';
            return;
        }
    }
}
}  // namespace detail

// Encodes a document: compact when indent is 0, else indent blanks per level
// ("key": value, empty objects and arrays as {} and []). Members keep the
// order of the value (nlohmann::json sorts them by name, ordered_json keeps
// insertion order). No line feed is added.
template <class J>
std::string EncodeJSON(const J& v, int indent = 0, bool escapeHTML = true) {
    std::string out;
    detail::appendJSON(out, v, indent, 0, escapeHTML);
    return out;
}

// The message of a JSON reader failure without the library's tag and without
// any excerpt of the input (which may hold a secret).
std::string JSONReadError(const nlohmann::json::exception& e);

}  // namespace cli
