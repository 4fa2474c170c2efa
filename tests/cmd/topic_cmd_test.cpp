// The topic commands and the auth command group as the dispatcher runs
// them: exact standard output, standard error and exit codes, against one
// HTTPS test service shared by the suite.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <sstream>

#include "cmd/vyn-cli/main.h"
#include "internal/cli/creds.h"
#include "tests/cli/test_util.h"
#include "tests/support/test_service.h"

namespace {

using testsupport::Answer;
using testsupport::SeenRequest;

// Exit code and the captured standard output and error of one cmd::execute call.
struct Result {
    int code;
    std::string out, err;
};

// The fixture registers its two routes once. Their handlers read the static answer fields under mu
// each time a request comes in, so a test changes what the service returns by calling serve rather
// than by adding routes.
class TopicCmd : public ::testing::Test {
protected:
    // One service for the suite: the process's shared HTTP client keeps its
    // connection open, and a service per test would wait for it to close.
    static void SetUpTestSuite() {
        svc = new testsupport::TestService();
        // The status and body are taken when the request arrives, not when the route is
        // registered.
        svc->on("GET", "/v1/topics", [](const SeenRequest&) {
            std::lock_guard<std::mutex> lk(mu);
            return Answer{topicsStatus, {}, topicsAnswer};
        });
        // The subscriptions route always answers 200; only the topics route can be given another
        // status.
        svc->on("GET", "/v1/me/subscriptions", [](const SeenRequest&) {
            std::lock_guard<std::mutex> lk(mu);
            return Answer{200, {}, followsAnswer};
        });
    }
    static void TearDownTestSuite() {
        delete svc;
        svc = nullptr;
    }

    // Each test points the program at the test service, keeps HOME and the state directory in a
    // fresh scratch directory, and starts with a session and two empty lists. It also clears the
    // recorded requests so that requests() shows only this test's traffic.
    void SetUp() override {
        env.set("SSL_CERT_FILE", svc->ca_file());
        env.set("VYN_API_BASE", svc->base());
        env.set("HOME", dir.path());
        env.set("XDG_STATE_HOME", dir.path() + "/state");
        env.set("VYN_SESSION", "sess_SECRET");
        serve(R"({"topics":[]})", R"({"subscriptions":[]})");
        svc->clear_requests();
    }
    // cmd::execute leaves its resolved credentials in this global, so it is reset to keep one
    // test's credentials out of the next.
    void TearDown() override { cli::activeCredentials = {}; }

    // Locked because the service's handler threads read these fields while a test writes them.
    static void serve(const std::string& topics, const std::string& follows, int status = 200) {
        std::lock_guard<std::mutex> lk(mu);
        topicsStatus = status;
        topicsAnswer = topics;
        followsAnswer = follows;
    }

    // Standard input is empty. Every credential value in these tests contains "SECRET", so the
    // check fails any run whose output leaks a key, a session or a service body that carries one.
    Result run(const std::vector<std::string>& args) {
        std::istringstream in;
        std::ostringstream out, err;
        const int code = cmd::execute(args, in, out, err);
        EXPECT_EQ((out.str() + err.str()).find("SECRET"), std::string::npos);
        return {code, out.str(), err.str()};
    }
    // The local subscriptions file, which topic show reads to list the peers of a topic.
    void subscriptions(const std::string& content) { testutil::writeFile(dir.path() + "/state/vyn/subscriptions", content); }

    static inline testsupport::TestService* svc = nullptr;
    static inline std::mutex mu;
    static inline int topicsStatus = 200;
    static inline std::string topicsAnswer, followsAnswer;

    testutil::EnvGuard env;
    testutil::ScratchDir dir;
};

const std::string kTopicUsage = "usage: vyn-cli topic list [--json] | show <alias-or-id> [--json]\n";
const std::string kListUsage = "usage: vyn-cli topic list [--json]\n";
const std::string kShowUsage = "usage: vyn-cli topic show <alias-or-id> [--json]\n";

// Builds one topic object by plain concatenation without escaping, so arguments must not contain
// quotes or backslashes. An empty keyID or crypto is still written as an empty string member.
std::string topic(const std::string& id, const std::string& alias, const std::string& visibility,
                  const std::string& keyID = "", const std::string& crypto = "none") {
    return R"({"topic_id":")" + id + R"(","alias":")" + alias + R"(","visibility":")" + visibility +
           R"(","crypto_mode":")" + crypto + R"(","key_id":")" + keyID + R"("})";
}

// At the group level, a missing subcommand, an unknown one and even -h exit 1 with the group usage
// written first. On list or show, -h or --help exits 0 with only that subcommand's usage. Flag
// errors exit 2 with the message before the usage, and a double-dash flag is named with one dash,
// as in -bogus.
TEST_F(TopicCmd, UsageAndFlagErrorsMakeNoRequest) {
    env.unset("VYN_SESSION");  // and no credentials needed for any of these
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string err;
    } cases[] = {
        {{"topic"}, 1, kTopicUsage + "vyn-cli: topic: expected list or show\n"},
        {{"topic", "List"}, 1, kTopicUsage + "vyn-cli: topic: unknown subcommand \"List\"\n"},
        {{"topic", "-h"}, 1, kTopicUsage + "vyn-cli: topic: unknown subcommand \"-h\"\n"},
        {{"topic", "list", "-h"}, 0, kListUsage},
        {{"topic", "show", "--help"}, 0, kShowUsage},
        {{"topic", "show"}, 1, kShowUsage + "vyn-cli: topic show: expected an alias or topic id\n"},
        {{"topic", "show", "--json"}, 1, kShowUsage + "vyn-cli: topic show: expected an alias or topic id\n"},
        {{"topic", "list", "--bogus"}, 2, "flag provided but not defined: -bogus\n" + kListUsage},
        {{"topic", "list", "--json=maybe"}, 2, "invalid boolean value \"maybe\" for -json: parse error\n" + kListUsage},
    };
    for (const auto& c : cases) {
        const Result r = run(c.args);
        const std::string label = ::testing::PrintToString(c.args);
        EXPECT_EQ(r.code, c.code) << label;
        EXPECT_EQ(r.out, "") << label;
        EXPECT_EQ(r.err, c.err) << label;
    }
    EXPECT_TRUE(svc->requests().empty());
}

// The alias column is 25 characters wide counted in characters, not bytes: the four-character
// "café" gets one more space than the five-character "alpha". A 30-character alias is not cut and
// is followed by a single space. "private" is followed by two spaces and "unlisted" by one. A
// followed topic shows its local_alias and only listen. The extra word "extra-word" is ignored.
TEST_F(TopicCmd, ListAsText) {
    const std::string alias30(30, 'a');
    serve(R"({"topics":[)" + topic("t_1", "alpha", "private") + "," + topic("t_2", "", "public") + "," +
              topic("t_3", alias30, "unlisted") + "," + topic("t_4", "caf\u00e9", "private") + "]}",
          R"({"subscriptions":[{"topic_id":"t_9","alias":"svc","local_alias":"followed","visibility":"public"}]})");
    const Result r = run({"topic", "list", "extra-word"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out,
              "alpha                    t_1                    private  publish+listen\n"
              "(no alias)               t_2                    public   publish+listen\n" +
                  alias30 + " t_3                    unlisted publish+listen\n" +
                  "caf\u00e9                     t_4                    private  publish+listen\n"
                  "followed                 t_9                    public   listen\n");
}

TEST_F(TopicCmd, ListTruncatedAndEmpty) {
    std::string many = R"({"topics":[)";
    // Fifty topics in one answer count as a truncated listing.
    for (int i = 0; i < 50; ++i) many += (i ? "," : "") + topic("t_" + std::to_string(i), "a" + std::to_string(i), "private");
    serve(many + "]}", R"({"subscriptions":[]})");
    Result r = run({"topic", "list"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 50);
    // In text form the truncation is a warning on standard error; in JSON form it becomes the
    // "truncated" member and nothing is written to standard error.
    EXPECT_EQ(r.err, "warning: listing truncated at 50; some topics may be missing\n");

    r = run({"topic", "list", "--json"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("\n  \"truncated\": true\n}\n"), std::string::npos);

    // A null subscriptions list is treated as an empty one.
    serve(R"({"topics":[]})", R"({"subscriptions":null})");
    r = run({"topic", "list"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "no topics\n");
    r = run({"topic", "list", "-json"});
    // The single-dash -json is accepted as well, and an empty listing still writes both members.
    EXPECT_EQ(r.out, "{\n  \"topics\": [],\n  \"truncated\": false\n}\n");
}

// Topic members come in a fixed order (alias, topic_id, visibility, crypto_mode, can_publish,
// can_listen), not sorted as genericJSON sorts them, but <, > and & are escaped in the same way.
TEST_F(TopicCmd, ListAsJSON) {
    serve(R"({"topics":[)" + topic("t_1", "a<b>&c", "private") + "]}", R"({"subscriptions":[]})");
    const Result r = run({"topic", "list", "--json"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out,
              "{\n"
              "  \"topics\": [\n"
              "    {\n"
              "      \"alias\": \"a\\u003cb\\u003e\\u0026c\",\n"
              "      \"topic_id\": \"t_1\",\n"
              "      \"visibility\": \"private\",\n"
              "      \"crypto_mode\": \"none\",\n"
              "      \"can_publish\": true,\n"
              "      \"can_listen\": true\n"
              "    }\n"
              "  ],\n"
              "  \"truncated\": false\n"
              "}\n");
}

// show finds a topic by alias, by topic id or by a subscription's alias. A key_id becomes a
// publish grant. Peers are the local file's entries with the same topic_id, except those marked
// "owned": true, and each one is marked outbound. A followed topic cannot be published to.
TEST_F(TopicCmd, ShowAsTextWithGrantsAndPeers) {
    serve(R"({"topics":[)" + topic("t_1", "alpha", "private", "k_1", "e2e_mls") + "," + topic("t_2", "", "", "", "") +
              "]}",
          R"({"subscriptions":[{"topic_id":"t_9","alias":"svc","visibility":"public","crypto_mode":"none"}]})");
    subscriptions(R"([{"topic_id":"t_1","alias":"bridge","owned":false},{"topic_id":"t_1","alias":"mine","owned":true},)"
                  R"({"topic_id":"t_2","alias":"other"},{"topic_id":"t_1","alias":"relay","last_id":"m_3"}])");
    struct Case {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"topic", "show", "alpha"},
         "alias:      alpha\n"
         "topic_id:   t_1\n"
         "visibility: private\n"
         "crypto:     e2e_mls\n"
         "can_publish: true\n"
         "can_listen:  true\n"
         "grant:      publish k_1\n"
         "peer:       bridge t_1 (outbound)\n"
         "peer:       relay t_1 (outbound)\n"},
        // Empty visibility and crypto mode leave their lines out.
        {{"topic", "show", "t_2", "--json"},
         "alias:      (no alias)\n"
         "topic_id:   t_2\n"
         "can_publish: true\n"
         "can_listen:  true\n"
         "peer:       other t_2 (outbound)\n"},
        {{"topic", "show", "--json=false", "svc"},
         "alias:      svc\n"
         "topic_id:   t_9\n"
         "visibility: public\n"
         "crypto:     none\n"
         "can_publish: false\n"
         "can_listen:  true\n"},
    };
    for (const auto& c : cases) {
        const Result r = run(c.args);
        const std::string label = ::testing::PrintToString(c.args);
        EXPECT_EQ(r.code, 0) << label;
        EXPECT_EQ(r.err, "") << label;
        EXPECT_EQ(r.out, c.out) << label;
    }
}

// A missing file, an unparsable one, one whose entry has a last_id that is not a string, and one
// of white space only all give an empty peers list with exit 0. In the last_id case the whole file
// is dropped, since the "x" entry does not appear either.
TEST_F(TopicCmd, ShowAsJSONWithAnySubscriptionsFile) {
    serve(R"({"topics":[)" + topic("t_1", "alpha", "private", "k_1") + "]}", R"({"subscriptions":[]})");
    const std::string head =
        "{\n"
        "  \"alias\": \"alpha\",\n"
        "  \"topic_id\": \"t_1\",\n"
        "  \"visibility\": \"private\",\n"
        "  \"crypto_mode\": \"none\",\n"
        "  \"can_publish\": true,\n"
        "  \"can_listen\": true,\n"
        "  \"grants\": [\n"
        "    {\n"
        "      \"kind\": \"publish\",\n"
        "      \"key_id\": \"k_1\"\n"
        "    }\n"
        "  ],\n";
    const std::string noPeers = head + "  \"peers\": []\n}\n";
    struct Case {
        const char* name;
        std::optional<std::string> file;
        std::string out;
    } cases[] = {
        {"absent", std::nullopt, noPeers},
        {"malformed", "[{\"topic_id\":", noPeers},
        {"last_id a number", R"([{"topic_id":"t_1","alias":"x","last_id":7}])", noPeers},
        {"white space", "\n  \n", noPeers},
        {"present", R"([{"topic_id":"t_1","alias":"a&b"}])",
         head + "  \"peers\": [\n    {\n      \"alias\": \"a\\u0026b\",\n      \"topic_id\": \"t_1\",\n"
                "      \"direction\": \"outbound\"\n    }\n  ]\n}\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removing the file first makes the "absent" case true whatever an earlier case wrote.
        std::filesystem::remove(dir.path() + "/state/vyn/subscriptions");
        if (c.file) subscriptions(*c.file);
        const Result r = run({"topic", "show", "--json", "t_1"});
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, c.out);
    }
}

// Resolution failures are written to standard error as one-line JSON with exit 1. Two topics with
// the alias "twin" make that alias ambiguous even with --json. A listen key or a key map refuses
// discovery and names its mode. A non-TLS API base is refused with a plain message.
TEST_F(TopicCmd, FailuresKeepTheirForm) {
    serve(R"({"topics":[)" + topic("t_1", "twin", "private") + "," + topic("t_2", "twin", "private") + "]}",
          R"({"subscriptions":[]})");
    struct Case {
        const char* name;
        std::map<std::string, std::string> env;
        std::vector<std::string> args;
        int code;
        std::string err;
    } cases[] = {
        {"unknown id", {}, {"topic", "show", "t_404"}, 1, "{\"error\":\"no_such_topic\"}\n"},
        {"unknown alias", {}, {"topic", "show", "nobody"}, 1, "{\"error\":\"no_such_alias\"}\n"},
        {"two aliases", {}, {"topic", "show", "twin", "--json"}, 1, "{\"error\":\"ambiguous_alias\"}\n"},
        {"listen key", {{"VYN_SK", "sk_SECRET"}, {"VYN_TOPIC_ID", "t_1"}}, {"topic", "list"}, 1,
         "{\"error\":\"no_discovery\",\"mode\":\"listen\"}\n"},
        {"keys", {{"VYN_KEYS", R"({"t_1":"k_SECRET"})"}}, {"topic", "show", "t_1"}, 1,
         "{\"error\":\"no_discovery\",\"mode\":\"keys\"}\n"},
        {"bad API base", {{"VYN_API_BASE", "http://localhost"}}, {"topic", "list"}, 1,
         "vyn-cli: http_base must be https:// (TLS only)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& [k, v] : c.env) env.set(k, v);
        const Result r = run(c.args);
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        // The per-case variables are unset afterwards. VYN_API_BASE is then restored because the
        // last case overrides it, and unsetting it would also remove the value set in SetUp.
        for (const auto& [k, v] : c.env) env.unset(k);
        env.set("VYN_API_BASE", svc->base());
    }
}

// With no credentials the command exits 4 before any request. An account key asks only /v1/topics,
// while a session asks two endpoints, both with its bearer token.
TEST_F(TopicCmd, CredentialsDecideWhatIsAsked) {
    // No credentials at all: a login is required.
    env.unset("VYN_SESSION");
    Result r = run({"topic", "list"});
    EXPECT_EQ(r.code, 4);
    EXPECT_EQ(r.err, "{\"error\":\"login_required\"}\n");
    EXPECT_TRUE(svc->requests().empty());

    // An account key sees owned topics only and is sent as the bearer token.
    env.set("VYN_AK", "ak_SECRET");
    r = run({"topic", "list"});
    EXPECT_EQ(r.code, 0);
    auto seen = svc->requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, "/v1/topics");
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer ak_SECRET");

    // The stored session.
    env.unset("VYN_AK");
    testutil::writeFile(dir.path() + "/state/vyn/session", "{\"session\":\"stored_SECRET\"}\n");
    svc->clear_requests();
    r = run({"topic", "list"});
    EXPECT_EQ(r.code, 0);
    seen = svc->requests();
    ASSERT_EQ(seen.size(), 2u);
    for (const auto& s : seen) EXPECT_EQ(s.header("Authorization"), "Bearer stored_SECRET");
}

// A 403 hides the service's error text (here a session value) behind request_failed. A 200 answer
// that is not JSON reports the parser's message with the program prefix.
TEST_F(TopicCmd, ServiceFailureCodes) {
    struct Case {
        int status;
        std::string body, err;
    } cases[] = {
        {403, R"({"error":"vyn_sess_SECRET"})", "{\"error\":\"request_failed\"}\n"},
        {401, R"({"error":"expired"})", "{\"error\":\"expired\"}\n"},  // no session words: not the service client's 401
        {200, "<html>", "vyn-cli: invalid JSON: syntax error at byte 1\n"},
    };
    for (const auto& c : cases) {
        // Only the topics route gets the failing status; the subscriptions route still answers 200
        // with an empty list.
        serve(c.body, R"({"subscriptions":[]})", c.status);
        const Result r = run({"topic", "list"});
        EXPECT_EQ(r.code, 1) << c.body;
        EXPECT_EQ(r.out, "") << c.body;
        EXPECT_EQ(r.err, c.err) << c.body;
    }
}

// ---- the auth command group's dispatch and flags ----

TEST_F(TopicCmd, AuthDispatchAndFlags) {
    // Every auth case exits 1, including help requests, unlike topic list -h, which exits 0. A
    // flag error appears twice: first the flag message with the usage, then the prefixed error
    // line. An unknown command writes no usage.
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"auth"},
         "usage: vyn-cli auth login [--no-browser] | status [--json] | logout\n"
         "vyn-cli: auth: expected login, status, or logout\n"},
        {{"auth", "whoami"}, "vyn-cli: auth: unknown command \"whoami\"\n"},
        {{"auth", "Login"}, "vyn-cli: auth: unknown command \"Login\"\n"},
        {{"auth", "status", "-h"}, "usage: vyn-cli auth status [--json]\nvyn-cli: flag: help requested\n"},
        {{"auth", "logout", "--help"}, "usage: vyn-cli auth logout\nvyn-cli: flag: help requested\n"},
        {{"auth", "login", "--bogus"},
         "flag provided but not defined: -bogus\nusage: vyn-cli auth login [--no-browser]\n"
         "vyn-cli: flag provided but not defined: -bogus\n"},
        {{"auth", "logout", "--json"},
         "flag provided but not defined: -json\nusage: vyn-cli auth logout\n"
         "vyn-cli: flag provided but not defined: -json\n"},
    };
    for (const auto& c : cases) {
        const Result r = run(c.args);
        const std::string label = ::testing::PrintToString(c.args);
        EXPECT_EQ(r.code, 1) << label;
        EXPECT_EQ(r.out, "") << label;
        EXPECT_EQ(r.err, c.err) << label;
    }
    EXPECT_TRUE(svc->requests().empty());
}

// With a publish key and a topic id, status writes the same JSON line with or without --json. It
// names the environment variable as the source, never its value, ignores the extra word "x" and
// makes no request.
TEST_F(TopicCmd, AuthStatusWritesTheSameLineWithOrWithoutJSON) {
    env.unset("VYN_SESSION");
    env.set("VYN_PUBLISH_KEY", "pk_SECRET");
    env.set("VYN_TOPIC_ID", "t_1");
    const std::string want = "{\"logged_in\":true,\"mode\":\"funnel\",\"source\":\"env:VYN_PUBLISH_KEY\"}\n";
    for (const auto& args : {std::vector<std::string>{"auth", "status"}, std::vector<std::string>{"auth", "status", "--json", "x"}}) {
        const Result r = run(args);
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.out, want);
        EXPECT_EQ(r.err, "");
    }
    EXPECT_TRUE(svc->requests().empty());
}

}  // namespace
