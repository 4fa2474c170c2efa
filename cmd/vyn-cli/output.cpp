#include "cmd/vyn-cli/output.h"

#include <nlohmann/json.hpp>

#include "internal/cli/json.h"
#include "internal/mcp/rawjson.h"

namespace cmd {

namespace rawjson = mcp::rawjson;

namespace {

// The generic value is decoded and written again recursively; deeper
// documents are refused rather than risk the stack. No soul or topic list
// comes near it.
constexpr std::size_t kGenericDepth = 1000;

// Go-style generic values: every number is a double.
void numbersAsDoubles(nlohmann::json& v) {
    if (v.is_number_integer() || v.is_number_unsigned()) {
        v = v.get<double>();
    } else if (v.is_structured()) {
        for (auto& item : v) numbersAsDoubles(item);
    }
}

}  // namespace

std::string_view recordObject(std::string_view value, const char* what) {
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
    if (!v || *v == "null") return false;
    if (*v == "true") return true;
    if (*v == "false") return false;
    throw rawjson::Error("invalid JSON: member \"" + std::string(name) + "\" is " + rawjson::Describe(*v) +
                         ", want true or false");
}

std::vector<std::string_view> listMember(std::string_view object, std::string_view name) {
    const auto v = rawjson::Member(object, name);
    if (!v || *v == "null") return {};
    if (v->front() != '[') {
        throw rawjson::Error("invalid JSON: member \"" + std::string(name) + "\" is " + rawjson::Describe(*v) +
                             ", want a list");
    }
    return rawjson::Elements(*v);
}

std::string genericJSON(std::string_view document) {
    // The grammar and the nesting depth are checked first, so that the
    // decoder and the writer below never meet a document nested too deeply.
    const std::string_view value = rawjson::Whole(document, kGenericDepth);
    nlohmann::json v;
    try {
        v = nlohmann::json::parse(value);
    } catch (const nlohmann::json::exception& e) {
        throw rawjson::Error(cli::JSONReadError(e));
    }
    numbersAsDoubles(v);
    return cli::EncodeJSON(v, 2, true);
}

std::string rawListJSON(const std::optional<std::vector<std::string>>& items) {
    if (!items) return "null";
    std::string array = "[";
    for (std::size_t i = 0; i < items->size(); ++i) {
        if (i > 0) array += ',';
        array += (*items)[i];
    }
    array += ']';
    return rawjson::Indent(array, 2, true);
}

void writeJSON(std::ostream& out, const std::string& text) { out << text << "\n"; }

}  // namespace cmd
