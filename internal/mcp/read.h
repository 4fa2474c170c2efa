// The calls that read from the service: a topic's envelopes, one message
// body, a topic's crypto mode and soul, the account's topics.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "internal/mcp/client.h"

namespace mcp {

// Answer limits of the reading calls.
inline constexpr std::size_t kBodyLimit = 1048576;       // a message body
inline constexpr std::size_t kCryptoModeLimit = 1048576;  // the soul read for its crypto mode
inline constexpr std::size_t kDocumentLimit = 65536;      // a soul or topic list handed on raw
// The envelope list: a page of recent envelopes, each a few short members.
inline constexpr std::size_t kEnvelopeListLimit = 4194304;

// The topic's recent envelopes, each the exact JSON text the service sent.
// Nothing (as opposed to an empty list) when the answer has no "messages"
// or it is null. A list longer than kEnvelopeListLimit fails unread.
std::optional<std::vector<std::string>> ListEnvelopes(const Client& c, const Context& ctx,
                                                      const std::string& topic);

struct Body {
    std::string ContentType;
    std::string Data;
};

// One message body. A plain body (X-Vyn-Crypto-Mode absent or "none") comes
// back with the answer's Content-Type. An "e2e_mls" body is opened for the
// topic when a device directory is configured, and is EncryptedTopicError
// when none is; every other outcome throws and no ciphertext is returned.
// A body longer than kBodyLimit is refused.
Body FetchBody(const Client& c, const Context& ctx, const std::string& messageID, const std::string& topic);

// The topic's crypto mode from its soul: "none" when the soul names none.
std::string CryptoMode(const Client& c, const Context& ctx, const std::string& topic);

// The raw soul document (at most kDocumentLimit bytes of it). Sent without a
// token; the topic id is escaped as one path segment.
std::string TopicSoul(const Client& c, const Context& ctx, const std::string& topic);

// The raw topic list of the account (at most kDocumentLimit bytes of it),
// with the session token, else an account key, else no token.
std::string ListTopics(const Client& c, const Context& ctx);

namespace internal {

// A text escaped as one URL path segment.
std::string escapePathSegment(const std::string& s);

// Opens an encrypted body of the topic after catching up on its commits
// (crypto mode "e2e_mls", a device directory configured, topic not empty).
// Defined with the commit catch-up in encrypted.cpp.
Body openEncryptedBody(const Client& c, const Context& ctx, const std::string& topic,
                       const std::string& ciphertext);

}  // namespace internal

}  // namespace mcp
