// Topic discovery against a real HTTPS service, and the subscriptions file.
#include "internal/cli/discovery.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "internal/cli/creds.h"
#include "internal/cli/json.h"
#include "tests/cli/test_util.h"
#include "tests/mcp/service_fixture.h"

namespace {

using testsupport::Answer;

// Builds an Answer with the given status and body and no extra headers; every stubbed route in
// these tests is made with it.
Answer json(int status, const std::string& body) { return Answer{status, {}, body}; }

// Renders one owned-topic row as JSON text by plain concatenation: private, no crypto, an optional
// key id, and an unknown "extra" member that the reader must skip. Values are pasted in unescaped,
// so callers pass only plain ids and aliases.
std::string owned(const std::string& id, const std::string& alias, const std::string& keyID = "") {
    return R"({"topic_id":")" + id + R"(","alias":")" + alias + R"(","visibility":"private","crypto_mode":"none",)" +
           R"("key_id":")" + keyID + R"(","extra":{"ignored":[1,2]}})";
}

// Renders one followed-subscription row: public, e2e_mls, and a local_alias member that is written
// even when empty, so a blank local alias can be told apart from a set one.
std::string followed(const std::string& id, const std::string& alias, const std::string& local = "") {
    return R"({"topic_id":")" + id + R"(","alias":")" + alias + R"(","local_alias":")" + local +
           R"(","visibility":"public","crypto_mode":"e2e_mls"})";
}

// Joins already-rendered items with commas, none before the first, under the given key;
// listOf("topics", {a, b}) gives {"topics":[a,b]}.
std::string listOf(const char* key, const std::vector<std::string>& items) {
    std::string out = std::string("{\"") + key + "\":[";
    for (size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i];
    return out + "]}";
}

// Makes n owned rows with ids t_o0 to t_o(n-1) and aliases o0 to o(n-1), used to reach the
// fifty-entry truncation boundary.
std::vector<std::string> manyOwned(int n) {
    std::vector<std::string> v;
    for (int i = 0; i < n; ++i) v.push_back(owned("t_o" + std::to_string(i), "o" + std::to_string(i)));
    return v;
}

// Builds Discovery clients on top of the HTTPS service fixture, all sharing one Http object and
// pointing at the stubbed service.
class DiscoveryTest : public ServiceTest {
protected:
    // A client authenticated by session token; an empty base means the fixture's own base, while a
    // non-empty one lets a test pass a base with trailing slashes.
    cli::Discovery session(const std::string& base = "") const {
        cli::Discovery d;
        d.Base = base.empty() ? svc.base() : base;
        d.Session = "sess_SECRET";
        d.HTTP = http;
        return d;
    }
    // A client holding an account key instead of a session; the tests below show it only ever
    // reaches the owned-topics route.
    cli::Discovery account() const {
        cli::Discovery d;
        d.Base = svc.base();
        d.AccountKey = "ak_SECRET";
        d.HTTP = http;
        return d;
    }
    // Stubs the owned-topics route with a fixed 200 answer listing the given rows.
    void topics(const std::vector<std::string>& items) { svc.on("GET", "/v1/topics", json(200, listOf("topics", items))); }
    // Stubs the subscriptions route the same way, under the "subscriptions" key.
    void follows(const std::vector<std::string>& items) {
        svc.on("GET", "/v1/me/subscriptions", json(200, listOf("subscriptions", items)));
    }
    // The Error code of a Show that fails.
    std::string showError(const cli::Discovery& d, const std::string& query) {
        // On success it returns "found " plus the topic id, so success and each failure code
        // compare against one string. On a cli::Error it also checks that the printed form is
        // exactly a one-member error object.
        try {
            const cli::TopicDoc doc = d.Show(mcp::Context(), query);
            return "found " + doc.Row.TopicID;
        } catch (const cli::Error& e) {
            EXPECT_EQ(e.String(), R"({"error":")" + e.Code + "\"}");
            return e.Code;
        }
    }
    // Closed before the service stops, so that no connection holds it up.
    std::shared_ptr<mcp::Http> http = std::make_shared<mcp::Http>();
};

// Owned rows come first in service order, then followed ones. The followed t_2, already owned, is
// dropped, and so is the followed row without an id. Both t_4 rows stay. Followed rows show their
// local alias when one is set and get can_publish false.
TEST_F(DiscoveryTest, ListMergesOwnedAndFollowed) {
    topics({owned("t_1", "alpha", "k_1"), owned("t_2", "")});
    follows({followed("t_2", "dup"), followed("t_3", "gamma", "mine"), followed("", "no id"),
             followed("t_4", "delta"), followed("t_4", "delta again")});
    // The base ends in "//", yet the requests below still target "/v1/topics", so trailing slashes
    // of the base are stripped before the path is appended.
    const cli::ListResult list = session(svc.base() + "//").List(mcp::Context());
    EXPECT_FALSE(list.Truncated);
    const std::string got = cli::EncodeJSON(cli::ToJSON(cli::TopicListDoc{list.Rows, list.Truncated}));
    EXPECT_EQ(got,
              R"({"topics":[)"
              R"({"alias":"alpha","topic_id":"t_1","visibility":"private","crypto_mode":"none","can_publish":true,"can_listen":true},)"
              R"({"alias":"","topic_id":"t_2","visibility":"private","crypto_mode":"none","can_publish":true,"can_listen":true},)"
              R"({"alias":"mine","topic_id":"t_3","visibility":"public","crypto_mode":"e2e_mls","can_publish":false,"can_listen":true},)"
              R"({"alias":"delta","topic_id":"t_4","visibility":"public","crypto_mode":"e2e_mls","can_publish":false,"can_listen":true},)"
              R"({"alias":"delta again","topic_id":"t_4","visibility":"public","crypto_mode":"e2e_mls","can_publish":false,"can_listen":true}],)"
              R"("truncated":false})");
    // Exactly two GETs are made, each with the session as bearer, the client's User-Agent, no
    // Accept header and an empty body.
    const auto seen = svc.requests();
    ASSERT_EQ(seen.size(), 2u);
    for (const auto& r : seen) {
        EXPECT_EQ(r.header("Authorization"), "Bearer sess_SECRET");
        EXPECT_EQ(r.header("User-Agent"), "vyn-cli/0.3.7");
        EXPECT_FALSE(r.has_header("Accept"));
        EXPECT_EQ(r.body, "");
    }
    // The owned list is fetched before the subscriptions list.
    EXPECT_EQ(seen[0].target, "/v1/topics");
    EXPECT_EQ(seen[1].target, "/v1/me/subscriptions");
}

// The cases put the truncation boundary at fifty entries: 49 owned or 49 followed give false,
// while 50 owned or 1 owned plus 50 followed give true. Rows still holds every entry read,
// including past the boundary.
TEST_F(DiscoveryTest, TruncatedAtFiftyEntries) {
    struct Case {
        int owned, followed;
        bool want;
    } cases[] = {{49, 0, false}, {50, 0, true}, {0, 49, false}, {1, 50, true}};
    std::string ownedBody, followedBody;
    // The handlers read ownedBody and followedBody by reference, so each case only rewrites the
    // strings instead of registering the routes again.
    svc.on("GET", "/v1/topics", [&](const testsupport::SeenRequest&) { return json(200, ownedBody); });
    svc.on("GET", "/v1/me/subscriptions", [&](const testsupport::SeenRequest&) { return json(200, followedBody); });
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.owned) + " owned, " + std::to_string(c.followed) + " followed");
        std::vector<std::string> f;
        for (int i = 0; i < c.followed; ++i) f.push_back(followed("t_f" + std::to_string(i), "f"));
        ownedBody = listOf("topics", manyOwned(c.owned));
        followedBody = listOf("subscriptions", f);
        const auto list = session().List(mcp::Context());
        EXPECT_EQ(list.Truncated, c.want);
        EXPECT_EQ(list.Rows.size(), static_cast<size_t>(c.owned + c.followed));
    }
}

// With an account key the subscriptions route is never requested. A followed topic is therefore
// not listed, Show reports no_such_topic for its id, and every request carries the account key as
// bearer.
TEST_F(DiscoveryTest, AccountKeySeesOwnedTopicsOnly) {
    topics({owned("t_1", "alpha")});
    follows({followed("t_9", "followed")});
    EXPECT_EQ(account().List(mcp::Context()).Rows.size(), 1u);
    EXPECT_EQ(showError(account(), "t_9"), "no_such_topic");
    for (const auto& r : svc.requests()) {
        EXPECT_EQ(r.target, "/v1/topics");
        EXPECT_EQ(r.header("Authorization"), "Bearer ak_SECRET");
    }
}

// The query is trimmed and matched case-sensitively. An owned id beats any alias, and an owned
// alias beats a followed one. A followed topic is found by its id or its local alias, and by its
// service alias only when no local alias is set. Two matches give ambiguous_alias. An unmatched
// query fails with no_such_topic when it starts with "t_" and with no_such_alias otherwise, blank
// and empty queries included.
TEST_F(DiscoveryTest, ShowPrecedence) {
    topics({owned("t_1", "t_2", "k_1"), owned("t_2", "beta"), owned("t_3", "twin"), owned("t_4", "twin"),
            owned("t_5", "")});
    follows({followed("t_7", "beta"), followed("t_8", "seven", "local8"), followed("t_9", "same"),
             followed("t_10", "same"), followed("t_11", "t_1")});
    // One client serves every case, so each lookup fetches afresh from the same stubbed lists.
    const cli::Discovery d = session();
    struct Case {
        std::string query, want;
    } cases[] = {
        {"t_2", "found t_2"},           // an owned id wins over another owned topic's alias
        {"  t_1\t", "found t_1"},       // trimmed
        {"beta", "found t_2"},          // an owned alias wins over a followed one
        {"twin", "ambiguous_alias"},    // two owned aliases
        {"t_8", "found t_8"},           // a followed id
        {"local8", "found t_8"},        // a followed topic by its local alias ...
        {"seven", "no_such_alias"},     // ... and no longer by its service alias
        {"same", "ambiguous_alias"},    // two followed names
        {"t_", "no_such_topic"},
        {"t_nothing", "no_such_topic"},
        {"nothing", "no_such_alias"},
        {"T_1", "no_such_alias"},  // case-sensitive
        {"   ", "no_such_alias"},
        {"", "no_such_alias"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(showError(d, c.query), c.want) << "query " << c.query;
    }
}

// The request log is cleared after setup, and the three Show calls then make only two requests,
// all to the owned route. The subscriptions list is never fetched when the owned list settles the
// answer, and one of the three calls makes no request at all.
TEST_F(DiscoveryTest, ShowStopsAsSoonAsItKnows) {
    topics({owned("t_3", "twin"), owned("t_4", "twin"), owned("t_5", "solo")});
    follows({});
    const cli::Discovery d = session();
    svc.clear_requests();
    EXPECT_EQ(showError(d, "twin"), "ambiguous_alias");
    EXPECT_EQ(showError(d, "solo"), "found t_5");
    EXPECT_EQ(showError(d, ""), "no_such_alias");
    for (const auto& r : svc.requests()) EXPECT_EQ(r.target, "/v1/topics");
    EXPECT_EQ(svc.requests().size(), 2u);
}

// A shown topic gets one publish grant from a non-empty owned key_id and none when the key id is
// empty. Peers is an empty list, and a followed topic gets can_publish false.
TEST_F(DiscoveryTest, ShowDocuments) {
    topics({owned("t_1", "alpha", "k_1"), owned("t_2", "beta")});
    follows({followed("t_3", "gamma")});
    const cli::Discovery d = session();
    EXPECT_EQ(cli::EncodeJSON(cli::ToJSON(d.Show(mcp::Context(), "alpha"))),
              R"({"alias":"alpha","topic_id":"t_1","visibility":"private","crypto_mode":"none","can_publish":true,)"
              R"("can_listen":true,"grants":[{"kind":"publish","key_id":"k_1"}],"peers":[]})");
    EXPECT_EQ(cli::EncodeJSON(cli::ToJSON(d.Show(mcp::Context(), "beta"))),
              R"({"alias":"beta","topic_id":"t_2","visibility":"private","crypto_mode":"none","can_publish":true,)"
              R"("can_listen":true,"grants":[],"peers":[]})");
    EXPECT_EQ(cli::EncodeJSON(cli::ToJSON(d.Show(mcp::Context(), "gamma"))),
              R"({"alias":"gamma","topic_id":"t_3","visibility":"public","crypto_mode":"e2e_mls","can_publish":false,)"
              R"("can_listen":true,"grants":[],"peers":[]})");
}

// When the owned list reaches the fifty-entry limit, an unmatched query fails with list_truncated
// instead of a not-found code. A name inside the received page is still found.
TEST_F(DiscoveryTest, ShowWithTruncatedListFailsWithListTruncated) {
    topics(manyOwned(50));
    follows({});
    EXPECT_EQ(showError(session(), "unknown"), "list_truncated");
    EXPECT_EQ(showError(session(), "o7"), "found t_o7");
}

// Failure answers become an Error with the sanitised code; a 2xx answer
// that is not the expected JSON is the reader's failure.
TEST_F(DiscoveryTest, FailureAnswers) {
    // For non-2xx answers, the error member becomes the code only when it is a short plain string;
    // 401 passes through unchanged. HTML, a non-string code or a token-like code collapse to
    // request_failed. A 2xx body that does not read raises a plain exception, not a cli::Error,
    // and its message names the member or byte instead of quoting the body.
    struct Case {
        const char* name;
        Answer answer;
        std::string want;  // printed Error, or "plain: " + message
    } cases[] = {
        {"short code", json(403, R"({"error":"forbidden"})"), R"({"error":"forbidden"})"},
        {"401 is not mapped", json(401, R"({"error":"expired"})"), R"({"error":"expired"})"},
        {"not JSON", json(502, "<html>bad gateway</html>"), R"({"error":"request_failed"})"},
        {"token-like code", json(400, R"({"error":"vyn_sess_SECRET"})"), R"({"error":"request_failed"})"},
        {"code of another type", json(400, R"({"error":42})"), R"({"error":"request_failed"})"},
        {"2xx that is not JSON", json(200, "<html>"), "plain: invalid JSON: syntax error at byte 1"},
        {"2xx with a list of another type", json(200, R"({"topics":{"a":1}})"), "plain: invalid JSON: topics is not a list"},
        {"2xx with a member of another type", json(200, R"({"topics":[{"topic_id":5}]})"),
         "plain: invalid JSON: cannot read a number as the text topic_id"},
        {"2xx empty", json(200, ""), "plain: invalid JSON: unexpected end of input"},
    };
    // current is captured by reference, so the single route answers with whichever case is being
    // run.
    Answer current;
    svc.on("GET", "/v1/topics", [&](const testsupport::SeenRequest&) { return current; });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        current = c.answer;
        svc.clear_requests();
        std::string got;
        try {
            session().List(mcp::Context());
            got = "no failure";
        } catch (const cli::Error& e) {
            got = e.String();
            // A cli::Error made from a failure answer carries exit status 1.
            EXPECT_EQ(e.Exit, 1);
        } catch (const std::exception& e) {
            got = std::string("plain: ") + e.what();
        }
        EXPECT_EQ(got, c.want);
        // Each case makes exactly one request, so a failure is not retried.
        EXPECT_EQ(svc.requests().size(), 1u);
    }
}

// Only the first JSON value of a body is read, so trailing text is ignored. A null list counts as
// empty, and a null row or a null alias still yields a row with empty fields.
TEST_F(DiscoveryTest, OneJSONValueIsReadAndNullListsAreEmpty) {
    svc.on("GET", "/v1/topics", json(200, R"({"topics":[null,{"topic_id":"t_1","alias":null}]} trailing)"));
    svc.on("GET", "/v1/me/subscriptions", json(200, R"({"subscriptions":null})"));
    const auto list = session().List(mcp::Context());
    ASSERT_EQ(list.Rows.size(), 2u);
    EXPECT_EQ(list.Rows[0].TopicID, "");
    EXPECT_EQ(list.Rows[1].TopicID, "t_1");
}

// The route holds its answer until released, so only the 200 ms context deadline can end List,
// which must throw ContextError. The 20-second bound only catches a deadline that is not honoured.
TEST_F(DiscoveryTest, DeadlineEndsTheRequest) {
    svc.on("GET", "/v1/topics", Answer{200, {}, "{}", testsupport::kUntilReleased});
    const auto start = mcp::Clock::now();
    EXPECT_THROW(session().List(mcp::Context().WithTimeout(std::chrono::milliseconds(200))), mcp::ContextError);
    EXPECT_LT(mcp::Clock::now() - start, std::chrono::seconds(20));
}

// ---- the subscriptions file ----

class SubscriptionsTest : public ::testing::Test {
protected:
    // The subscriptions file inside the scratch directory, so each test has its own.
    std::string path() const { return dir.path() + "/subscriptions"; }
    testutil::EnvGuard env;
    testutil::ScratchDir dir;
};

// XDG_STATE_HOME is trimmed and wins over HOME. Without it the file goes under HOME's
// .local/state, and a blank HOME leaves a relative path.
TEST_F(SubscriptionsTest, Path) {
    env.set("XDG_STATE_HOME", " /state ");
    env.set("HOME", "/home/u");
    EXPECT_EQ(cli::SubscriptionsPath(), "/state/vyn/subscriptions");
    env.unset("XDG_STATE_HOME");
    EXPECT_EQ(cli::SubscriptionsPath(), "/home/u/.local/state/vyn/subscriptions");
    env.set("HOME", "  ");
    EXPECT_EQ(cli::SubscriptionsPath(), ".local/state/vyn/subscriptions");
}

// A missing file, an empty or blank file and a literal null all give an empty list. An array gives
// one entry per element, even an empty object. Anything else throws, including an object at the
// top or a member of the wrong type.
TEST_F(SubscriptionsTest, Load) {
    struct Case {
        const char* name;
        std::optional<std::string> content;  // none: no file
        size_t want;                         // number read; SIZE_MAX: a failure
    } cases[] = {
        {"no file", std::nullopt, 0},
        {"empty", "", 0},
        {"white space", " \n\t ", 0},
        {"null", "null", 0},
        {"two", R"([{"topic_id":"t_1","alias":"a","owned":false,"crypto_mode":"none","last_id":"m_1"},{}])", 2},
        {"not JSON", "[{", SIZE_MAX},
        {"an object", R"({"topic_id":"t_1"})", SIZE_MAX},
        {"last_id a number", R"([{"topic_id":"t_1","last_id":5}])", SIZE_MAX},
        {"owned a text", R"([{"topic_id":"t_1","owned":"yes"}])", SIZE_MAX},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with no file at the path.
        std::filesystem::remove(path());
        if (c.content) testutil::writeFile(path(), *c.content);
        try {
            EXPECT_EQ(cli::LoadSubscriptions(path()).size(), c.want);
        } catch (const std::exception& e) {
            EXPECT_EQ(c.want, SIZE_MAX) << e.what();
        }
    }
    // A path that cannot be read as a file is a failure too.
    EXPECT_THROW(cli::LoadSubscriptions(dir.path()), std::exception);
    // The default path.
    env.set("XDG_STATE_HOME", dir.path());
    // With XDG_STATE_HOME set to the scratch directory, the overload without a path reads
    // <dir>/vyn/subscriptions.
    testutil::writeFile(dir.path() + "/vyn/subscriptions", R"([{"topic_id":"t_1"}])");
    EXPECT_EQ(cli::LoadSubscriptions().size(), 1u);
}

// PeersFor keeps file order, skips owned entries and entries without an id, keeps repeated ids,
// and marks every result outbound. An empty topic id returns all eligible entries. AttachPeers
// fills doc.Peers using the document's own topic id.
TEST(PeersFor, OutboundPeersInFileOrder) {
    const std::vector<cli::Subscription> subs = {
        {"t_1", "one", false, "none", ""},  {"t_2", "owned", true, "", ""}, {"", "no id", false, "", ""},
        {"t_1", "again", false, "", "m_9"}, {"t_3", "three", false, "", ""},
    };
    const auto names = [](const std::vector<cli::PeerRow>& peers) {
        std::string out;
        for (const auto& p : peers) out += p.Alias + "/" + p.TopicID + "/" + p.Direction + ";";
        return out;
    };
    EXPECT_EQ(names(cli::PeersFor(subs, "t_1")), "one/t_1/outbound;again/t_1/outbound;");
    EXPECT_EQ(names(cli::PeersFor(subs, "t_2")), "");
    EXPECT_EQ(names(cli::PeersFor(subs, "")), "one/t_1/outbound;again/t_1/outbound;three/t_3/outbound;");
    cli::TopicDoc doc;
    doc.Row.TopicID = "t_3";
    cli::AttachPeers(doc, subs);
    EXPECT_EQ(names(doc.Peers), "three/t_3/outbound;");
}

}  // namespace
