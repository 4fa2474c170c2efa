// publish as a user or an agent harness runs it: the built vyn-cli against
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
// Each mode's token differs, so the Authorization header the service saw shows which credential
// the CLI chose.
const std::string kAccount = "vyn_ak_SECRET2";
const std::string kPublish = "vyn_pk_SECRET3";
const std::string kListen = "vyn_sk_SECRET4";
// Used only inside VYN_KEYS, a JSON map from topic id to key, never as a variable of its own.
const std::string kTopicKey = "vyn_tk_SECRET5";

using Env = std::map<std::string, std::string>;

// Each test gets a fresh TestService and TempDir home. SetUp registers plain soul and message
// answers for t_1 only, so any test on another topic registers those paths itself before running.
class Publish : public ::testing::Test {
protected:
    void SetUp() override {
        // The CLI queries this soul before posting. A crypto_mode of none lets it send the body
        // unencrypted.
        svc.on("GET", "/v1/topics/t_1/soul", Answer{200, {}, R"({"topic_id":"t_1","crypto_mode":"none"})"});
        // 201 with id m_1, which a successful publish prints as its only output line.
        svc.on("POST", "/v1/topics/t_1/messages", Answer{201, {}, R"({"id":"m_1"})"});
    }

    // A run against the service; an empty value in extra removes the variable.
    RunResult run(std::vector<std::string> args, const Env& extra = {}, const std::string& input = "") {
        RunOptions o;
        o.args = std::move(args);
        // The subcommand is put first, so callers pass only publish's own flags and words.
        o.args.insert(o.args.begin(), "publish");
        // The base environment is built from svc and home. extra then overrides entries or, with
        // an empty value, deletes them. For example, {VYN_SESSION: ""} runs with no session
        // variable at all.
        o.env = testsupport::service_env(svc, home.path());
        for (const auto& [k, v] : extra) {
            // An empty value always means "unset", so extra cannot set a variable to the empty
            // string.
            if (v.empty()) {
                o.env.erase(k);
            } else {
                o.env[k] = v;
            }
        }
        o.stdin_data = input;
        // The generous limit lets a hung CLI show up as timed_out instead of stalling the suite.
        o.timeout = std::chrono::milliseconds(20000);
        RunResult r = testsupport::run_cli(o);
        // These two checks run on every call, so every case in the file also asserts that no token
        // reaches stdout or stderr, whatever else it expects.
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ((r.out + r.err).find("SECRET"), std::string::npos) << r.out << r.err;
        return r;
    }

    // Keeps only the POSTs and drops the crypto-mode GET, so a count of 1 means exactly one
    // publish attempt reached the service.
    std::vector<SeenRequest> posts() const {
        std::vector<SeenRequest> out;
        for (const auto& r : svc.requests()) {
            if (r.method == "POST") out.push_back(r);
        }
        return out;
    }

    testsupport::TestService svc;
    testsupport::TempDir home;
};

std::string headerOf(const SeenRequest& r, const std::string& name) {
    return r.has_header(name) ? r.header(name) : "<none>";
}

// Each case should end in one soul GET and one POST whose body and headers match the case. The
// cases run in order against one service, and the request log is cleared between them.
TEST_F(Publish, BodyTopicAndHeaders) {
    const Env session = {{"VYN_SESSION", kSession}};
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string input;
        Env env;
        std::string body;
        std::map<std::string, std::string> headers;  // "<none>": not sent
    };
    // These are the headers of a markdown publish with no optional flags. The body type defaults
    // to markdown, and each optional X-Vyn header and Idempotency-Key must be absent.
    const std::map<std::string, std::string> plain = {{"Content-Type", "text/markdown"},
                                                      {"X-Vyn-Body-Type", "markdown"},
                                                      {"X-Vyn-Title", "<none>"},
                                                      {"X-Vyn-Run-Id", "<none>"},
                                                      {"X-Vyn-Return-Url", "<none>"},
                                                      {"Idempotency-Key", "<none>"}};
    // Words win over stdin. Only trailing line feeds are stripped, so " hel\n\nlo \r\n" becomes "
    // hel\n\nlo \r". Topic values are trimmed. Flags stop at "first", so the later -title and --
    // become body words. A harness message keeps its trailing line feed, and harness words keep
    // their blanks.
    const Case cases[] = {
        {"words joined", {"-topic", "t_1", "hello", "world"}, "ignored", session, "hello world", plain},
        {"stdin without its trailing line feeds", {"-topic", "t_1"}, "hello\n\n", session, "hello", plain},
        {"a carriage return and other blanks stay", {"-topic", "t_1"}, " hel\n\nlo \r\n", session, " hel\n\nlo \r",
         plain},
        {"an empty word reads stdin", {"-topic", "t_1", ""}, "from stdin\n", session, "from stdin", plain},
        {"flags end at the first word", {"--topic= t_1 ", "first", "-title", "x", "--", "-y"}, "", session,
         "first -title x -- -y", plain},
        {"topic from the environment", {"hi"}, "", {{"VYN_SESSION", kSession}, {"VYN_TOPIC_ID", " t_1 "}}, "hi",
         plain},
        {"every header",
         {"-type", "json", "-title", " My <title> ", "-run-id", "run 1", "-return-url", "https://r.example/?a=1&b=2",
          "-idem", "key-1", "-topic", "t_1", "{\"a\":1}"},
         "",
         session,
         "{\"a\":1}",
         {{"Content-Type", "application/json"},
          {"X-Vyn-Body-Type", "json"},
          {"X-Vyn-Title", "My <title>"},
          {"X-Vyn-Run-Id", "run 1"},
          {"X-Vyn-Return-Url", "https://r.example/?a=1&b=2"},
          {"Idempotency-Key", "key-1"}}},
        {"harness payload",
         {"-harness-input", "-topic", "t_1"},
         R"({"hook_event_name":"Stop","last_assistant_message":"All <done> & good\n"})",
         session,
         "All <done> & good\n",
         plain},
        {"harness plain text", {"-harness-input", "-topic", "t_1", " Build", "finished "}, "", session,
         " Build finished ", plain},
        {"capitalised crypto mode publishes plain", {"-topic", "t_caps", "x"}, "", session, "x", plain},
    };
    // t_caps answers with crypto_mode E2E_MLS in capitals. The last case expects a plain publish
    // there, so only the lowercase e2e_mls counts as encrypted.
    svc.on("GET", "/v1/topics/t_caps/soul", Answer{200, {}, R"({"crypto_mode":"E2E_MLS"})"});
    svc.on("POST", "/v1/topics/t_caps/messages", Answer{201, {}, R"({"id":"m_1"})"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared per case so that seen holds only this run's requests. Without it, the size check
        // would count earlier cases too.
        svc.clear_requests();
        const RunResult r = run(c.args, c.env, c.input);
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out, "m_1\n");  // only the id
        EXPECT_EQ(r.err, "");
        const auto seen = svc.requests();
        // ASSERT ends the case before seen[1] is read when fewer than two requests arrived.
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(seen[0].method, "GET");  // the crypto mode first, without a token
        EXPECT_EQ(headerOf(seen[0], "Authorization"), "<none>");
        const SeenRequest& post = seen[1];
        EXPECT_EQ(post.method, "POST");
        EXPECT_EQ(post.body, c.body);
        // This is the VYN_SESSION token even in the harness cases. TokenPerMode covers the other
        // credentials.
        EXPECT_EQ(post.header("Authorization"), "Bearer " + kSession);
        EXPECT_EQ(post.header("User-Agent"), "vyn-cli/0.3.7");
        for (const auto& [name, value] : c.headers) EXPECT_EQ(headerOf(post, name), value) << name;
    }
}

// Cases that end before anything reaches the service.
TEST_F(Publish, NothingSent) {
    // Sets a publish key, a listen key and a topic together. The cases that use it stop before
    // credentials are read, so this mix never turns into a credential error.
    const Env conflict = {{"VYN_PUBLISH_KEY", kPublish}, {"VYN_SK", kListen}, {"VYN_TOPIC_ID", "t_1"}};
    const Env session = {{"VYN_SESSION", kSession}};
    // Error lines are compared exactly, trailing line feed included.
    const std::string empty = "vyn-cli: publish: empty body (pass args or pipe stdin)\n";
    const std::string noTopic = "vyn-cli: publish: no topic (set -topic or VYN_TOPIC_ID)\n";
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string input;
        Env env;
        int code;
        std::string err;
    };
    // A blank word counts as an empty body and stdin is left unread. A SubagentStop event exits 0
    // silently. -ignore-errors turns exit 1 into 0 but still prints the error. With no session at
    // all the exit code is 4. Keys mode never takes VYN_TOPIC_ID as its topic. A funnel key
    // refuses other topics, and a listen key cannot publish.
    const Case cases[] = {
        {"no body, credentials not read", {}, "", conflict, 1, empty},
        {"a blank word, stdin not read", {" "}, "from stdin", session, 1, empty},
        {"harness payload skipped quietly", {"-harness-input"},
         R"({"hook_event_name":"SubagentStop","last_assistant_message":"x"})", conflict, 0, ""},
        {"harness payload not JSON", {"-harness-input"}, "{nope", session, 1, "vyn-cli: harness: invalid json\n"},
        {"harness payload without text", {"-harness-input", "-ignore-errors"}, "{}", session, 0,
         "vyn-cli: harness: no assistant message\n"},
        {"no topic", {"x"}, "", session, 1, noTopic},
        {"no topic, errors ignored", {"-ignore-errors", "x"}, "", session, 0, noTopic},
        {"stored without a session", {"-topic", "t_1", "x"}, "", {}, 4, "{\"error\":\"login_required\"}\n"},
        {"keys: topic without a key", {"-topic", "t_1", "x"}, "",
         {{"VYN_KEYS", "{\"t_2\":\"" + kTopicKey + "\"}"}, {"VYN_TOPIC_ID", "t_1"}}, 1,
         "{\"error\":\"no_key\",\"mode\":\"keys\"}\n"},
        {"keys: VYN_TOPIC_ID is not a default", {"x"}, "",
         {{"VYN_KEYS", "{\"t_1\":\"" + kTopicKey + "\"}"}, {"VYN_TOPIC_ID", "t_1"}}, 1, noTopic},
        {"funnel: another topic", {"-topic", "t_2", "x"}, "", {{"VYN_PUBLISH_KEY", kPublish}, {"VYN_TOPIC_ID", "t_1"}},
         1, "{\"error\":\"wrong_topic\",\"mode\":\"funnel\"}\n"},
        {"listen key", {"x"}, "", {{"VYN_SK", kListen}, {"VYN_TOPIC_ID", "t_1"}}, 1,
         "{\"error\":\"cannot_publish\",\"mode\":\"listen\"}\n"},
    };
    // No clear_requests here: the log builds up across all cases and is checked once after the
    // loop.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const RunResult r = run(c.args, c.env, c.input);
        EXPECT_EQ(r.exit_code, c.code);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
    // A request from any case fails this check, though it does not say which case sent it.
    EXPECT_TRUE(svc.requests().empty());
}

TEST_F(Publish, TokenPerMode) {
    // A stored session, written before any case, with api_base set to this svc. The "stored
    // session" case relies on it when no variable is set. The account, funnel and keys cases show
    // that those variables are used instead of it.
    std::filesystem::create_directories(home.path() + "/state/vyn");
    std::ofstream(home.path() + "/state/vyn/session")
        << "{\"session\":\"" << kSession << "\",\"api_base\":\"" << svc.base() << "\"}\n";
    struct Case {
        const char* name;
        Env env;
        std::vector<std::string> args;
        std::string token;
    };
    const Case cases[] = {
        {"stored session", {}, {"-topic", "t_1", "x"}, kSession},
        {"session", {{"VYN_SESSION", kSession}, {"VYN_TOPIC_ID", "t_1"}}, {"x"}, kSession},
        {"account", {{"VYN_AK", kAccount}}, {"-topic", "t_1", "x"}, kAccount},
        {"funnel", {{"VYN_PUBLISH_KEY", kPublish}, {"VYN_TOPIC_ID", "t_1"}}, {"x"}, kPublish},
        {"keys", {{"VYN_KEYS", "{\"t_1\":\"" + kTopicKey + "\"}"}}, {"-topic", "t_1", "x"}, kTopicKey},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        svc.clear_requests();
        const RunResult r = run(c.args, c.env);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out, "m_1\n");
        // posts() skips the token-less soul GET, so only the publish request's Authorization is
        // checked.
        const auto p = posts();
        ASSERT_EQ(p.size(), 1u);
        EXPECT_EQ(p[0].header("Authorization"), "Bearer " + c.token);
    }
}

TEST_F(Publish, ServiceAnswers) {
    const std::string billing = svc.base() + "/inbox?view=billing";
    // Prefix for failures of the soul query; the case appends the underlying reason after it.
    const std::string cryptoUnknown = "vyn-cli: publish: could not read whether this topic is encrypted: ";
    const std::string noMLS = "vyn-cli: publish: encrypted topic: VYN_MLS_DIR is not set\n";
    struct Case {
        const char* name;
        std::optional<Answer> soul;  // else the fixture's plain soul
        std::optional<Answer> post;  // else the fixture's id answer
        std::vector<std::string> args;
        Env env;
        int code;
        std::string err;
        // The number of POSTs expected. It is 0 when the CLI stops at the soul query or at a flag
        // check.
        size_t posts;
    };
    // Lowercase e2e_mls counts as encrypted, so publishing then needs VYN_MLS_DIR.
    const Answer encrypted{200, {}, R"({"crypto_mode":"e2e_mls"})"};
    const auto answer = [](int status, std::string body) { return Answer{status, {}, std::move(body)}; };
    // Error codes are trimmed, so " account_suspended " still matches. 401 answers become JSON
    // errors in session mode, and an unreadable 401 body becomes "unauthorized". A failing soul
    // query means no POST is made. The padded soul is 2 << 20 = 2097152 bytes of 'p', so it is
    // read cut short and fails. A blank VYN_MLS_DIR counts as unset.
    const Case cases[] = {
        {"unfunded topic", {}, answer(402, R"({"error":"topic_not_funded"})"), {}, {}, 1,
         "topic {topic} is not funded, so it cannot publish. Fund it at " + billing + "\n", 1},
        {"unfunded, errors ignored", {}, answer(402, R"({"error":"topic_not_funded"})"), {"-ignore-errors"}, {}, 0,
         "topic {topic} is not funded, so it cannot publish. Fund it at " + billing + "\n", 1},
        {"suspended account", {}, answer(403, R"({"error":" account_suspended "})"), {}, {}, 1,
         "this account is suspended, so it cannot publish. See " + billing + "\n", 1},
        {"inactive account", {}, answer(403, R"({"error":"account_not_active"})"), {}, {}, 1,
         "this account is not active, so it cannot publish. See " + billing + "\n", 1},
        {"expired session", {}, answer(401, R"({"error":"expired"})"), {}, {}, 1,
         "{\"error\":\"expired\",\"mode\":\"session\",\"message\":\"session expired \u2014 run vyn-cli auth login\"}\n",
         1},
        {"revoked session", {}, answer(401, R"({"error":"revoked"})"), {"-ignore-errors"}, {}, 0,
         "{\"error\":\"revoked\",\"mode\":\"session\",\"message\":\"session revoked \u2014 run vyn-cli auth login\"}\n",
         1},
        {"rejected session", {}, answer(401, "no json"), {}, {}, 1,
         "{\"error\":\"unauthorized\",\"mode\":\"session\",\"message\":\"session rejected \u2014 stored credential kept; "
         "run vyn-cli auth logout to clear it\"}\n",
         1},
        {"401 on the crypto-mode query", answer(401, R"({"error":"expired"})"), {}, {}, {}, 1,
         "{\"error\":\"expired\",\"mode\":\"session\",\"message\":\"session expired \u2014 run vyn-cli auth login\"}\n",
         0},
        {"500 with a code", {}, answer(500, R"({"error":"boom"})"), {}, {}, 1, "vyn-cli: vyn api 500: boom\n", 1},
        {"500 without JSON", {}, answer(500, "Internal Server Error"), {}, {}, 1, "vyn-cli: vyn api 500\n", 1},
        {"answer not JSON", {}, answer(200, "<html>"), {}, {}, 1, "vyn-cli: invalid JSON: syntax error at byte 1\n", 1},
        {"answer without an id", {}, answer(201, R"({"ok":true})"), {}, {}, 1,
         "vyn-cli: publish: the service's answer carried no message id\n", 1},
        {"soul refused", answer(500, ""), {}, {}, {}, 1, cryptoUnknown + "vyn api 500\n", 0},
        {"soul far larger than 1 MiB", answer(200, R"({"pad":")" + std::string(2 << 20, 'p') + "\"}"), {}, {}, {}, 1,
         cryptoUnknown + "invalid JSON: unexpected end of input\n", 0},
        {"bad body type", {}, {}, {"-type", "html"}, {}, 1,
         "vyn-cli: bad body_type \"html\" (want markdown or json)\n", 0},
        {"encrypted topic without a device directory", encrypted, {}, {}, {}, 1, noMLS, 0},
        {"blank device directory, errors ignored", encrypted, {}, {"-ignore-errors", "-type", "json"},
         {{"VYN_MLS_DIR", " "}}, 0, noMLS, 0},
    };
    // Each case has a topic of its own: the service queues answers per path.
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Gives t_case1, t_case2 and so on. Because every path is new, an answer left unused by a
        // case that stops early is never served to a later case.
        const std::string topic = "t_case" + std::to_string(++n);
        // Without its own soul answer, a case gets a 200 "{}" with no crypto_mode, and that is
        // expected to publish plain.
        svc.on("GET", "/v1/topics/" + topic + "/soul", c.soul ? *c.soul : Answer{200, {}, "{}"});
        svc.on("POST", "/v1/topics/" + topic + "/messages", c.post ? *c.post : Answer{201, {}, R"({"id":"m_9"})"});
        svc.clear_requests();
        std::vector<std::string> args = c.args;
        // Topic and body go after the case's own flags, because flags end at the first word.
        args.insert(args.end(), {"-topic", topic, "hello"});
        Env env = c.env;
        // Every case runs in session mode, which matches the "mode":"session" in the 401 errors.
        env["VYN_SESSION"] = kSession;
        const RunResult r = run(args, env);
        std::string want = c.err;
        // Replaces the first "{topic}" (7 characters) with this case's topic, for example t_case1.
        if (const auto at = want.find("{topic}"); at != std::string::npos) want.replace(at, 7, topic);
        EXPECT_EQ(r.exit_code, c.code);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, want);
        EXPECT_EQ(posts().size(), c.posts);
    }
}

TEST_F(Publish, TransportFailures) {
    // The service is created and destroyed inside the block, so its port is expected to refuse
    // connections afterwards.
    int closedPort;
    {
        testsupport::TestService gone;
        closedPort = gone.port();
    }
    testsupport::TempDir other;
    // A self-signed certificate made apart from svc's. Pointing SSL_CERT_FILE at it makes the CLI
    // reject svc's certificate.
    const auto foreign = testsupport::make_self_signed(other.path());
    // Only this prefix is compared, because the reason after it comes from the socket or TLS
    // layer.
    const std::string prefix = "vyn-cli: publish: could not read whether this topic is encrypted: Get \"";
    struct Case {
        const char* name;
        Env env;
        std::vector<std::string> flags;
        int code;
        std::string errPrefix;
    };
    const std::string refusedBase = "https://localhost:" + std::to_string(closedPort);
    const Case cases[] = {
        {"connection refused", {{"VYN_API_BASE", refusedBase}}, {}, 1, prefix + refusedBase + "/v1/topics/t_1/soul\": "},
        {"certificate not trusted", {{"SSL_CERT_FILE", foreign.cert}}, {}, 1,
         prefix + svc.base() + "/v1/topics/t_1/soul\": "},
        {"errors ignored", {{"SSL_CERT_FILE", foreign.cert}}, {"-ignore-errors"}, 0,
         prefix + svc.base() + "/v1/topics/t_1/soul\": "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Env env = c.env;
        env["VYN_SESSION"] = kSession;
        std::vector<std::string> args = c.flags;
        args.insert(args.end(), {"-topic", "t_1", "x"});
        const RunResult r = run(args, env);
        EXPECT_EQ(r.exit_code, c.code);
        EXPECT_EQ(r.out, "");
        // rfind from position 0 returns 0 only when errPrefix begins r.err, so this is a prefix
        // check.
        EXPECT_EQ(r.err.rfind(c.errPrefix, 0), 0u) << r.err;
    }
    // Neither the refused nor the untrusted run completes a request to svc, so its log stays
    // empty.
    EXPECT_TRUE(svc.requests().empty());
}

}  // namespace
