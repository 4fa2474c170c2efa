// The request core of the service client: client setup, requests, tokens,
// service errors and the topic-key map.
#include "internal/mcp/client.h"

#include <thread>

#include "tests/mcp/service_fixture.h"

namespace {

using namespace std::chrono_literals;
using mcp::APIError;
using mcp::Client;
using mcp::Context;
using testsupport::Answer;
namespace in = mcp::internal;

using ClientTest = ServiceTest;

// A client built from the base with a trailing "/", which NewClient drops.
Client clientWithSlash(const testsupport::TestService& svc) {
    // The base is given with a trailing "/" on purpose: NewClient must strip it, or every path
    // appended later would produce a double slash. The non-empty UserAgent lets tests tell a set
    // agent from the default one.
    Client c = mcp::NewClient(svc.base() + "/");
    c.UserAgent = "vyn-cli/0.3.7";
    return c;
}

// Any number of trailing slashes is stripped, including after a port and a path. A fresh client
// also has a non-null HTTP transport, an empty user agent, no tokens and no key map.
TEST(NewClient, RemovesEveryTrailingSlash) {
    struct Case {
        const char* in;
        const char* want;
    } cases[] = {
        {"https://api.example", "https://api.example"},
        {"https://api.example/", "https://api.example"},
        {"https://api.example///", "https://api.example"},
        {"https://api.example:8443/base//", "https://api.example:8443/base"},
    };
    for (const auto& c : cases) {
        Client cl = mcp::NewClient(c.in);
        EXPECT_EQ(cl.Base, c.want) << c.in;
        EXPECT_NE(cl.HTTP, nullptr);
        EXPECT_TRUE(cl.UserAgent.empty());
        EXPECT_TRUE(cl.PublishToken.empty() && cl.ReadToken.empty() && cl.SessionToken.empty());
        EXPECT_FALSE(cl.TopicKeys.has_value());
    }
}

TEST_F(ClientTest, UserAgentAndBearer) {
    svc.on("GET", "/v1/topics", Answer{200, {}, "{}"});
    struct Case {
        std::string userAgent, token, wantAgent;
    } cases[] = {
        {"vyn-cli/0.3.7", "tok", "vyn-cli/0.3.7"},
        {"", "", "vyn-mcp/0.4.1"},
    };
    // Recorded requests are cleared per case, so seen holds exactly this case's one request. In
    // the second case an empty UserAgent falls back to "vyn-mcp/0.4.1", and an empty token means
    // no Authorization header at all rather than a bare "Bearer ".
    for (const auto& c : cases) {
        svc.clear_requests();
        Client cl = clientWithSlash(svc);
        cl.UserAgent = c.userAgent;
        in::send(cl, Context(), {"GET", "/v1/topics", c.token});
        auto seen = svc.requests();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].header("User-Agent"), c.wantAgent);
        // The count guards against the default agent being sent alongside the chosen one.
        EXPECT_EQ(seen[0].header_count("User-Agent"), 1u);
        if (c.token.empty()) {
            EXPECT_FALSE(seen[0].has_header("Authorization"));
        } else {
            EXPECT_EQ(seen[0].header("Authorization"), "Bearer " + c.token);
        }
    }
}

TEST_F(ClientTest, SendSetsEachHeaderOnceAndLeavesOutEmptyOnes) {
    svc.on("POST", "/v1/topics/t_1/messages", Answer{200, {}, R"({"id":"m_1"})"});
    Client cl = clientWithSlash(svc);
    in::Call call{"POST", "/v1/topics/t_1/messages", "pk"};
    // An empty value such as X-Vyn-Title is left out. Names are matched without regard to case, so
    // "x-vyn-run-id" replaces "X-Vyn-Run-Id", the later value "r2" wins, and only one header goes
    // out.
    call.Headers = {{"Content-Type", "text/markdown"}, {"X-Vyn-Title", ""}, {"X-Vyn-Run-Id", "r1"},
                    {"x-vyn-run-id", "r2"}};
    call.Body = "hello";
    auto resp = in::send(cl, Context(), call);
    EXPECT_EQ(resp.Body, R"({"id":"m_1"})");
    auto seen = svc.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, "/v1/topics/t_1/messages");  // Base had its "/" removed
    EXPECT_EQ(seen[0].body, "hello");
    EXPECT_EQ(seen[0].header("Content-Type"), "text/markdown");
    EXPECT_FALSE(seen[0].has_header("X-Vyn-Title"));
    EXPECT_EQ(seen[0].header("X-Vyn-Run-Id"), "r2");
    EXPECT_EQ(seen[0].header_count("X-Vyn-Run-Id"), 1u);
}

// A non-empty TopicKeys entry for the exact topic id beats PublishToken and ReadToken. Commits use
// SessionToken whenever it is set; otherwise they follow the read choice. Example: session "sess"
// with topic "t_key" gives "topic-key" for publish and read but "sess" for commit.
TEST(TokenChoice, PerCall) {
    Client c;
    c.PublishToken = "pub";
    c.ReadToken = "read";
    c.TopicKeys = std::map<std::string, std::string>{{"t_key", "topic-key"}, {"t_empty", ""}};
    struct Case {
        std::string session, topic, publish, read, commit;
    } cases[] = {
        {"", "t_key", "topic-key", "topic-key", "topic-key"},
        {"", "t_empty", "pub", "read", "read"},       // an empty entry counts as none
        {"", "t_other", "pub", "read", "read"},
        {"", "T_KEY", "pub", "read", "read"},         // no case folding
        {"", " t_key", "pub", "read", "read"},        // no trimming
        {"sess", "t_key", "topic-key", "topic-key", "sess"},  // the session wins for commits
        {"sess", "t_other", "pub", "read", "sess"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.session + "/" + k.topic);
        c.SessionToken = k.session;
        EXPECT_EQ(in::publishTokenFor(c, k.topic), k.publish);
        EXPECT_EQ(in::readTokenFor(c, k.topic), k.read);
        EXPECT_EQ(in::mlsCommitToken(c, k.topic), k.commit);
    }
    // With no tokens and no map each lookup yields an empty string and does not throw.
    Client bare;  // no key map at all, no tokens
    EXPECT_EQ(in::publishTokenFor(bare, "t_key"), "");
    EXPECT_EQ(in::readTokenFor(bare, "t_key"), "");
    EXPECT_EQ(in::mlsCommitToken(bare, "t_key"), "");
}

// Code is the "error" member only when the body is a JSON object whose "error" is a string; it is
// kept untrimmed. The message is "vyn api <status>", plus ": <code>" when there is one. A 301 is
// raised like any other non-success status.
TEST_F(ClientTest, ServiceErrors) {
    // A JSON object that is valid only when read whole.
    std::string padded = R"({"pad":")" + std::string(70000, 'p') + R"(","error":"late"})";
    // Exactly 65,536 bytes: still read whole.
    std::string exact = R"({"error":"edge","pad":")";
    // The prefix is 23 bytes, so 65536 - 23 - 2 = 65511 'q' bytes plus the closing "\"}" make
    // exactly 65536.
    exact += std::string(65536 - exact.size() - 2, 'q') + "\"}";
    ASSERT_EQ(exact.size(), 65536u);
    struct Case {
        int status;
        std::string body;
        std::string code, message;
    } cases[] = {
        {402, R"({"error":"account_unfunded","detail":"x"})", "account_unfunded", "vyn api 402: account_unfunded"},
        {409, R"({"error":" epoch_stale "})", " epoch_stale ", "vyn api 409:  epoch_stale "},
        {502, "", "", "vyn api 502"},
        {500, "<html>oops</html>", "", "vyn api 500"},
        {400, R"({"message":"no code"})", "", "vyn api 400"},
        {400, R"({"error":42})", "", "vyn api 400"},
        {400, R"(["error"])", "", "vyn api 400"},
        {413, padded, "", "vyn api 413"},
        {414, exact, "edge", "vyn api 414: edge"},
        {301, R"({"error":"moved"})", "moved", "vyn api 301: moved"},
    };
    Client cl = clientWithSlash(svc);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        // Each status gets its own path "/e<status>", so no case can be served another case's
        // answer.
        svc.on("GET", "/e" + std::to_string(c.status), Answer{c.status, {}, c.body});
        try {
            in::send(cl, Context(), {"GET", "/e" + std::to_string(c.status), ""});
            ADD_FAILURE() << "no error";
        } catch (const APIError& e) {
            EXPECT_EQ(e.Status, c.status);
            EXPECT_EQ(e.Code, c.code);
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

// apiErr parses only the first 65536 bytes of the body.
TEST(ApiErr, ReadsOnlyTheFirst64KiB) {
    mcp::Response resp;
    resp.Status = 500;
    resp.Body = std::string(R"({"error":"x"})") + std::string(65536, ' ');
    // The 13-byte object lies wholly inside the prefix, and the 65536 blanks after it are cut
    // away.
    EXPECT_EQ(in::apiErr(resp).Code, "x");  // the blanks past the limit do not matter
    resp.Body = std::string(65530, ' ') + R"({"error":"x"})";
    // 65530 blanks plus 13 bytes end at 65543, so the cut at 65536 leaves only "{\"erro" and no
    // code is found.
    EXPECT_EQ(in::apiErr(resp).Code, "");   // cut inside the object
}

TEST_F(ClientTest, TransportFailuresPassThrough) {
    // kUntilReleased holds the answer back, so only the context can end the call.
    svc.on("GET", "/slow", Answer{200, {}, "{}", testsupport::kUntilReleased});
    Client cl = clientWithSlash(svc);
    auto start = std::chrono::steady_clock::now();
    try {
        // The deadline surfaces as mcp::ContextError unchanged, not as an APIError. The 20 s bound
        // only catches a hang.
        in::send(cl, Context().WithTimeout(200ms), {"GET", "/slow", "tok"});
        FAIL() << "no error";
    } catch (const mcp::ContextError& e) {
        EXPECT_STREQ(e.what(), "context deadline exceeded");
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);

    svc.clear_requests();
    auto ctx = Context().WithCancel();
    // The canceller waits until the service has the request, so cancellation lands mid-flight
    // rather than before anything is sent.
    std::thread t([&] {
        svc.wait_for_request("GET", "/slow");
        ctx.Cancel();
    });
    try {
        in::send(cl, ctx, {"GET", "/slow", "tok"});
        ADD_FAILURE() << "no error";
    } catch (const mcp::ContextError& e) {
        EXPECT_STREQ(e.what(), "context canceled");
    }
    t.join();
}

TEST_F(ClientTest, UnusableUrlSendsNothing) {
    Client cl = clientWithSlash(svc);
    // Control bytes in the path (\x01, \n) make both newReq and send throw before anything reaches
    // the service.
    EXPECT_ANY_THROW(in::newReq(cl, "GET", "/v1/topics/t\x01/soul"));
    EXPECT_ANY_THROW(in::send(cl, Context(), {"GET", "/v1/topics/t\n/soul", "tok"}));
    EXPECT_TRUE(svc.requests().empty());
}

TEST(EncryptedTopicError, MessageLeavesOutTheTopic) {
    // The message names the crypto mode but never the topic id, which is kept only in TopicID.
    mcp::EncryptedTopicError e("t_secret_topic", "e2e_mls");
    EXPECT_STREQ(e.what(),
                 "encrypted topic (crypto_mode e2e_mls): VYN_MLS_DIR is not set; this client has no key "
                 "and will not send plaintext or print ciphertext");
    EXPECT_EQ(e.TopicID, "t_secret_topic");
    EXPECT_EQ(e.CryptoMode, "e2e_mls");
}

// Empty or blank text yields an empty map. Keys are trimmed; values are not. Entries with an empty
// or null value or a blank key are dropped, and if none remain the call fails with "contains no
// entries". Any non-string value, non-object document or trailing text fails with the prefix bad.
TEST(ParseTopicKeys, Cases) {
    using Map = std::map<std::string, std::string>;
    const std::string bad = "VYN_KEYS must be a JSON object of topic_id -> token: ";
    struct Case {
        std::string text;
        Map want;
        std::string error;  // prefix of the message; empty: success
    } cases[] = {
        {"", {}, ""},
        {" \t\n", {}, ""},
        {R"({"t_1":"k1","t_2":"k2"})", {{"t_1", "k1"}, {"t_2", "k2"}}, ""},
        {"\n  {\"t_1\":\"k1\"}  \n", {{"t_1", "k1"}}, ""},
        {R"({" t_1 ":"k1"})", {{"t_1", "k1"}}, ""},
        {R"({"t_1":"  "})", {{"t_1", "  "}}, ""},                // tokens are not trimmed
        {R"({"t_1":"","t_2":"k2"," ":"k3"})", {{"t_2", "k2"}}, ""},
        {R"({"t_1":null,"t_2":"k2"})", {{"t_2", "k2"}}, ""},
        {"{}", {}, "VYN_KEYS contains no entries"},
        {"null", {}, "VYN_KEYS contains no entries"},
        {R"({"t_1":""})", {}, "VYN_KEYS contains no entries"},
        {R"({"t_1":1})", {}, bad},
        {R"({"t_1":["k"]})", {}, bad},
        {R"({"t_1":{"k":"v"}})", {}, bad},
        {R"("t_1")", {}, bad},
        {R"(["t_1","k"])", {}, bad},
        {"t_1=k1", {}, bad},
        {R"({"t_1":"k1")", {}, bad},
        {R"({"t_1":"k1"} x)", {}, bad},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            EXPECT_EQ(mcp::ParseTopicKeys(c.text), c.want);
            EXPECT_EQ(c.error, "");
        } catch (const std::runtime_error& e) {
            ASSERT_NE(c.error, "") << e.what();
            // rfind(prefix, 0) == 0 means the message starts with the expected prefix.
            EXPECT_EQ(std::string(e.what()).rfind(c.error, 0), 0u) << e.what();
        }
    }
}

TEST(ParseTopicKeys, ReaderErrorIsKeptAsCauseAndNeverQuotesTokens) {
    // Each text would let a JSON reader's error quote the token or number. The message must
    // contain neither, and must be the prefix followed by the nested cause's own text.
    for (const std::string text : {R"({"t_1":"vyn_pk_SECRET)", R"({"t_1":vyn_pk_SECRET})",
                                   R"({"t_1":12345678})"}) {
        SCOPED_TRACE(text);
        try {
            mcp::ParseTopicKeys(text);
            FAIL() << "no error";
        } catch (const std::runtime_error& e) {
            std::string msg = e.what();
            EXPECT_EQ(msg.find("SECRET"), std::string::npos) << msg;
            EXPECT_EQ(msg.find("12345678"), std::string::npos) << msg;
            bool hasCause = false;
            try {
                // This rethrows only when e carries a nested cause; otherwise hasCause stays false
                // and the check below fails.
                std::rethrow_if_nested(e);
            } catch (const std::runtime_error& cause) {
                hasCause = true;
                EXPECT_EQ(msg, "VYN_KEYS must be a JSON object of topic_id -> token: " + std::string(cause.what()));
            }
            EXPECT_TRUE(hasCause);
        }
    }
}

}  // namespace
