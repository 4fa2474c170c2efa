// Reduces an agent harness's stop payload to the assistant's final text, or
// decides that the payload is not to be published.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace cli {

struct HarnessBody {
    std::string Text;   // what to publish (when Skip is false)
    bool Skip = false;  // publish nothing and succeed quietly
};

// Throws std::runtime_error "harness: empty body", "harness: invalid json" or
// "harness: no assistant message".
HarnessBody ParseHarnessBody(const std::string& body);

// The parts, exposed for tests.
bool knownHarnessType(const std::string& word);
// First of keys holding a string that is not blank; the value untrimmed.
bool stringField(const nlohmann::json& object, std::initializer_list<const char*> keys, std::string* value);
bool harnessEvent(const nlohmann::json& object, std::string* event);
HarnessBody messageFromObject(const nlohmann::json& object);
std::string assistantText(const nlohmann::json& object);
std::string textFromMessage(const nlohmann::json& value);

}  // namespace cli
