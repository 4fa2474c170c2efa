// JSON read as text: finding values and their exact bytes in a service
// answer, reading members of objects, and re-indenting a value without
// changing its tokens (numbers and strings stay as the service wrote them).
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace mcp::rawjson {

// Nesting deeper than this is refused rather than read, by every reader of
// outside JSON: no answer of the service and no harness payload comes near
// it, and a deeper document costs time and memory out of all proportion.
inline constexpr std::size_t kMaxDepth = 1000;

// A document that is not JSON, or not of the shape the reader wanted. The
// message never quotes the input (answers may hold secrets).
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The first JSON value of text (leading white space skipped); bytes after it
// are not looked at. Throws Error for malformed or missing input.
std::string_view First(std::string_view text);

// The first JSON value of an answer, which must be an object; null counts as
// an empty object (what names the document in the message).
std::string_view FirstObject(std::string_view text, const char* what);

// The one JSON value of text; only white space may follow it. Nesting
// deeper than maxDepth is refused.
std::string_view Whole(std::string_view text, std::size_t maxDepth = kMaxDepth);

// What a value is: "object", "array", "string", "number", "boolean" or "null".
// value must be a single well-formed value (as First and Whole return).
const char* Kind(std::string_view value);
// The same for messages: "an object", "a number", "null" ...
std::string Describe(std::string_view value);

// The members of an object value, in the order written, names decoded; the
// values are the exact bytes of each member's value.
std::vector<std::pair<std::string, std::string_view>> Members(std::string_view object);

// The elements of an array value, each as its exact bytes.
std::vector<std::string_view> Elements(std::string_view array);

// The value of the member named name (the last one when the name repeats),
// or nothing when the object has no such member.
std::optional<std::string_view> Member(std::string_view object, std::string_view name);

// A string value decoded: escapes resolved, a lone surrogate and bytes that
// are not UTF-8 replaced by U+FFFD.
std::string DecodeString(std::string_view value);

// The one JSON value of text (as Whole reads it) decoded into a generic
// tree: strings as DecodeString gives them (a lone surrogate or a byte that
// is not UTF-8 becomes U+FFFD), every number as a double, members sorted by
// name, the last of a repeated name winning. Throws Error for what Whole
// refuses and for a number too large for a double.
nlohmann::json Decode(std::string_view text);

// The first JSON value of text (as First reads it; bytes after it are not
// looked at) decoded as Decode does. First has checked the value, so it is
// built without the second check that Decode(First(text)) would make.
nlohmann::json DecodeFirst(std::string_view text);

// The text of a member that holds a string; "" when the member is absent or
// null. Throws Error when it holds anything else (what names the member in
// the message).
std::string StringMember(std::string_view object, std::string_view name);

// A value re-written with indent blanks per level, "name": value, empty
// objects and arrays as {} and []; tokens are copied unchanged, except that
// with escapeHTML "<", ">", "&", U+2028 and U+2029 inside strings become
// \u003c, \u003e, \u0026, \u2028 and \u2029. No line feed at the end.
std::string Indent(std::string_view value, int indent, bool escapeHTML = true);

// s as a compact JSON string literal: control characters, the quote and the
// backslash escaped, "<", ">", "&", U+2028 and U+2029 as \u escapes, bytes
// that are not UTF-8 as U+FFFD.
std::string Quote(std::string_view s);

}  // namespace mcp::rawjson
