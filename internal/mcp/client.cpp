/*
 * Parts of the API client: a Unicode-aware trim, the VYN_KEYS reader that builds a topic-to-token
 * map, token choice for each request, request building and the send path. ParseTopicKeys trims the
 * text, checks it through readKeyObject and keeps non-blank entries. send builds a request with
 * newReq, sets the bearer token and extra headers, runs it through Http and turns any non-2xx
 * status into an APIError read from the body.
 */
#include "internal/mcp/client.h"

#include <exception>
#include <nlohmann/json.hpp>

namespace mcp {

namespace {

// Length of the white-space character (ASCII or Unicode White_Space in
// UTF-8) that starts at s[i], or 0.
size_t spaceAt(const std::string& s, size_t i) {
    // Callers pass only an index below the string's size.
    auto u = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = u(i);
    // Covers space, tab, line feed, vertical tab, form feed and carriage return.
    if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
    // The two-byte forms of U+0085 and U+00A0.
    if (c == 0xC2 && i + 1 < s.size() && (u(i + 1) == 0x85 || u(i + 1) == 0xA0)) return 2;
    if (i + 2 < s.size()) {
        unsigned char c1 = u(i + 1), c2 = u(i + 2);
        if (c == 0xE1 && c1 == 0x9A && c2 == 0x80) return 3;                // U+1680
        if (c == 0xE2 && c1 == 0x80 && (c2 <= 0x8A || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF))
            return 3;                                                       // U+2000..200A, 2028, 2029, 202F
        if (c == 0xE2 && c1 == 0x81 && c2 == 0x9F) return 3;                // U+205F
        if (c == 0xE3 && c1 == 0x80 && c2 == 0x80) return 3;                // U+3000
    }
    return 0;
}

// Length of the white-space character that ends s[..end), or 0.
size_t spaceBefore(const std::string& s, size_t end) {
    // A multibyte space is found when spaceAt at its first byte returns exactly its length.
    // Example: "a\xC2\xA0" with end 3 fails at length 1 and returns 2 at length 2.
    for (size_t len = 1; len <= 3 && len <= end; ++len) {
        if (spaceAt(s, end - len) == len) return len;
    }
    return 0;
}

std::string trimSpace(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e) {
        size_t n = spaceAt(s, b);
        if (n == 0) break;
        b += n;
    }
    // e > b keeps the trailing trim from crossing what the leading trim removed.
    while (e > b) {
        size_t n = spaceBefore(s, e);
        if (n == 0) break;
        e -= n;
    }
    return s.substr(b, e - b);
}

// The key map as a JSON document, or the reader's error. The reader's
// messages never quote the input: the input holds tokens.
nlohmann::ordered_json readKeyObject(const std::string& text) {
    // ordered_json keeps the text's member order, so among names equal after trimming the one
    // later in the text wins in ParseTopicKeys.
    nlohmann::ordered_json doc;
    try {
        doc = nlohmann::ordered_json::parse(text);
    } catch (const nlohmann::json::parse_error& e) {
        // An offset past the text's end is reported as a truncated input; any other position is
        // given only as a byte number.
        if (e.byte > text.size()) throw std::runtime_error("unexpected end of JSON input");
        throw std::runtime_error("invalid JSON at byte " + std::to_string(e.byte));
    }
    // The text "null" becomes an empty object, which ParseTopicKeys then rejects as having no
    // entries.
    if (doc.is_null()) return nlohmann::ordered_json::object();
    if (!doc.is_object()) {
        throw std::runtime_error(std::string("cannot read a JSON ") + doc.type_name() + " as an object");
    }
    // Every value is checked before any is used, so one bad value rejects the whole map.
    for (const auto& [name, value] : doc.items()) {
        if (!value.is_string() && !value.is_null()) {
            throw std::runtime_error(std::string("cannot read a JSON ") + value.type_name() +
                                     " as a token");
        }
    }
    return doc;
}

}  // namespace

Client NewClient(const std::string& base) {
    Client c;
    c.Base = base;
    while (!c.Base.empty() && c.Base.back() == '/') c.Base.pop_back();
    c.HTTP = std::make_shared<Http>();
    return c;
}

static std::string apiMessage(int status, const std::string& code) {
    // Example: status 404 with code "not_found" gives "vyn api 404: not_found"; an empty code
    // leaves only the status.
    std::string m = "vyn api " + std::to_string(status);
    if (!code.empty()) m += ": " + code;
    return m;
}

APIError::APIError(int status, std::string code)
    : std::runtime_error(apiMessage(status, code)), Status(status), Code(std::move(code)) {}

EncryptedTopicError::EncryptedTopicError(std::string topicID, std::string cryptoMode)
    : std::runtime_error("encrypted topic (crypto_mode " + cryptoMode +
                         "): VYN_MLS_DIR is not set; this client has no key and will not send "
                         "plaintext or print ciphertext"),
      TopicID(std::move(topicID)),
      CryptoMode(std::move(cryptoMode)) {}

std::map<std::string, std::string> ParseTopicKeys(const std::string& text) {
    const std::string trimmed = trimSpace(text);
    // Blank or white-space-only text yields an empty map without an error.
    if (trimmed.empty()) return {};
    nlohmann::ordered_json doc;
    try {
        doc = readKeyObject(trimmed);
    } catch (const std::runtime_error& e) {
        // The reader's message is kept nested so callers can reach it.
        std::throw_with_nested(
            std::runtime_error(std::string("VYN_KEYS must be a JSON object of topic_id -> token: ") + e.what()));
    }
    std::map<std::string, std::string> keys;
    for (const auto& [name, value] : doc.items()) {
        std::string topic = trimSpace(name);
        // Example: {" t1 ":"k","t2":null,"":"x"} gives only t1 mapped to "k".
        if (topic.empty() || value.is_null()) continue;
        // Here the value is a string: readKeyObject rejected every other non-null type.
        const auto& token = value.get_ref<const std::string&>();
        if (token.empty()) continue;
        keys[topic] = token;  // names equal after trimming: the later one wins
    }
    // A non-blank text whose entries were all dropped is an error, unlike blank text.
    if (keys.empty()) throw std::runtime_error("VYN_KEYS contains no entries");
    return keys;
}

namespace internal {

namespace {

std::string topicKey(const Client& c, const std::string& topic) {
    // No map or no entry gives an empty key, which lets the caller fall back to the client-wide
    // token.
    if (!c.TopicKeys) return {};
    auto it = c.TopicKeys->find(topic);
    return it == c.TopicKeys->end() ? std::string() : it->second;
}

}  // namespace

std::string publishTokenFor(const Client& c, const std::string& topic) {
    std::string key = topicKey(c, topic);
    // A per-topic key overrides the client's publish token.
    return key.empty() ? c.PublishToken : key;
}

std::string readTokenFor(const Client& c, const std::string& topic) {
    std::string key = topicKey(c, topic);
    return key.empty() ? c.ReadToken : key;
}

std::string mlsCommitToken(const Client& c, const std::string& topic) {
    // A session token, when present, is used for commits in place of any topic or read token.
    return c.SessionToken.empty() ? readTokenFor(c, topic) : c.SessionToken;
}

Request newReq(const Client& c, const std::string& method, const std::string& path,
               std::optional<std::string> body) {
    Request r;
    r.Method = method;
    r.URL = c.Base + path;
    // The full URL is checked before any header or body is set.
    CheckURL(r.URL);
    r.Body = std::move(body);
    r.Header.Set("User-Agent", c.UserAgent.empty() ? std::string("vyn-mcp/") + Version : c.UserAgent);
    return r;
}

void setBearer(Request& req, const std::string& token) {
    if (token.empty()) {
        // An empty token removes any Authorization header, so such a request goes out with no
        // credential.
        req.Header.Del("Authorization");
    } else {
        req.Header.Set("Authorization", "Bearer " + token);
    }
}

APIError apiErr(const Response& resp) {
    std::string code;
    // Only the first kErrorBodyLimit bytes are read; with exceptions off a non-JSON body yields a
    // value that is not an object and the code stays empty. Example: status 429 with
    // {"error":"rate_limited"} gives code "rate_limited".
    const std::string body = resp.Body.substr(0, std::min(resp.Body.size(), kErrorBodyLimit));
    auto doc = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (doc.is_object()) {
        auto it = doc.find("error");
        if (it != doc.end() && it->is_string()) code = it->get<std::string>();
    }
    return APIError(resp.Status, std::move(code));
}

Response send(const Client& c, const Context& ctx, const Call& call) {
    Request req = newReq(c, call.Method, call.Path, call.Body);
    setBearer(req, call.Token);
    for (const auto& [name, value] : call.Headers) {
        // Headers with empty values are skipped; the others replace headers already set, including
        // Authorization and User-Agent.
        if (!value.empty()) req.Header.Set(name, value);
    }
    // A client built without NewClient has no Http and gets a fresh one for this call.
    std::shared_ptr<Http> http = c.HTTP ? c.HTTP : std::make_shared<Http>();
    Response resp = http->Do(ctx, req, call.Limit, call.ErrorLimit);
    // The status is checked before truncation, so an error answer is reported as an APIError even
    // when cut short.
    if (resp.Status < 200 || resp.Status > 299) throw apiErr(resp);
    if (resp.Truncated && call.TooLarge) throw AnswerTooLarge(call.TooLarge, call.Limit);
    return resp;
}

}  // namespace internal

}  // namespace mcp
