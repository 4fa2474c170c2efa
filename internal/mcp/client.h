// Service API client: the client record, its request core and the service's
// typed errors.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "internal/mcp/http.h"

namespace mcp {

// The client library's own version, used only in the default User-Agent.
inline constexpr const char* Version = "0.4.1";

struct Client {
    std::string Base;  // API base URL, no trailing "/"
    std::string PublishToken;
    std::string ReadToken;
    std::string SessionToken;
    std::optional<std::map<std::string, std::string>> TopicKeys;  // absent unless mode "keys"
    std::string UserAgent;  // empty: "vyn-mcp/" + Version
    std::shared_ptr<Http> HTTP;
};

// A new client for the API base (every trailing "/" removed) with a fresh
// HTTP client; tokens and User-Agent are left empty for the caller.
Client NewClient(const std::string& base);

// A non-2xx answer of the service. Message: "vyn api %d: %s", or "vyn api %d"
// when the answer carried no error code.
class APIError : public std::runtime_error {
public:
    APIError(int status, std::string code);
    int Status;
    std::string Code;  // the answer's "error" member as sent; may be empty
};

// An end-to-end encrypted body that this client cannot open because no
// device directory is configured. The topic does not appear in the message.
class EncryptedTopicError : public std::runtime_error {
public:
    EncryptedTopicError(std::string topicID, std::string cryptoMode);
    std::string TopicID;
    std::string CryptoMode;
};

// Reads the per-topic token map of VYN_KEYS: a JSON object of topic id ->
// token. Blank text gives an empty map; names are trimmed, entries with an
// empty name or token dropped, and a map left without entries is an error.
std::map<std::string, std::string> ParseTopicKeys(const std::string& text);

// ---- Request core shared by the service calls of this folder --------------
namespace internal {

// How much of an error answer's body is read for its code.
inline constexpr std::size_t kErrorBodyLimit = 65536;

// Bearer tokens per call; an empty result means that no token is sent.
std::string publishTokenFor(const Client& c, const std::string& topic);
std::string readTokenFor(const Client& c, const std::string& topic);
std::string mlsCommitToken(const Client& c, const std::string& topic);

// A request for Base + path with the User-Agent set. Throws when the URL
// cannot be used; nothing is sent then.
Request newReq(const Client& c, const std::string& method, const std::string& path,
               std::optional<std::string> body = std::nullopt);

// Authorization "Bearer " + token, or no Authorization at all for an empty token.
void setBearer(Request& req, const std::string& token);

// The APIError of a non-2xx answer: its status and the "error" member of the
// JSON object in the first 65,536 bytes of its body (empty when there is none).
APIError apiErr(const Response& resp);

// One service call: the token is chosen by the caller, headers with an empty
// value are left out (each other one is set exactly once, later ones
// replacing earlier ones), and an answer outside 200..299 is thrown as its
// APIError. Transport failures, the deadline and cancellation pass through
// unchanged.
struct Call {
    std::string Method;
    std::string Path;
    std::string Token;
    std::vector<std::pair<std::string, std::string>> Headers{};
    std::optional<std::string> Body{};
    std::size_t Limit = kNoLimit;               // how much of a 2xx body to read
    std::size_t ErrorLimit = kErrorBodyLimit;   // 0: an error body is not read
    // Names the answer when a 2xx body longer than Limit is a failure
    // (AnswerTooLarge); without it such a body is handed on cut at Limit.
    const char* TooLarge = nullptr;
};
Response send(const Client& c, const Context& ctx, const Call& call);

}  // namespace internal

}  // namespace mcp
