/*
 * Encodes and decodes base64 for the group library's byte strings, publishes sealed messages and
 * brings a topic's group up to date from the service's commit log. applyCommits fetches the whole
 * log, checks its shape with parseCommitLog, then replays entries in order, offering each welcome
 * to JoinWelcome and each commit to Apply and ignoring refusals. openMLSBody runs this catch-up
 * before opening, so a message sealed in a later epoch can be read; PublishMLS sends ciphertext it
 * is given and seals nothing itself.
 */
#include "internal/mcp/mls_calls.h"

#include <exception>
#include <stdexcept>
#include <utility>
#include <vector>

#include "internal/mcp/publish.h"
#include "internal/mcp/rawjson.h"
#include "internal/mlshelper/bridge.h"

namespace mcp {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps a base64 character to 0..63, e.g. 'a' to 26 and '9' to 61; "=" and any other byte give -1.
int sextet(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// One entry of the commit log, both members still in base64.
struct LogEntry {
    std::string Welcome;
    std::string Commit;
};

// The entries of a commit log answer. The whole document is checked before
// anything is handed to the group: a log of the wrong shape is not applied
// at all.
std::vector<LogEntry> parseCommitLog(std::string_view body) {
    const std::string_view doc = rawjson::FirstObject(body, "the commit log");
    std::vector<LogEntry> entries;
    const auto commits = rawjson::Member(doc, "commits");
    // A missing or null "commits" is an empty log, so nothing is replayed.
    if (!commits || *commits == "null") return entries;
    if (std::string_view(rawjson::Kind(*commits)) != "array") {
        throw rawjson::Error("invalid JSON: member \"commits\" is " + rawjson::Describe(*commits) + ", want a list");
    }
    for (std::string_view e : rawjson::Elements(*commits)) {
        // Null entries are skipped rather than refused.
        if (e == "null") continue;
        if (std::string_view(rawjson::Kind(e)) != "object") {
            throw rawjson::Error("invalid JSON: a commit log entry is " + rawjson::Describe(e) + ", want an object");
        }
        // An entry may hold a welcome, a commit or both; empty members are skipped during replay.
        entries.push_back({rawjson::StringMember(e, "welcome"), rawjson::StringMember(e, "commit")});
    }
    return entries;
}

// Borrows s's bytes; the view is valid only while s lives unchanged.
mlshelper::ByteView view(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

}  // namespace

// Three bytes become four characters; a leftover byte gives two characters and "==", e.g. "M"
// (0x4D) gives "TQ==".
std::string Base64Encode(mlshelper::ByteView data) {
    std::string out;
    out.reserve((data.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        const uint32_t v = uint32_t{data[i]} << 16 | uint32_t{data[i + 1]} << 8 | data[i + 2];
        out += kAlphabet[v >> 18 & 63];
        out += kAlphabet[v >> 12 & 63];
        out += kAlphabet[v >> 6 & 63];
        out += kAlphabet[v & 63];
    }
    const size_t rest = data.size() - i;
    if (rest == 1) {
        const uint32_t v = uint32_t{data[i]} << 16;
        out += kAlphabet[v >> 18 & 63];
        out += kAlphabet[v >> 12 & 63];
        out += "==";
    } else if (rest == 2) {
        const uint32_t v = uint32_t{data[i]} << 16 | uint32_t{data[i + 1]} << 8;
        out += kAlphabet[v >> 18 & 63];
        out += kAlphabet[v >> 12 & 63];
        out += kAlphabet[v >> 6 & 63];
        out += '=';
    }
    return out;
}

std::optional<mlshelper::Bytes> Base64Decode(std::string_view text) {
    // Unpadded input whose length is not a multiple of four is refused.
    if (text.size() % 4 != 0) return std::nullopt;
    mlshelper::Bytes out;
    out.reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int pad = 0;
        // Padding is honoured only in the final group; an "=" anywhere else fails in sextet.
        if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
        uint32_t v = 0;
        for (size_t j = 0; j < 4; ++j) {
            int s = 0;
            // Padded positions add zero bits, and each "=" drops one output byte, so "TQ=="
            // decodes to the single byte 0x4D.
            if (j < 4 - static_cast<size_t>(pad)) {
                s = sextet(static_cast<unsigned char>(text[i + j]));
                if (s < 0) return std::nullopt;
            }
            v = v << 6 | static_cast<uint32_t>(s);
        }
        out.push_back(static_cast<uint8_t>(v >> 16));
        if (pad < 2) out.push_back(static_cast<uint8_t>(v >> 8));
        if (pad < 1) out.push_back(static_cast<uint8_t>(v));
    }
    return out;
}

void CatchUp(const Client& c, const Context& ctx, const std::string& topic) { internal::applyCommits(c, ctx, topic); }

std::string PublishMLS(const Client& c, const Context& ctx, const std::string& topic, const std::string& title,
                       uint64_t epoch, mlshelper::ByteView ciphertext, const std::string& idempotencyKey,
                       const std::string& runID, const std::string& returnURL, const std::string& preview) {
    const std::string token = internal::publishTokenFor(c, topic);
    // Checked before any request is built, so nothing is sent without a credential.
    if (token.empty()) {
        throw std::runtime_error(
            "no publish credential for topic: set VYN_AK / VYN_PUBLISH_KEY, or map it in VYN_KEYS");
    }
    // The topic goes into the path as given, with no encoding here.
    internal::Call call{"POST", "/v1/topics/" + topic + "/messages", token};
    // Headers left empty, such as a missing title, are omitted by send.
    call.Headers = {
        {"Content-Type", "application/octet-stream"},
        {"X-Vyn-Body-Type", "mls"},
        {"X-Vyn-Epoch", std::to_string(static_cast<int64_t>(epoch))},
        {"X-Vyn-Cipher-Suite", kCipherSuite},
        {"X-Vyn-Title", title},
        {"X-Vyn-Preview", preview},
        {"Idempotency-Key", idempotencyKey},
        {"X-Vyn-Run-Id", runID},
        {"X-Vyn-Return-Url", returnURL},
    };
    call.Body = std::string(ciphertext.begin(), ciphertext.end());
    return internal::postMessage(c, ctx, std::move(call));
}

namespace internal {

void applyCommits(const Client& c, const Context& ctx, const std::string& topic) {
    std::vector<LogEntry> entries;
    try {
        // since=0 fetches the whole log each time; ErrorLimit 0 keeps an error body unread, since
        // any failure is ignored anyway.
        Call call{"GET", "/v1/topics/" + topic + "/commits?since=0", mlsCommitToken(c, topic)};
        call.Limit = kCommitLogLimit;
        call.ErrorLimit = 0;
        const Response resp = send(c, ctx, call);
        entries = parseCommitLog(resp.Body);
    } catch (const std::exception&) {
        return;  // no log to replay; the next seal or open tells whether that matters
    }
    for (const LogEntry& e : entries) {
        // Replaying stops once the command's time is up: what follows the
        // catch-up (a seal, an open) checks the context and fails with its
        // error instead of working on a group that may still be behind.
        if (ctx.Done()) return;
        // Entries whose base64 does not decode are skipped silently.
        if (!e.Welcome.empty()) {
            if (const auto welcome = Base64Decode(e.Welcome)) {
                try {
                    mlshelper::JoinWelcome(*welcome);
                } catch (const std::exception&) {
                    // Welcomes of other devices and ones already joined are refused.
                }
            }
        }
        if (!e.Commit.empty()) {
            if (const auto commit = Base64Decode(e.Commit)) {
                try {
                    mlshelper::Apply(topic, *commit);
                } catch (const std::exception&) {
                    // Commits of epochs the group has left are refused.
                }
            }
        }
    }
}

Body openMLSBody(const Client& c, const Context& ctx, const std::string& topic, const std::string& ciphertext) {
    CatchUp(c, ctx, topic);
    ctx.Check();  // a catch-up cut short by the deadline leaves nothing to open with
    mlshelper::Bytes plain;
    try {
        plain = mlshelper::Open(topic, view(ciphertext));
    } catch (const std::exception& e) {
        // The library's error stays attached as the nested exception, under a message naming the
        // crypto mode.
        std::throw_with_nested(std::runtime_error(std::string("encrypted body (crypto_mode e2e_mls); ") + e.what()));
    }
    // The opened bytes are always returned as markdown text.
    return Body{"text/markdown; charset=utf-8", std::string(plain.begin(), plain.end())};
}

}  // namespace internal

}  // namespace mcp
