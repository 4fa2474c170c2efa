/*
 * Turns the body an agent harness sends into the text to publish, or marks it as having nothing to
 * send. ParseHarnessBody passes non-JSON text through unchanged, decodes JSON strings and objects,
 * and hands objects to messageFromObject. That function skips non-terminal events, subagent
 * payloads and non-ending stop reasons, then calls assistantText, which tries the final-message
 * keys, then the messages list from newest to oldest, then the object itself. {"", true} marks a
 * skipped body.
 */
#include "internal/cli/harness.h"

#include <array>
#include <stdexcept>

#include "internal/mcp/rawjson.h"
#include "internal/vynenv/text.h"

namespace cli {
namespace {

using vynenv::ToLower;
using vynenv::TrimSpace;

// Each list is tried in order, and the first key holding a non-blank string wins.
constexpr std::initializer_list<const char*> kEventKeys = {"hook_event_name", "hookEventName"};
constexpr std::initializer_list<const char*> kSubagentKeys = {"subagentType", "agent_type", "agentType",
                                                              "agent_id"};
constexpr std::initializer_list<const char*> kReasonKeys = {"reason", "stop_reason", "stopReason"};
constexpr std::initializer_list<const char*> kFinalKeys = {"lastAssistantMessage", "last_assistant_message"};

bool blank(const std::string& s) { return TrimSpace(s).empty(); }

// Event names and stop reasons (next function) are compared after lower-casing.
bool terminalStop(const std::string& event) {
    const std::string e = ToLower(event);
    return e == "stop" || e == "agent_end" || e == "session_stop" || e == "agent_settled";
}

bool endReason(const std::string& reason) {
    const std::string r = ToLower(reason);
    return r == "stop" || r == "end_turn";
}

// Tests presence only, whatever the value's type or content.
bool hasKey(const nlohmann::json& object, std::initializer_list<const char*> keys) {
    for (const char* k : keys) {
        if (object.contains(k)) return true;
    }
    return false;
}

}  // namespace

// These words make a plain "type" member count as a harness event; comparison is after
// lower-casing.
bool knownHarnessType(const std::string& word) {
    static const std::array<const char*, 15> kKnown = {
        "stop",          "turn_end",      "agent_end",     "turn_start",    "agent_start",
        "message_end",   "session.idle",  "session_idle",  "session_stop",  "subagentstop",
        "agent_settled", "message_start", "session_start", "message_update", "session_shutdown",
    };
    const std::string w = ToLower(word);
    for (const char* k : kKnown) {
        if (w == k) return true;
    }
    return false;
}

bool stringField(const nlohmann::json& object, std::initializer_list<const char*> keys, std::string* value) {
    // A non-object has no fields.
    if (!object.is_object()) return false;
    for (const char* k : keys) {
        const auto it = object.find(k);
        if (it == object.end() || !it->is_string()) continue;
        const auto& s = it->get_ref<const std::string&>();
        // A blank string does not stop the search, so a later key can still supply the value.
        if (blank(s)) continue;
        // A null value pointer only asks whether such a field exists.
        if (value) *value = s;
        return true;
    }
    return false;
}

bool harnessEvent(const nlohmann::json& object, std::string* event) {
    // Event-name keys take precedence; "type" counts only when it is a known harness word.
    if (stringField(object, kEventKeys, event)) return true;
    std::string type;
    if (stringField(object, {"type"}, &type) && knownHarnessType(type)) {
        if (event) *event = type;
        return true;
    }
    return false;
}

std::string textFromMessage(const nlohmann::json& value) {
    if (!value.is_object()) return "";
    const auto content = value.find("content");
    if (content == value.end()) return "";
    // A string content is returned as is, even when blank; callers check for blank text.
    if (content->is_string()) return content->get<std::string>();
    if (!content->is_array()) return "";
    std::string out;
    bool first = true;
    for (const auto& part : *content) {
        if (!part.is_object()) continue;
        const auto type = part.find("type");
        if (type != part.end() && type->is_string()) {
            const auto& t = type->get_ref<const std::string&>();
            // Parts with no type or an empty type are treated as text; parts of any other type are
            // skipped.
            if (!t.empty() && t != "text") continue;
        }
        const auto text = part.find("text");
        if (text == part.end() || !text->is_string() || text->get_ref<const std::string&>().empty()) continue;
        // Text parts are joined by line feeds: parts "a" and "b" give "a\nb".
        if (!first) out += '\n';
        first = false;
        out += text->get_ref<const std::string&>();
    }
    return out;
}

std::string assistantText(const nlohmann::json& object) {
    std::string text;
    // A plain string under a final-message key wins; otherwise the same keys are read as message
    // objects.
    if (stringField(object, kFinalKeys, &text)) return text;
    for (const char* k : kFinalKeys) {
        const auto it = object.find(k);
        if (it == object.end()) continue;
        text = textFromMessage(*it);
        if (!blank(text)) return text;
    }
    const auto messages = object.find("messages");
    if (messages != object.end() && messages->is_array()) {
        // Walks from the newest message; a missing or empty role is accepted, any role other than
        // assistant is skipped.
        for (auto it = messages->rbegin(); it != messages->rend(); ++it) {
            if (!it->is_object()) continue;
            const auto role = it->find("role");
            if (role != it->end() && role->is_string()) {
                const auto& r = role->get_ref<const std::string&>();
                if (!r.empty() && r != "assistant") continue;
            }
            text = textFromMessage(*it);
            if (!blank(text)) return text;
        }
    }
    // Finally, the object itself may be the assistant message.
    const auto role = object.find("role");
    if (role != object.end() && role->is_string() && role->get_ref<const std::string&>() == "assistant") {
        return textFromMessage(object);
    }
    return "";
}

HarnessBody messageFromObject(const nlohmann::json& object) {
    std::string event;
    const bool hasEvent = harnessEvent(object, &event);
    if (hasEvent && !terminalStop(event)) return {"", true};
    // Any subagent field skips the body, even on a terminal stop event.
    if (stringField(object, kSubagentKeys, nullptr)) return {"", true};
    std::string reason;
    // A missing reason does not block; a reason other than stop or end_turn does.
    if (stringField(object, kReasonKeys, &reason) && !endReason(reason)) return {"", true};
    std::string text = assistantText(object);
    if (!blank(text)) return {std::move(text), false};
    // An event or a present final-message key with no text is skipped rather than treated as an
    // error.
    if (hasEvent) return {"", true};
    if (hasKey(object, kFinalKeys)) return {"", true};
    throw std::runtime_error("harness: no assistant message");
}

HarnessBody ParseHarnessBody(const std::string& body) {
    const std::string trimmed = TrimSpace(body);
    if (trimmed.empty()) throw std::runtime_error("harness: empty body");
    // A body that does not start with '{' or '"' is sent untrimmed: "done\n" keeps its line feed,
    // and "[1]" counts as text.
    if (trimmed[0] != '{' && trimmed[0] != '"') return {body, false};
    // Harnesses cut messages anywhere, also inside a character: a lone
    // surrogate escape or a stray byte reads as U+FFFD.
    nlohmann::json doc;
    try {
        doc = mcp::rawjson::Decode(trimmed);
    } catch (const mcp::rawjson::Error&) {
        throw std::runtime_error("harness: invalid json");
    }
    if (doc.is_string()) {
        std::string s = doc.get<std::string>();
        // A JSON string that is blank has nothing to send.
        if (blank(s)) return {"", true};
        return {std::move(s), false};
    }
    if (doc.is_object()) return messageFromObject(doc);
    // Only a string or an object can start with '"' or '{'.
    throw std::runtime_error("harness: invalid json");
}

}  // namespace cli
