// Reading the service's JSON documents into the records the reading commands
// print, and writing JSON for programs (two blanks of indentation, "<", ">"
// and "&" escaped, one line feed at the end).
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace cmd {

// A JSON value that must be an object; null counts as an empty one. Throws
// the JSON reader's failure for anything else (what names the value).
std::string_view recordObject(std::string_view value, const char* what);

// Members of a record object. Absent and null members give the empty value;
// a member of another kind throws.
std::string textMember(std::string_view object, std::string_view name);
bool boolMember(std::string_view object, std::string_view name);
std::vector<std::string_view> listMember(std::string_view object, std::string_view name);

// The document decoded as a generic JSON value and written again: members
// sorted by name, numbers as double-precision values, indented. Throws the
// JSON reader's failure when the document is not one JSON value.
std::string genericJSON(std::string_view document);

// Raw JSON values as one indented array, each element's tokens as they came;
// "null" for no list at all.
std::string rawListJSON(const std::optional<std::vector<std::string>>& items);

// Writes text and a line feed.
void writeJSON(std::ostream& out, const std::string& text);

}  // namespace cmd
