/*
 * Reads members of raw JSON records through rawjson and writes JSON for programs. Absent and null
 * values read as empty, and a value of the wrong kind throws rawjson::Error naming what was found
 * and what was wanted. Output is made in one of two ways: genericJSON decodes the whole document
 * and encodes it again, while rawListJSON splices the element tokens into one array unchanged and
 * only re-indents it.
 */
#include "cmd/vyn-cli/output.h"

#include <nlohmann/json.hpp>

#include "internal/cli/json.h"
#include "internal/mcp/rawjson.h"

namespace cmd {

namespace rawjson = mcp::rawjson;

std::string_view recordObject(std::string_view value, const char* what) {
    // Null becomes a literal empty object, so later member lookups simply find nothing; only the
    // first character is checked here, not the whole object.
    if (value == "null") return "{}";
    if (value.empty() || value.front() != '{') {
        throw rawjson::Error(std::string("invalid JSON: ") + what + " is " + rawjson::Describe(value) +
                             ", want an object");
    }
    return value;
}

std::string textMember(std::string_view object, std::string_view name) {
    return rawjson::StringMember(object, name);
}

bool boolMember(std::string_view object, std::string_view name) {
    const auto v = rawjson::Member(object, name);
    // An absent member and a JSON null both read as false.
    if (!v || *v == "null") return false;
    if (*v == "true") return true;
    if (*v == "false") return false;
    throw rawjson::Error("invalid JSON: member \"" + std::string(name) + "\" is " + rawjson::Describe(*v) +
                         ", want true or false");
}

std::vector<std::string_view> listMember(std::string_view object, std::string_view name) {
    const auto v = rawjson::Member(object, name);
    if (!v || *v == "null") return {};
    // Only the first character decides whether the value is a list.
    if (v->front() != '[') {
        throw rawjson::Error("invalid JSON: member \"" + std::string(name) + "\" is " + rawjson::Describe(*v) +
                             ", want a list");
    }
    return rawjson::Elements(*v);
}

std::string genericJSON(std::string_view document) {
    return cli::EncodeJSON(rawjson::Decode(document), 2, true);
}

std::string rawListJSON(const std::optional<std::vector<std::string>>& items) {
    if (!items) return "null";
    // The elements are joined with commas exactly as given: {"1", "{\"a\":2}"} becomes [1,{"a":2}]
    // before indenting.
    std::string array = "[";
    for (std::size_t i = 0; i < items->size(); ++i) {
        if (i > 0) array += ',';
        array += (*items)[i];
    }
    array += ']';
    return rawjson::Indent(array, 2, true);
}

// The stream is neither flushed nor checked here; that is left to the caller.
void writeJSON(std::ostream& out, const std::string& text) { out << text << "\n"; }

}  // namespace cmd
