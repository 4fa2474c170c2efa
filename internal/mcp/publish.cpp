/*
 * Builds and sends the calls that post something to the service: a topic message, a device
 * registration and a key package. Each checks its credential first and throws std::runtime_error
 * before any request when it is missing. Publish needs the topic's publish token; the other two
 * need the client's session token. Publish and registration read their answer up to kAnswerLimit
 * and take an id out of it with rawjson, while a key package upload discards its answer.
 */
#include "internal/mcp/publish.h"

#include <cstdio>

#include "internal/mcp/rawjson.h"

namespace mcp {

namespace {

const char* const kNoPublishToken =
    "no publish credential for topic: set VYN_AK / VYN_PUBLISH_KEY, or map it in VYN_KEYS";
const char* const kNoSession = "no session: set VYN_SESSION";

}  // namespace

namespace internal {

// FirstObject turns a leading null into "{}", so a null answer gives "". A non-object answer, or
// an id that is neither a string nor null, throws rawjson::Error.
std::string publishAnswerID(const std::string& body) {
    return rawjson::StringMember(rawjson::FirstObject(body, "the publish answer"), "id");
}

// The call is taken by value, so the limit and the answer's label are set on this copy only; the
// label matches the one FirstObject puts in its errors.
std::string postMessage(const Client& c, const Context& ctx, Call call) {
    call.Limit = kAnswerLimit;
    call.TooLarge = "the publish answer";
    return publishAnswerID(send(c, ctx, call).Body);
}

// Bytes are read as unsigned char, so bytes 0x80 and up pass through unchanged. Only control bytes
// and DEL become \xNN; for example "a" followed by byte 0x01 becomes "a\x01" in quotes. The result
// is meant for messages, not JSON.
std::string quoteWord(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\x%02x", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

}  // namespace internal

std::string Publish(const Client& c, const Context& ctx, const std::string& topic, const std::string& title,
                    const std::string& bodyType, const std::string& body, const std::string& idempotencyKey,
                    const std::string& runID, const std::string& returnURL) {
    const std::string token = internal::publishTokenFor(c, topic);
    if (token.empty()) throw std::runtime_error(kNoPublishToken);
    // An empty bodyType means markdown, and the header carries that word rather than the empty
    // one.
    const std::string type = bodyType.empty() ? "markdown" : bodyType;
    std::string contentType;
    if (type == "markdown") {
        contentType = "text/markdown";
    } else if (type == "json") {
        contentType = "application/json";
    } else {
        // The rejected word is quoted with quoteWord, so control bytes in it show up as escapes in
        // the error.
        throw std::runtime_error("bad body_type " + internal::quoteWord(type) + " (want markdown or json)");
    }
    internal::Call call{"POST", "/v1/topics/" + topic + "/messages", token};
    call.Headers = {
        {"Content-Type", contentType},
        {"X-Vyn-Body-Type", type},
        {"X-Vyn-Title", title},
        {"Idempotency-Key", idempotencyKey},
        {"X-Vyn-Run-Id", runID},
        {"X-Vyn-Return-Url", returnURL},
    };
    call.Body = body;
    return internal::postMessage(c, ctx, std::move(call));
}

std::string RegisterDevice(const Client& c, const Context& ctx, const std::string& publicKey,
                           const std::string& label) {
    if (c.SessionToken.empty()) throw std::runtime_error(kNoSession);
    internal::Call call{"POST", "/v1/me/devices", c.SessionToken};
    call.Headers = {{"Content-Type", "application/json"}};
    // rawjson::Quote escapes quotes, control characters and invalid UTF-8, so the body stays valid
    // JSON whatever the label or key holds.
    call.Body = "{\"label\":" + rawjson::Quote(label) + ",\"public_key\":" + rawjson::Quote(publicKey) + "}";
    call.Limit = internal::kAnswerLimit;
    call.TooLarge = "the device registration answer";
    const Response resp = internal::send(c, ctx, call);
    const std::string id =
        rawjson::StringMember(rawjson::FirstObject(resp.Body, "the device registration answer"), "device_id");
    // Unlike a publish answer, a missing or null device_id is an error here.
    if (id.empty()) throw std::runtime_error("register device: empty device_id");
    return id;
}

void PutKeyPackage(const Client& c, const Context& ctx, const std::string& topic, const std::string& deviceID,
                   const std::string& package) {
    if (c.SessionToken.empty()) throw std::runtime_error(kNoSession);
    internal::Call call{"POST", "/v1/topics/" + topic + "/key-packages", c.SessionToken};
    call.Headers = {{"Content-Type", "application/json"}};
    call.Body = "{\"device_id\":" + rawjson::Quote(deviceID) + ",\"package\":" + rawjson::Quote(package) + "}";
    call.Limit = 0;  // a successful answer is not read
    internal::send(c, ctx, call);
}

}  // namespace mcp
