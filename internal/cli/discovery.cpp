/*
 * Turns the service's topic lists into the documents that `topic list` and `topic show` print, and
 * reads the local subscriptions file to find a topic's peers. Discovery::get makes one GET with
 * the bearer token and decodes the first JSON value of a 2xx answer; any other status becomes an
 * Error carrying the sanitised service code. ownedTopics and follows read the "topics" and
 * "subscriptions" members through listMember and readList, and each sets truncated when its list
 * reaches kListLimit. List and Show put owned topics first, and Show skips the follows request
 * once an owned topic matches. LoadSubscriptions and PeersFor work on the file only and make no
 * request.
 */
#include "internal/cli/discovery.h"

#include <cerrno>
#include <filesystem>

#include "internal/cli/auth.h"
#include "internal/cli/creds.h"
#include "internal/cli/fsutil.h"
#include "internal/cli/json.h"
#include "internal/mcp/rawjson.h"
#include "internal/vynenv/text.h"
#include "internal/vynenv/vynenv.h"

namespace cli {

using vynenv::TrimSpace;

// ---- documents ----

nlohmann::ordered_json ToJSON(const TopicRow& r) {
    nlohmann::ordered_json j;
    j["alias"] = r.Alias;
    j["topic_id"] = r.TopicID;
    j["visibility"] = r.Visibility;
    j["crypto_mode"] = r.CryptoMode;
    j["can_publish"] = r.CanPublish;
    j["can_listen"] = r.CanListen;
    return j;
}

nlohmann::ordered_json ToJSON(const TopicDoc& d) {
    nlohmann::ordered_json j = ToJSON(d.Row);
    // Grants and peers start as empty arrays, so they print as [] rather than null when there are
    // no entries.
    j["grants"] = nlohmann::ordered_json::array();
    for (const auto& g : d.Grants) {
        nlohmann::ordered_json gj;
        gj["kind"] = g.Kind;
        // A grant without a key id prints only its kind.
        if (!g.KeyID.empty()) gj["key_id"] = g.KeyID;
        j["grants"].push_back(std::move(gj));
    }
    j["peers"] = nlohmann::ordered_json::array();
    for (const auto& p : d.Peers) {
        nlohmann::ordered_json pj;
        pj["alias"] = p.Alias;
        pj["topic_id"] = p.TopicID;
        pj["direction"] = p.Direction;
        j["peers"].push_back(std::move(pj));
    }
    return j;
}

nlohmann::ordered_json ToJSON(const TopicListDoc& d) {
    nlohmann::ordered_json j;
    j["topics"] = nlohmann::ordered_json::array();
    for (const auto& r : d.Topics) j["topics"].push_back(ToJSON(r));
    j["truncated"] = d.Truncated;
    return j;
}

// ---- reading the service's lists ----

namespace {

// The list member of a decoded answer: absent or null gives no items.
const nlohmann::json* listMember(const nlohmann::json& doc, const char* key) {
    // A null answer counts as having no list; any other non-object answer is refused.
    if (doc.is_null()) return nullptr;
    if (!doc.is_object()) throw std::runtime_error("invalid JSON: the answer is not an object");
    const auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) return nullptr;
    if (!it->is_array()) throw std::runtime_error(std::string("invalid JSON: ") + key + " is not a list");
    return &*it;
}

// Each item of a list must be an object or null (a record of empty members).
template <class T, class Fill>
std::vector<T> readList(const nlohmann::json* list, const char* key, Fill fill) {
    std::vector<T> out;
    // A null list pointer from listMember gives an empty vector.
    if (!list) return out;
    for (const auto& item : *list) {
        T rec;
        // A null item still adds a default record, so the output keeps the list's length: [null,
        // {...}] gives two records, the first with every member empty.
        if (item.is_object()) {
            fill(item, rec);
        } else if (!item.is_null()) {
            throw std::runtime_error(std::string("invalid JSON: an entry of ") + key + " is not an object");
        }
        out.push_back(std::move(rec));
    }
    return out;
}

// Drops every trailing slash, so a Base of "…/api//" joined with "/v1/topics" gets no doubled
// separator.
std::string trimSlashes(std::string base) {
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

}  // namespace

// Uses the injected HTTP client when one is set, otherwise the process-wide default.
mcp::Http* Discovery::client() const { return HTTP ? HTTP.get() : DefaultHTTP().get(); }

int Discovery::get(const mcp::Context& ctx, const std::string& path, const char* what, nlohmann::json* target) const {
    mcp::Request req;
    req.Method = "GET";
    req.URL = trimSlashes(Base) + path;
    req.Header.Set("User-Agent", kUserAgent);
    // token() prefers the session over the account key; when both are empty, no Authorization
    // header is sent.
    if (!token().empty()) req.Header.Set("Authorization", "Bearer " + token());
    // A 2xx body longer than kListAnswerLimit comes back with Truncated set and is refused below
    // rather than parsed.
    mcp::Response resp = client()->Do(ctx, req, kListAnswerLimit, kReplyLimit);
    if (resp.Status >= 200 && resp.Status <= 299) {
        if (resp.Truncated) throw mcp::AnswerTooLarge(what, kListAnswerLimit);
        // One JSON value; whatever follows it is not read.
        if (target) *target = mcp::rawjson::DecodeFirst(resp.Body);
        return resp.Status;
    }
    std::string code;
    // Only the first kReplyLimit bytes of an error body are parsed, and without exceptions: a
    // malformed body leaves code empty, which SafeCode turns into "request_failed".
    const std::string body = resp.Body.substr(0, std::min(resp.Body.size(), kReplyLimit));
    const auto doc = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (doc.is_object()) {
        try {
            // An "error" member that ReadText rejects is dropped the same way, rather than
            // replacing the status failure with a reader failure.
            ReadText(doc, "error", code);
        } catch (const std::exception&) {
            code.clear();
        }
    }
    throw Exit(1, SafeCode(code), "");
}

std::vector<apiTopic> Discovery::ownedTopics(const mcp::Context& ctx, bool& truncated) const {
    truncated = false;
    nlohmann::json doc;
    get(ctx, "/v1/topics", "the topic list", &doc);
    auto topics = readList<apiTopic>(listMember(doc, "topics"), "topics", [](const nlohmann::json& o, apiTopic& t) {
        ReadText(o, "topic_id", t.TopicID);
        ReadText(o, "alias", t.Alias);
        ReadText(o, "visibility", t.Visibility);
        ReadText(o, "crypto_mode", t.CryptoMode);
        ReadText(o, "key_id", t.KeyID);
    });
    // Exactly kListLimit entries already counts as cut, because the service returns at most that
    // many.
    truncated = topics.size() >= kListLimit;
    return topics;
}

std::vector<apiFollow> Discovery::follows(const mcp::Context& ctx, bool& truncated) const {
    truncated = false;
    // Without a session token no request is made, and the empty result is not marked truncated.
    if (Session.empty()) return {};
    nlohmann::json doc;
    get(ctx, "/v1/me/subscriptions", "the subscription list", &doc);
    auto subs = readList<apiFollow>(listMember(doc, "subscriptions"), "subscriptions",
                                    [](const nlohmann::json& o, apiFollow& t) {
                                        ReadText(o, "topic_id", t.TopicID);
                                        ReadText(o, "alias", t.Alias);
                                        ReadText(o, "local_alias", t.LocalAlias);
                                        ReadText(o, "visibility", t.Visibility);
                                        ReadText(o, "crypto_mode", t.CryptoMode);
                                    });
    truncated = subs.size() >= kListLimit;
    return subs;
}

// ---- list and show ----

namespace {

// Owned topics can publish and listen; followed ones (next line) can only listen and use name(),
// which prefers the local alias.
TopicRow ownedRow(const apiTopic& t) { return {t.Alias, t.TopicID, t.Visibility, t.CryptoMode, true, true}; }

TopicRow followRow(const apiFollow& t) { return {t.name(), t.TopicID, t.Visibility, t.CryptoMode, false, true}; }

}  // namespace

TopicDoc ownedDoc(const apiTopic& t) {
    TopicDoc d;
    d.Row = ownedRow(t);
    // The only grant an owned topic gets is publish, and only when the service reported a key id.
    if (!t.KeyID.empty()) d.Grants.push_back({"publish", t.KeyID});
    return d;
}

TopicDoc followDoc(const apiFollow& t) {
    TopicDoc d;
    d.Row = followRow(t);
    return d;
}

ListResult Discovery::List(const mcp::Context& ctx) const {
    bool ownedCut = false, followCut = false;
    const auto owned = ownedTopics(ctx, ownedCut);
    const auto followed = follows(ctx, followCut);
    ListResult out;
    // Pointers into owned remain valid because owned is not modified before it goes out of scope
    // at the return.
    std::vector<const std::string*> ownedIDs;
    for (const auto& t : owned) {
        out.Rows.push_back(ownedRow(t));
        ownedIDs.push_back(&t.TopicID);
    }
    for (const auto& f : followed) {
        // Followed entries without a topic id are dropped.
        if (f.TopicID.empty()) continue;
        const bool isOwned =
            std::any_of(ownedIDs.begin(), ownedIDs.end(), [&](const std::string* id) { return *id == f.TopicID; });
        // A topic that is both owned and followed is listed once, as its owned row.
        if (isOwned) continue;
        out.Rows.push_back(followRow(f));
    }
    out.Truncated = ownedCut || followCut;
    return out;
}

TopicDoc Discovery::Show(const mcp::Context& ctx, const std::string& rawQuery) const {
    const std::string query = TrimSpace(rawQuery);
    // A blank query fails before any request is made.
    if (query.empty()) throw Exit(1, "no_such_alias", "");

    bool ownedCut = false;
    const auto owned = ownedTopics(ctx, ownedCut);
    // Ids are checked across all owned topics before any alias is checked, so a topic whose id is
    // "t_x" wins over another whose alias is "t_x".
    for (const auto& t : owned) {
        if (t.TopicID == query) return ownedDoc(t);
    }
    const apiTopic* ownedMatch = nullptr;
    for (const auto& t : owned) {
        // Empty aliases never match.
        if (t.Alias.empty() || t.Alias != query) continue;
        // Two owned topics sharing the alias fail, even if only one would have been wanted.
        if (ownedMatch) throw Exit(1, "ambiguous_alias", "");
        ownedMatch = &t;
    }
    if (ownedMatch) return ownedDoc(*ownedMatch);

    bool followCut = false;
    // Follows are fetched only when no owned topic matched.
    const auto followed = follows(ctx, followCut);
    for (const auto& f : followed) {
        if (f.TopicID == query) return followDoc(f);
    }
    const apiFollow* followMatch = nullptr;
    for (const auto& f : followed) {
        if (f.name() != query) continue;
        if (followMatch) throw Exit(1, "ambiguous_alias", "");
        followMatch = &f;
    }
    if (followMatch) return followDoc(*followMatch);

    // A match may be among the entries missing from a cut list, so truncation is reported ahead of
    // not-found.
    if (ownedCut || followCut) throw Exit(1, "list_truncated", "");
    // A query starting with "t_" is treated as a topic id, so the failure names the topic rather
    // than an alias.
    if (query.rfind("t_", 0) == 0) throw Exit(1, "no_such_topic", "");
    throw Exit(1, "no_such_alias", "");
}

// ---- the subscriptions file ----

std::string SubscriptionsPath() {
    namespace fs = std::filesystem;
    // A blank XDG_STATE_HOME counts as unset.
    const std::string state = TrimSpace(vynenv::Getenv("XDG_STATE_HOME"));
    fs::path p;
    if (!state.empty()) {
        p = fs::path(state) / "vyn" / "subscriptions";
    } else {
        const std::string home = vynenv::Getenv("HOME");
        if (!TrimSpace(home).empty()) {
            p = fs::path(home) / ".local" / "state" / "vyn" / "subscriptions";
        } else {
            p = fs::path(".local") / "state" / "vyn" / "subscriptions";
        }
    }
    // lexically_normal removes "." parts and doubled separators: a state of "/tmp/./st" gives
    // "/tmp/st/vyn/subscriptions".
    return p.lexically_normal().string();
}

std::vector<Subscription> LoadSubscriptions(const std::string& path) {
    const std::string p = path.empty() ? SubscriptionsPath() : path;
    std::string text;
    try {
        text = ReadFile(p);
    } catch (const SysError& e) {
        // A missing file means no subscriptions; any other open or read failure, such as a
        // permission error, is passed on.
        if (e.Errno == ENOENT) return {};
        throw;
    }
    // A file of only white space is checked here because the parser below would reject it.
    if (TrimSpace(text).empty()) return {};
    nlohmann::json doc;
    try {
        doc = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        throw std::runtime_error("subscriptions: " + JSONReadError(e));
    }
    // A file holding just null gives none.
    if (doc.is_null()) return {};
    if (!doc.is_array()) throw std::runtime_error("subscriptions: invalid JSON: not a list");
    try {
        return readList<Subscription>(&doc, "subscriptions", [](const nlohmann::json& o, Subscription& s) {
            ReadText(o, "topic_id", s.TopicID);
            ReadText(o, "alias", s.Alias);
            ReadBool(o, "owned", s.Owned);
            ReadText(o, "crypto_mode", s.CryptoMode);
            ReadText(o, "last_id", s.LastID);
        });
    } catch (const std::runtime_error& e) {
        // Failures from readList and the record readers get the same "subscriptions: " prefix as
        // parse failures.
        throw std::runtime_error(std::string("subscriptions: ") + e.what());
    }
}

std::vector<PeerRow> PeersFor(const std::vector<Subscription>& subs, const std::string& topicID) {
    std::vector<PeerRow> peers;
    for (const auto& s : subs) {
        // Subscriptions to topics the account owns are never peers.
        if (s.Owned || s.TopicID.empty()) continue;
        if (!topicID.empty() && s.TopicID != topicID) continue;
        peers.push_back({s.Alias, s.TopicID, "outbound"});
    }
    return peers;
}

// When the row's topic id is empty, PeersFor matches every non-owned subscription that has an id.
void AttachPeers(TopicDoc& doc, const std::vector<Subscription>& subs) { doc.Peers = PeersFor(subs, doc.Row.TopicID); }

}  // namespace cli
