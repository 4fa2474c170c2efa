// The calls that send something to the service: a plain message to a topic,
// a device's registration, a device's key package.
#pragma once

#include <cstddef>
#include <string>

#include "internal/mcp/client.h"

namespace mcp {

// Posts a plain message and returns its id ("" when the answer names none).
// bodyType is "markdown" (also when empty) or "json"; the title, idempotency
// key, run id and return URL are sent only when not empty. Throws, before
// anything is sent, when there is no publish token for the topic or the body
// type is another word; an answer outside 200..299 is an APIError.
std::string Publish(const Client& c, const Context& ctx, const std::string& topic, const std::string& title,
                    const std::string& bodyType, const std::string& body, const std::string& idempotencyKey,
                    const std::string& runID, const std::string& returnURL);

// Announces a device's signature public key (lower-case hex) for the logged-in
// account under a label; returns the device id. Needs the session token.
std::string RegisterDevice(const Client& c, const Context& ctx, const std::string& publicKey,
                           const std::string& label);

// Uploads a key package (standard base64) of a registered device for a
// topic. Needs the session token.
void PutKeyPackage(const Client& c, const Context& ctx, const std::string& topic, const std::string& deviceID,
                   const std::string& package);

namespace internal {

// How much of a successful publish or device registration answer is read:
// each names one id, so anything near this size is not a real answer.
inline constexpr std::size_t kAnswerLimit = 65536;

// The id member of a publish answer: "" when the answer is null or has none.
std::string publishAnswerID(const std::string& body);

// Sends a message post (plain or encrypted) and returns the id of its
// answer; an answer longer than kAnswerLimit fails unread.
std::string postMessage(const Client& c, const Context& ctx, Call call);

// s in double quotes with backslash escapes, for words quoted in messages.
std::string quoteWord(const std::string& s);

}  // namespace internal

}  // namespace mcp
