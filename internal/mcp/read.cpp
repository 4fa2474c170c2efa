/*
 * Reads from the service: each function builds an internal::Call with a method, a path and a
 * token, sets an answer limit, sends it with internal::send, and either returns the raw body or
 * picks members out with rawjson without re-encoding them. FetchBody decides by the
 * X-Vyn-Crypto-Mode header: plain bodies pass through, e2e_mls bodies go to openEncryptedBody only
 * when mlshelper::Enabled is true and a topic is given, and every other case throws, so ciphertext
 * is never returned.
 */
#include "internal/mcp/read.h"

#include "internal/mcp/rawjson.h"
#include "internal/mlshelper/mlshelper.h"

namespace mcp {

namespace {

// Letters, digits and the listed marks stay as written; '/', '?', '#', '%' and the space are not
// listed, so they are percent-encoded and a topic cannot add path segments or a query.
bool unreservedInSegment(unsigned char c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
        case '-':
        case '_':
        case '.':
        case '~':
        case ':':
        case '@':
        case '&':
        case '=':
        case '+':
        case '$':
            return true;
        default:
            return false;
    }
}

std::string refusedBody(const std::string& mode) {
    return "encrypted body (crypto_mode " + mode + "); this client has no key and will not print ciphertext";
}

}  // namespace

namespace internal {

// Works on bytes: a multi-byte character gives one triple per byte, e.g. "a/é" becomes
// "a%2F%C3%A9".
std::string escapePathSegment(const std::string& s) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (unreservedInSegment(c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            // High nibble first, in upper-case hex; a space (0x20) becomes "%20".
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    return out;
}

}  // namespace internal

std::optional<std::vector<std::string>> ListEnvelopes(const Client& c, const Context& ctx,
                                                      const std::string& topic) {
    internal::Call call{"GET", "/v1/topics/" + topic + "/messages", internal::readTokenFor(c, topic)};
    call.Limit = kEnvelopeListLimit;
    call.TooLarge = "the envelope list";
    const Response resp = internal::send(c, ctx, call);
    // FirstObject reads a null answer as an empty object, so "messages" is then absent and the
    // result is nothing.
    const auto messages = rawjson::Member(rawjson::FirstObject(resp.Body, "the envelope list"), "messages");
    if (!messages || *messages == "null") return std::nullopt;
    // Member gives the bytes of a well-formed value, so front() exists; a string, number or object
    // is named by its kind in the error.
    if (messages->front() != '[') {
        throw rawjson::Error(std::string("invalid JSON: member \"messages\" is ") + rawjson::Describe(*messages) +
                             ", want a list");
    }
    std::vector<std::string> out;
    // Each element is copied out because the views point into resp.Body, which is gone on return.
    for (std::string_view e : rawjson::Elements(*messages)) out.emplace_back(e);
    return out;
}

Body FetchBody(const Client& c, const Context& ctx, const std::string& messageID, const std::string& topic) {
    internal::Call call{"GET", "/v1/messages/" + messageID + "/body", internal::readTokenFor(c, topic)};
    call.Limit = kBodyLimit;
    call.TooLarge = "message body";
    Response resp = internal::send(c, ctx, call);
    const std::string mode = resp.Header.Get("X-Vyn-Crypto-Mode");
    if (mode.empty() || mode == "none") return Body{resp.Header.Get("Content-Type"), std::move(resp.Body)};
    // Order matters: an unknown mode is refused before the MLS directory is checked, and the
    // directory before the topic.
    if (mode != "e2e_mls") throw std::runtime_error(refusedBody(mode));
    if (!mlshelper::Enabled()) throw EncryptedTopicError(topic, mode);
    if (topic.empty()) throw std::runtime_error(refusedBody(mode));
    return internal::openEncryptedBody(c, ctx, topic, resp.Body);
}

std::string CryptoMode(const Client& c, const Context& ctx, const std::string& topic) {
    internal::Call call{"GET", "/v1/topics/" + topic + "/soul", ""};
    call.Limit = kCryptoModeLimit;
    const Response resp = internal::send(c, ctx, call);
    // StringMember gives "" for an absent or null member and throws for a non-string, which the
    // caller turns into "none".
    const std::string mode = rawjson::StringMember(rawjson::FirstObject(resp.Body, "the soul"), "crypto_mode");
    return mode.empty() ? "none" : mode;
}

std::string TopicSoul(const Client& c, const Context& ctx, const std::string& topic) {
    internal::Call call{"GET", "/v1/topics/" + internal::escapePathSegment(topic) + "/soul", ""};
    call.Limit = kDocumentLimit;
    return internal::send(c, ctx, call).Body;
}

std::string ListTopics(const Client& c, const Context& ctx) {
    std::string token = c.SessionToken;
    // rfind with position 0 is a starts-with test; a read token without the "vyn_ak_" prefix is
    // not sent, so the call then goes without a token.
    if (token.empty() && c.ReadToken.rfind("vyn_ak_", 0) == 0) token = c.ReadToken;
    internal::Call call{"GET", "/v1/topics", token};
    call.Limit = kDocumentLimit;
    return internal::send(c, ctx, call).Body;
}

}  // namespace mcp
