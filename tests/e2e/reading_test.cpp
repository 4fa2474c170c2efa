// list, read, soul and topics as a user runs them: the built vyn-cli against
// the HTTPS test service.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/support/run_cli.h"
#include "tests/support/test_service.h"

namespace {

using testsupport::Answer;
using testsupport::RunOptions;
using testsupport::RunResult;
using testsupport::SeenRequest;

// Every token of these runs holds "SECRET"; none may be printed.
const std::string kSession = "vyn_sess_SECRET1";
// Distinct tokens, so each Authorization value shows which credential the CLI picked.
const std::string kAccount = "vyn_ak_SECRET2";
const std::string kPublish = "vyn_pk_SECRET3";
const std::string kListen = "vyn_sk_SECRET4";
const std::string kTopicKey = "vyn_tk_SECRET5";

using Env = std::map<std::string, std::string>;

// Unlike Publish, run takes the subcommand in args and sends no stdin, and no answers are preset:
// each test registers the paths it reads.
class Reading : public ::testing::Test {
protected:
    // A run against the service; an empty value in extra removes the variable.
    RunResult run(std::vector<std::string> args, const Env& extra = {}) {
        RunOptions o;
        o.args = std::move(args);
        // Base environment from svc and home. extra overrides entries, or deletes them when the
        // value is empty.
        o.env = testsupport::service_env(svc, home.path());
        for (const auto& [k, v] : extra) {
            if (v.empty()) {
                o.env.erase(k);
            } else {
                o.env[k] = v;
            }
        }
        // This limit lets a hung CLI show up as timed_out rather than stalling the suite.
        o.timeout = std::chrono::milliseconds(20000);
        RunResult r = testsupport::run_cli(o);
        EXPECT_FALSE(r.timed_out);
        // Checked on every run, so every case also asserts that no token is printed.
        EXPECT_EQ((r.out + r.err).find("SECRET"), std::string::npos) << r.out << r.err;
        return r;
    }

    // Writes the session file the CLI falls back on when no credential variable is set, with
    // api_base pointing at svc. GuardsAndTokensPerMode deletes the state directory before each
    // case, so each case that needs the file writes it again.
    void storeSession(const std::string& token) {
        std::filesystem::create_directories(home.path() + "/state/vyn");
        std::ofstream(home.path() + "/state/vyn/session")
            << "{\"session\":\"" << token << "\",\"api_base\":\"" << svc.base() << "\"}\n";
    }

    testsupport::TestService svc;
    testsupport::TempDir home;
};

std::string authOf(const SeenRequest& r) {
    return r.has_header("Authorization") ? r.header("Authorization") : "<none>";
}

const char* const kEnvelopes =
    R"({"messages":[{"id":"m_1","ts":"2024-01-01T00:00:00Z","title":"Hello <world> & co","run_id":"r1",)"
    R"("return_url":"https://x.example/?a=1&b=2","n":1.50,"u":"\u00e9"},{"id":"m_2","ts":"t2","title":""}]})";

// A soul with every field the text view prints. soul --json is expected to re-emit it with keys
// sorted and 1.50 printed as 1.5, unlike list, which keeps numbers as written.
const char* const kSoul =
    R"({"topic_id":"t_1","alias":"news","visibility":"public","frozen":true,"description":"About <us>",)"
    R"("homepage":"https://h.example","avatar_url":"https://a.example/x.png","followers":10,"score":1.50,)"
    R"("socials":[{"name":"gh","url":"https://github.com/x"},{"name":"x","url":"https://x.com/y"}],"crypto_mode":"none"})";

// The second topic has no alias, so its text line still ends in the column separator: "t_2
// private  ".
const char* const kTopics =
    R"({"topics":[{"topic_id":"t_1","alias":"news","label":"L","visibility":"public","plan":"free"},)"
    R"({"topic_id":"t_2","visibility":"private"}],"truncated":false})";

// Each command's output is compared exactly, and each must exit 0 with empty stderr.
TEST_F(Reading, TextAndJSON) {
    svc.on("GET", "/v1/topics/t_1/messages", Answer{200, {}, kEnvelopes});
    svc.on("GET", "/v1/topics/t_empty/messages", Answer{200, {}, R"({"messages":[]})"});
    // "{}" has no messages member. list -json prints null for it, against [] for t_empty's empty
    // array.
    svc.on("GET", "/v1/topics/t_none/messages", Answer{200, {}, "{}"});
    svc.on("GET", "/v1/messages/m_1/body", Answer{200, {{"Content-Type", "text/markdown"}}, "hello"});
    svc.on("GET", "/v1/messages/m_2/body", Answer{200, {{"Content-Type", "text/markdown"}}, "line\n"});
    // read adds a line feed only when the body lacks one: "hello" prints "hello\n", "line\n" is
    // not doubled, and an empty body prints "\n".
    svc.on("GET", "/v1/messages/m_3/body", Answer{200, {{"Content-Type", "text/markdown"}}, ""});
    svc.on("GET", "/v1/topics/t_1/soul", Answer{200, {}, kSoul});
    // t_2 has no alias, so the text header repeats the id as "t_2 [t_2] · private". frozen false
    // prints no frozen line.
    svc.on("GET", "/v1/topics/t_2/soul", Answer{200, {}, R"({"topic_id":"t_2","visibility":"private","frozen":false})"});
    svc.on("GET", "/v1/topics", Answer{200, {}, kTopics});
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    // A text list line is "id  ts  title". Run and return lines are indented under it and appear
    // only when present. An empty title leaves the two trailing spaces. The -json/--json and
    // -topic/--topic= spellings are all accepted.
    const Case cases[] = {
        {{"list", "-topic", "t_1"},
         "m_1  2024-01-01T00:00:00Z  Hello <world> & co\n"
         "    run r1\n"
         "    return https://x.example/?a=1&b=2\n"
         "m_2  t2  \n"},
        {{"list", "-topic", "t_1", "-json"},
         "[\n"
         "  {\n"
         "    \"id\": \"m_1\",\n"
         "    \"ts\": \"2024-01-01T00:00:00Z\",\n"
         "    \"title\": \"Hello \\u003cworld\\u003e \\u0026 co\",\n"
         "    \"run_id\": \"r1\",\n"
         "    \"return_url\": \"https://x.example/?a=1\\u0026b=2\",\n"
         "    \"n\": 1.50,\n"
         "    \"u\": \"\\u00e9\"\n"
         "  },\n"
         "  {\n"
         "    \"id\": \"m_2\",\n"
         "    \"ts\": \"t2\",\n"
         "    \"title\": \"\"\n"
         "  }\n"
         "]\n"},
        {{"list", "--json", "--topic=t_empty"}, "[]\n"},
        {{"list", "-json", "-topic", "t_none"}, "null\n"},
        {{"read", "m_1"}, "hello\n"},
        {{"read", "m_2"}, "line\n"},
        {{"read", "m_3"}, "\n"},
        {{"soul", "t_1"},
         "news [t_1] \u00b7 public\n"
         "frozen\n"
         "\n"
         "About <us>\n"
         "\n"
         "homepage: https://h.example\n"
         "avatar: https://a.example/x.png\n"
         "social: gh \u2014 https://github.com/x\n"
         "social: x \u2014 https://x.com/y\n"},
        {{"soul", "t_2"}, "t_2 [t_2] \u00b7 private\n"},
        {{"soul", "--json", "t_1"},
         "{\n"
         "  \"alias\": \"news\",\n"
         "  \"avatar_url\": \"https://a.example/x.png\",\n"
         "  \"crypto_mode\": \"none\",\n"
         "  \"description\": \"About \\u003cus\\u003e\",\n"
         "  \"followers\": 10,\n"
         "  \"frozen\": true,\n"
         "  \"homepage\": \"https://h.example\",\n"
         "  \"score\": 1.5,\n"
         "  \"socials\": [\n"
         "    {\n"
         "      \"name\": \"gh\",\n"
         "      \"url\": \"https://github.com/x\"\n"
         "    },\n"
         "    {\n"
         "      \"name\": \"x\",\n"
         "      \"url\": \"https://x.com/y\"\n"
         "    }\n"
         "  ],\n"
         "  \"topic_id\": \"t_1\",\n"
         "  \"visibility\": \"public\"\n"
         "}\n"},
        {{"topics"}, "t_1  public  news\nt_2  private  \n"},
        {{"topics", "-json"},
         "{\n"
         "  \"topics\": [\n"
         "    {\n"
         "      \"alias\": \"news\",\n"
         "      \"label\": \"L\",\n"
         "      \"plan\": \"free\",\n"
         "      \"topic_id\": \"t_1\",\n"
         "      \"visibility\": \"public\"\n"
         "    },\n"
         "    {\n"
         "      \"topic_id\": \"t_2\",\n"
         "      \"visibility\": \"private\"\n"
         "    }\n"
         "  ],\n"
         "  \"truncated\": false\n"
         "}\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        // Every case runs with a session token.
        const RunResult r = run(c.args, {{"VYN_SESSION", kSession}});
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
    }
}

// Envelopes are printed as they are decoded: m_1 and m_2 reach stdout before m_3's numeric ts
// fails the run with exit 1, and m_4 is never reached.
TEST_F(Reading, TextListStopsAtTheFirstEnvelopeOfTheWrongShape) {
    svc.on("GET", "/v1/topics/t_1/messages",
           Answer{200, {}, R"({"messages":[{"id":"m_1","ts":"a"},{"id":"m_2","ts":"b"},{"id":"m_3","ts":3},{"id":"m_4"}]})"});
    const RunResult r = run({"list", "-topic", "t_1"}, {{"VYN_SESSION", kSession}});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "m_1  a  \nm_2  b  \n");
    EXPECT_EQ(r.err, "vyn-cli: invalid JSON: member \"ts\" is a number, want a string\n");
}

// Each credential mode: what the guard lets through, and the token the
// service saw (a topic's own key first, else the mode's token).
TEST_F(Reading, GuardsAndTokensPerMode) {
    // Every command used below has an answer, so a refused case reflects the CLI's guard, not the
    // service.
    svc.on("GET", "/v1/topics/t_1/messages", Answer{200, {}, R"({"messages":[]})"});
    svc.on("GET", "/v1/topics/t_2/messages", Answer{200, {}, R"({"messages":[]})"});
    svc.on("GET", "/v1/messages/m_1/body", Answer{200, {{"Content-Type", "text/plain"}}, "b"});
    svc.on("GET", "/v1/topics/t_1/soul", Answer{200, {}, R"({"topic_id":"t_1"})"});
    svc.on("GET", "/v1/topics", Answer{200, {}, R"({"topics":[]})"});
    const Env session = {{"VYN_SESSION", kSession}};
    const Env account = {{"VYN_AK", kAccount}, {"VYN_SESSION", kSession}};  // the account key wins
    // A publish key bound to t_1 through VYN_TOPIC_ID; list without -topic uses that topic.
    const Env funnel = {{"VYN_PUBLISH_KEY", kPublish}, {"VYN_TOPIC_ID", "t_1"}};
    const Env listen = {{"VYN_SK", kListen}, {"VYN_TOPIC_ID", "t_1"}};
    // VYN_KEYS maps only t_1. VYN_TOPIC_ID is set as well, to show it is not taken as a default
    // topic in keys mode.
    const Env keys = {{"VYN_KEYS", "{\"t_1\":\"" + kTopicKey + "\"}"}, {"VYN_TOPIC_ID", "t_1"}};
    const std::string noTopic = "vyn-cli: list: no topic (set -topic or VYN_TOPIC_ID)\n";
    struct Case {
        const char* name;
        Env env;
        bool storedSession;
        std::vector<std::string> args;
        int code;
        std::string err;
        std::string auth;  // Authorization of the one request; "" when nothing is sent
    };
    // With no session stored, list and read go out without a token, while topics needs a login
    // (exit 4). soul never sends a token. Listen keys may read their own topic. Keys mode needs an
    // explicit topic even for read, and " t_1 " is trimmed before lookup.
    const Case cases[] = {
        {"stored without session: list", {}, false, {"list", "-topic", "t_1"}, 0, "", "<none>"},
        {"stored without session: read", {}, false, {"read", "m_1"}, 0, "", "<none>"},
        {"stored without session: topics", {}, false, {"topics"}, 4, "{\"error\":\"login_required\"}\n", ""},
        {"stored session: list", {}, true, {"list", "-topic", "t_1"}, 0, "", "Bearer " + kSession},
        {"session: read", session, false, {"read", "-topic", "t_1", "m_1"}, 0, "", "Bearer " + kSession},
        {"session: topics", session, false, {"topics"}, 0, "", "Bearer " + kSession},
        {"session: soul sends no token", session, false, {"soul", "t_1"}, 0, "", "<none>"},
        {"account: list", account, false, {"list", "-topic", "t_1"}, 0, "", "Bearer " + kAccount},
        {"account: topics", account, false, {"topics"}, 0, "", "Bearer " + kAccount},
        {"funnel: list defaults to its topic", funnel, false, {"list"}, 0, "", "Bearer " + kPublish},
        {"funnel: list elsewhere", funnel, false, {"list", "-topic", "t_2"}, 1,
         "{\"error\":\"wrong_topic\",\"mode\":\"funnel\"}\n", ""},
        {"funnel: topics", funnel, false, {"topics"}, 1, "{\"error\":\"no_discovery\",\"mode\":\"funnel\"}\n", ""},
        {"listen: list", listen, false, {"list"}, 0, "", "Bearer " + kListen},
        {"listen: read elsewhere", listen, false, {"read", "-topic", "t_2", "m_1"}, 1,
         "{\"error\":\"wrong_topic\",\"mode\":\"listen\"}\n", ""},
        {"keys: list with the topic's key", keys, false, {"list", "-topic", "t_1"}, 0, "", "Bearer " + kTopicKey},
        {"keys: list ignores VYN_TOPIC_ID", keys, false, {"list"}, 1, noTopic, ""},
        {"keys: list of an unmapped topic", keys, false, {"list", "-topic", "t_2"}, 1,
         "{\"error\":\"no_key\",\"mode\":\"keys\"}\n", ""},
        {"keys: read without a topic", keys, false, {"read", "m_1"}, 1, "{\"error\":\"no_key\",\"mode\":\"keys\"}\n",
         ""},
        {"keys: read with the topic's key", keys, false, {"read", "-topic", " t_1 ", "m_1"}, 0, "",
         "Bearer " + kTopicKey},
        {"keys: topics", keys, false, {"topics"}, 1, "{\"error\":\"no_discovery\",\"mode\":\"keys\"}\n", ""},
        {"read needs one id", session, false, {"read", "m_1", "m_2"}, 1, "vyn-cli: read: expected one message id\n",
         ""},
        {"soul needs one id", session, false, {"soul"}, 1, "vyn-cli: soul: expected one topic id\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears any session file left by the previous case, so storedSession alone decides
        // whether one exists.
        std::filesystem::remove_all(home.path() + "/state");
        if (c.storedSession) storeSession(kSession);
        svc.clear_requests();
        const RunResult r = run(c.args, c.env);
        EXPECT_EQ(r.exit_code, c.code);
        EXPECT_EQ(r.err, c.err);
        // Refused runs must print nothing; stdout of successful runs is not checked here.
        if (c.code != 0) {
            EXPECT_EQ(r.out, "");
        }
        const auto seen = svc.requests();
        // An empty auth means the guard should stop the run, so no request may arrive; otherwise
        // exactly one is expected.
        if (c.auth.empty()) {
            EXPECT_TRUE(seen.empty());
        } else {
            ASSERT_EQ(seen.size(), 1u);
            EXPECT_EQ(authOf(seen[0]), c.auth);
            // User-Agent is expected on token-less requests too.
            EXPECT_EQ(seen[0].header("User-Agent"), "vyn-cli/0.3.7");
        }
    }
}

// A service that misbehaves: a clear failure, exit code 1, nothing on
// standard output.
TEST_F(Reading, MisbehavingService) {
    // 70000 bytes is more than 64 KiB (65536), so the soul JSON is expected to end inside the
    // alias string when read only up to that limit.
    const std::string big(70000, 'x');
    svc.on("GET", "/v1/topics/t_500/messages", Answer{500, {}, R"({"error":"boom"})"});
    svc.on("GET", "/v1/messages/m_500/body", Answer{500, {{"Content-Type", "text/html"}}, "<h1>oops</h1>"});
    svc.on("GET", "/v1/topics/t_html/soul", Answer{200, {{"Content-Type", "text/html"}}, "<html>"});
    svc.on("GET", "/v1/topics/t_html/messages", Answer{200, {{"Content-Type", "text/html"}}, "<html>"});
    svc.on("GET", "/v1/topics/t_cut/messages", Answer{200, {}, R"({"messages":[{"id":"m_1","ts")"});
    svc.on("GET", "/v1/topics/t_big/soul", Answer{200, {}, R"({"topic_id":"t_big","alias":")" + big + "\"}"});
    // 3 << 20 = 3145728 bytes, beyond the 1 MiB named in read's error.
    svc.on("GET", "/v1/messages/m_big/body", Answer{200, {{"Content-Type", "text/plain"}}, std::string(3 << 20, 'b')});
    svc.on("GET", "/v1/topics/t_401/messages", Answer{401, {}, R"({"error":"expired"})"});
    // The X-Vyn-Crypto-Mode header marks this body as encrypted. Without VYN_MLS_DIR, read must
    // fail and never print CIPHERTEXT.
    svc.on("GET", "/v1/messages/m_enc/body", Answer{200, {{"X-Vyn-Crypto-Mode", "e2e_mls"}}, "CIPHERTEXT"});
    // A 402 on topics gives the same not-funded message that publish uses, with a billing link
    // that is not under svc's base.
    svc.on("GET", "/v1/topics", Answer{402, {}, R"({"error":"topic_not_funded"})"});
    const std::string encrypted =
        "vyn-cli: encrypted topic (crypto_mode e2e_mls): VYN_MLS_DIR is not set; this client has no key and will not "
        "send plaintext or print ciphertext\n";
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    // A 500 whose body is HTML gives no detail after the status. HTML passed to soul -json or list
    // -json fails as JSON instead of being printed raw.
    const Case cases[] = {
        {{"list", "-topic", "t_500"}, "vyn-cli: vyn api 500: boom\n"},
        {{"read", "m_500"}, "vyn-cli: vyn api 500\n"},
        {{"soul", "t_html"}, "vyn-cli: invalid JSON: syntax error at byte 1\n"},
        {{"soul", "-json", "t_html"}, "vyn-cli: invalid JSON: syntax error at byte 1\n"},
        {{"list", "-json", "-topic", "t_html"}, "vyn-cli: invalid JSON: syntax error at byte 1\n"},
        {{"list", "-topic", "t_cut"}, "vyn-cli: invalid JSON: unexpected end of input\n"},
        {{"soul", "t_big"}, "vyn-cli: invalid JSON: unexpected end of input\n"},  // cut at 64 KiB
        {{"soul", "-json", "t_big"}, "vyn-cli: invalid JSON: unexpected end of input\n"},
        {{"read", "m_big"}, "vyn-cli: message body is larger than 1 MiB; not read\n"},
        {{"list", "-topic", "t_401"},
         "{\"error\":\"expired\",\"mode\":\"session\",\"message\":\"session expired \u2014 run vyn-cli auth login\"}\n"},
        {{"read", "-topic", "t_1", "m_enc"}, encrypted},
        {{"topics"},
         "this topic is not funded, so it cannot publish. Fund it at https://api.vyn.example/inbox?view=billing\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const RunResult r = run(c.args, {{"VYN_SESSION", kSession}});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, "");
        if (c.args[0] == "topics") {
            // The production billing page, whatever it is in this build.
            EXPECT_EQ(r.err.rfind("this topic is not funded, so it cannot publish. Fund it at https://", 0), 0u)
                << r.err;
            // 20 is the length of "/inbox?view=billing\n", so this compares the tail of the
            // message.
            EXPECT_EQ(r.err.substr(r.err.size() - 20), "/inbox?view=billing\n");
        } else {
            EXPECT_EQ(r.err, c.err);
        }
    }
}

TEST_F(Reading, TransportFailures) {
    int closedPort;
    {
        // The service is destroyed at the end of the block, so its port is expected to refuse
        // connections.
        testsupport::TestService gone;
        closedPort = gone.port();
    }
    testsupport::TempDir other;
    // A certificate made apart from svc's; with SSL_CERT_FILE set to it, svc's certificate is not
    // trusted.
    const auto foreign = testsupport::make_self_signed(other.path());
    struct Case {
        const char* name;
        Env env;
        std::string errPrefix;
    };
    const Case cases[] = {
        {"connection refused",
         {{"VYN_API_BASE", "https://localhost:" + std::to_string(closedPort)}},
         "vyn-cli: Get \"https://localhost:" + std::to_string(closedPort) + "/v1/topics/t_1/messages\": "},
        {"certificate not trusted", {{"SSL_CERT_FILE", foreign.cert}},
         "vyn-cli: Get \"" + svc.base() + "/v1/topics/t_1/messages\": "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Env env = c.env;
        env["VYN_SESSION"] = kSession;
        const RunResult r = run({"list", "-topic", "t_1"}, env);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, "");
        // Prefix check: rfind from position 0 returns 0 only when r.err starts with errPrefix.
        EXPECT_EQ(r.err.rfind(c.errPrefix, 0), 0u) << r.err;
        // Requires at least two characters after the prefix, so a reason follows the failed URL.
        EXPECT_GT(r.err.size(), c.errPrefix.size() + 1);
    }
    // Neither failure completes a request to svc, so its log stays empty.
    EXPECT_TRUE(svc.requests().empty());
}

}  // namespace
