// Topic discovery: the topics an account owns and follows, one topic found
// by id or alias, and the outbound peers that the local subscriptions file
// records for a topic.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/mcp/http.h"

namespace cli {

// One topic as `topic list` and `topic show` print it.
struct TopicRow {
    std::string Alias;
    std::string TopicID;
    std::string Visibility;
    std::string CryptoMode;
    bool CanPublish = false;
    bool CanListen = false;
};

struct GrantRow {
    std::string Kind;   // "publish"
    std::string KeyID;  // left out of JSON when empty
};

struct PeerRow {
    std::string Alias;
    std::string TopicID;
    std::string Direction;  // "outbound"
};

// The `topic show` document: the row's members, then grants and peers.
struct TopicDoc {
    TopicRow Row;
    std::vector<GrantRow> Grants;
    std::vector<PeerRow> Peers;
};

// The `topic list` document.
struct TopicListDoc {
    std::vector<TopicRow> Topics;
    bool Truncated = false;
};

// The documents as ordered JSON (members in the order above; lists never
// null).
nlohmann::ordered_json ToJSON(const TopicRow& r);
nlohmann::ordered_json ToJSON(const TopicDoc& d);
nlohmann::ordered_json ToJSON(const TopicListDoc& d);

// A topic the account owns, as the service lists it.
struct apiTopic {
    std::string TopicID;
    std::string Alias;
    std::string Visibility;
    std::string CryptoMode;
    std::string KeyID;
};

// A topic the account follows.
struct apiFollow {
    std::string TopicID;
    std::string Alias;
    std::string LocalAlias;
    std::string Visibility;
    std::string CryptoMode;

    // The account's own name for the topic wins over the topic's alias.
    const std::string& name() const { return LocalAlias.empty() ? Alias : LocalAlias; }
};

// A service list holding this many entries may be missing some.
inline constexpr std::size_t kListLimit = 50;

// How much of a successful list answer is read: a list holds at most
// kListLimit short records, so a longer answer is refused unread.
inline constexpr std::size_t kListAnswerLimit = 1048576;

struct ListResult {
    std::vector<TopicRow> Rows;
    bool Truncated = false;
};

// Discovery over the API base with the run's session token or account key.
struct Discovery {
    std::string Base;
    std::shared_ptr<mcp::Http> HTTP;  // null: the process's default client
    std::string Session;
    std::string AccountKey;

    const std::string& token() const { return Session.empty() ? AccountKey : Session; }
    mcp::Http* client() const;

    // One GET; a 2xx answer's JSON goes to target (may be null). Throws the
    // transport failure, the reader's failure, a 2xx answer longer than
    // kListAnswerLimit (named by what), or for any other status an Error with
    // the service's sanitised code.
    int get(const mcp::Context& ctx, const std::string& path, const char* what, nlohmann::json* target) const;

    std::vector<apiTopic> ownedTopics(const mcp::Context& ctx, bool& truncated) const;
    // No request without a session token.
    std::vector<apiFollow> follows(const mcp::Context& ctx, bool& truncated) const;

    // Owned topics, then followed ones not owned.
    ListResult List(const mcp::Context& ctx) const;
    // One topic by id or alias. Throws Error "no_such_alias", "no_such_topic",
    // "ambiguous_alias" or "list_truncated" when none or several match.
    TopicDoc Show(const mcp::Context& ctx, const std::string& query) const;
};

TopicDoc ownedDoc(const apiTopic& t);
TopicDoc followDoc(const apiFollow& t);

// One record of the subscriptions file.
struct Subscription {
    std::string TopicID;
    std::string Alias;
    bool Owned = false;
    std::string CryptoMode;
    std::string LastID;
};

// $XDG_STATE_HOME/vyn/subscriptions, else $HOME/.local/state/vyn/subscriptions,
// else the relative .local/state/vyn/subscriptions.
std::string SubscriptionsPath();

// The subscriptions in the file (SubscriptionsPath() when path is empty). No
// file, or only white space, gives none. Throws a read failure or a file
// that is not a JSON array of subscriptions.
std::vector<Subscription> LoadSubscriptions(const std::string& path = "");

// The outbound peers of a topic: subscriptions not owned, with that topic
// id (every one with a topic id when topicID is empty), in file order.
std::vector<PeerRow> PeersFor(const std::vector<Subscription>& subs, const std::string& topicID);
void AttachPeers(TopicDoc& doc, const std::vector<Subscription>& subs);

}  // namespace cli
