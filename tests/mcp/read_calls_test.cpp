// The reading calls: envelopes, message bodies, crypto mode, soul, topics;
// and the raw JSON reader they share.
#include "internal/mcp/read.h"

#include <thread>

#include <nlohmann/json.hpp>

#include "internal/mcp/rawjson.h"
#include "internal/mlshelper/mlshelper.h"
#include "tests/cli/test_util.h"
#include "tests/mcp/service_fixture.h"
#include "tests/support/run_cli.h"

namespace {

using namespace std::chrono_literals;
using mcp::APIError;
using mcp::Client;
using mcp::Context;
using testsupport::Answer;

using ReadCalls = ServiceTest;

// Serves whatever answer the test last put into current (the service would
// otherwise queue answers given for the same path).
void serveCurrent(testsupport::TestService& svc, const std::string& path, const Answer& current) {
    // Same as the publish helper, but it registers GET handlers; the caller's current must outlive
    // the handler.
    svc.on("GET", path, [&current](const testsupport::SeenRequest&) { return current; });
}

// Returns a marker when the header is absent, so a missing Authorization header can be told apart
// from an empty one.
std::string authOf(const testsupport::SeenRequest& r) {
    return r.has_header("Authorization") ? r.header("Authorization") : "<none>";
}

// ListEnvelopes returns each element of "messages" as its raw text, with spacing, number form and
// escapes as sent. An absent or null member, or a null answer, gives nullopt, while an empty list
// gives an empty vector. The last of repeated members wins, and bytes after the first document are
// ignored.
TEST_F(ReadCalls, ListEnvelopesKeepsEachItemAsSent) {
    struct Case {
        const char* name;
        std::string body;
        std::optional<std::vector<std::string>> want;
        std::string failure;
    };
    // The "too deep" row opens far more lists than the depth limit and never closes them. It
    // reports nesting rather than end of input, so depth is checked while descending, before the
    // truncation is reached.
    const Case cases[] = {
        {"raw items",
         R"({"x":1, "messages" : [ {"title":"a<b", "id" : "m_1", "n":1.50, "e":"\u00e9"} ,null,"s", [ ] ], "more":true})",
         std::vector<std::string>{R"({"title":"a<b", "id" : "m_1", "n":1.50, "e":"\u00e9"})", "null", R"("s")",
                                  "[ ]"},
         ""},
        {"empty list", R"({"messages":[]})", std::vector<std::string>{}, ""},
        {"no member", "{}", std::nullopt, ""},
        {"null member", R"({"messages":null})", std::nullopt, ""},
        {"null answer", "null", std::nullopt, ""},
        {"last of repeated members", R"({"messages":[1],"messages":[2]})", std::vector<std::string>{"2"}, ""},
        {"trailing bytes after the document", R"({"messages":[1]} {"x")", std::vector<std::string>{"1"}, ""},
        {"not a list", R"({"messages":{}})", std::nullopt, R"(invalid JSON: member "messages" is an object, want a list)"},
        {"not an object", R"(["m"])", std::nullopt, "invalid JSON: the envelope list is an array, want an object"},
        {"not JSON", "Bad Gateway", std::nullopt, "invalid JSON: syntax error at byte 1"},
        {"truncated", R"({"messages":[{"id":"m_1"},)", std::nullopt, "invalid JSON: unexpected end of input"},
        {"empty", "", std::nullopt, "invalid JSON: unexpected end of input"},
        {"too deep", R"({"messages":)" + std::string(20000, '['), std::nullopt, "invalid JSON: nesting too deep"},
    };
    Client c = clientFor(svc);
    c.ReadToken = "read-token";
    Answer current;
    serveCurrent(svc, "/v1/topics/t_1/messages", current);
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        current = Answer{200, {}, k.body};
        std::optional<std::vector<std::string>> got;
        // got is assigned only when the call does not throw, so it is compared only for rows that
        // expect success.
        EXPECT_EQ(failure([&] { got = mcp::ListEnvelopes(c, Context(), "t_1"); }), k.failure);
        if (k.failure.empty()) {
            EXPECT_EQ(got, k.want);
        }
    }
}

// A topic key is used for both the list and the body fetch of its topic. A topic without a key
// falls back to ReadToken, and the publish and session tokens are not sent for these reads.
TEST_F(ReadCalls, ReadTokenPerTopic) {
    svc.on("GET", "/v1/topics/t_1/messages", Answer{200, {}, R"({"messages":[]})"});
    svc.on("GET", "/v1/topics/t_2/messages", Answer{200, {}, R"({"messages":[]})"});
    svc.on("GET", "/v1/messages/m_1/body", Answer{200, {{"Content-Type", "text/plain"}}, "hi"});
    Client c = clientFor(svc);
    c.PublishToken = "pub";
    c.ReadToken = "read";
    c.SessionToken = "sess";
    c.TopicKeys = std::map<std::string, std::string>{{"t_1", "key-1"}};
    mcp::ListEnvelopes(c, Context(), "t_1");
    mcp::ListEnvelopes(c, Context(), "t_2");
    mcp::FetchBody(c, Context(), "m_1", "t_1");
    mcp::FetchBody(c, Context(), "m_1", "");
    const auto seen = svc.requests();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(authOf(seen[0]), "Bearer key-1");
    EXPECT_EQ(authOf(seen[1]), "Bearer read");
    EXPECT_EQ(authOf(seen[2]), "Bearer key-1");
    // The body fetch with an empty topic finds no topic key, so it falls back to ReadToken.
    EXPECT_EQ(authOf(seen[3]), "Bearer read");  // an empty topic matches no key

    // With no tokens at all, the request carries no Authorization header rather than an empty one.
    Client bare = clientFor(svc);  // no tokens: sent without Authorization
    svc.clear_requests();
    mcp::ListEnvelopes(bare, Context(), "t_1");
    EXPECT_EQ(authOf(svc.requests().at(0)), "<none>");
}

// env lets each body test set or unset the MLS directory variable per case.
class FetchBodyTest : public ServiceTest {
protected:
    testutil::EnvGuard env;
};

// No header or "none" returns the body unchanged. "e2e_mls" with the directory unset or blank
// throws EncryptedTopicError carrying topic and mode. "e2e_mls" with a directory but no topic, or
// any other mode string (matched exactly, case included), is refused with a message naming the
// mode. No row returns the ciphertext.
TEST_F(FetchBodyTest, DecidesByTheCryptoModeHeader) {
    const std::string ciphertext = "CIPHERTEXT-BYTES";
    const std::string noKey = "encrypted body (crypto_mode %s); this client has no key and will not print ciphertext";
    // Fills the mode into the template, e.g. refused("None") gives "encrypted body (crypto_mode
    // None); this client has no key and will not print ciphertext".
    const auto refused = [&](const std::string& mode) {
        std::string m = noKey;
        return m.replace(m.find("%s"), 2, mode);
    };
    struct Case {
        const char* name;
        std::optional<std::string> header;  // X-Vyn-Crypto-Mode
        std::optional<std::string> mlsDir;  // VYN_MLS_DIR
        std::string topic;
        std::string want;     // the body, when plain
        std::string failure;  // else the failure
        // Marks the rows that must throw EncryptedTopicError, as opposed to the generic refusal.
        bool encryptedTopicError = false;
    };
    const std::string encrypted =
        "encrypted topic (crypto_mode e2e_mls): VYN_MLS_DIR is not set; this client has no key and will not send "
        "plaintext or print ciphertext";
    const Case cases[] = {
        {"no header", std::nullopt, "/some/dir", "t_1", ciphertext, ""},
        {"none", "none", std::nullopt, "", ciphertext, ""},
        {"e2e_mls without a device directory", "e2e_mls", std::nullopt, "t_1", "", encrypted, true},
        {"e2e_mls, no directory, no topic", "e2e_mls", std::nullopt, "", "", encrypted, true},
        {"e2e_mls, blank directory", "e2e_mls", " \t", "t_1", "", encrypted, true},
        {"e2e_mls without a topic", "e2e_mls", "/some/dir", "", "", refused("e2e_mls")},
        {"capital None", "None", std::nullopt, "t_1", "", refused("None")},
        {"unknown mode", "e2e_MLS", "/some/dir", "t_1", "", refused("e2e_MLS")},
    };
    Client c = clientFor(svc);
    c.ReadToken = "read";
    Answer current;
    serveCurrent(svc, "/v1/messages/m_1/body", current);
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // A fresh Answer per case stops the crypto-mode header of one row from staying set for the
        // next. The content type with its charset must come back unchanged.
        current = Answer{200, {{"Content-Type", "text/markdown; charset=utf-8"}}, ciphertext};
        if (k.header) current.headers["X-Vyn-Crypto-Mode"] = *k.header;
        if (k.mlsDir) {
            env.set("VYN_MLS_DIR", *k.mlsDir);
        } else {
            env.unset("VYN_MLS_DIR");
        }
        try {
            const mcp::Body b = mcp::FetchBody(c, Context(), "m_1", k.topic);
            EXPECT_EQ(b.Data, k.want);
            EXPECT_EQ(b.ContentType, "text/markdown; charset=utf-8");
            EXPECT_EQ(k.failure, "");
        } catch (const mcp::EncryptedTopicError& e) {
            EXPECT_TRUE(k.encryptedTopicError);
            EXPECT_EQ(e.what(), k.failure);
            // TopicID carries the topic as passed, even when it is empty.
            EXPECT_EQ(e.TopicID, k.topic);
            EXPECT_EQ(e.CryptoMode, "e2e_mls");
        } catch (const std::exception& e) {
            EXPECT_FALSE(k.encryptedTopicError);
            EXPECT_EQ(e.what(), k.failure);
        }
    }
}

// With a directory set and a topic given, the encrypted body goes on to decryption. That fails
// here, and the failure must neither return nor quote the ciphertext.
TEST_F(FetchBodyTest, EncryptedBodyWithAKeyGoesToTheDecryptionAndNeverOutAsCiphertext) {
    testsupport::TempDir dir;
    env.set("VYN_MLS_DIR", dir.path());
    svc.on("GET", "/v1/messages/m_1/body", Answer{200, {{"X-Vyn-Crypto-Mode", "e2e_mls"}}, "CIPHERTEXT-BYTES"});
    Client c = clientFor(svc);
    const std::string msg = failure([&] { mcp::FetchBody(c, Context(), "m_1", "t_1"); });
    // rfind starting at position 0 can only match at the start, so this is a prefix check.
    EXPECT_EQ(msg.rfind("encrypted body (crypto_mode e2e_mls); ", 0), 0u) << msg;
    EXPECT_EQ(msg.find("CIPHERTEXT"), std::string::npos) << msg;
}

// The device-directory switch that the body fetch and publishing rely on.
TEST_F(FetchBodyTest, DeviceDirectorySwitch) {
    // Enabled is true only for a directory that is set and not blank. The refusal applies only to
    // the exact mode "e2e_mls" while disabled, so "E2E_MLS" and "none" pass.
    const std::string refusal = "encrypted topic: VYN_MLS_DIR is not set";
    struct Case {
        std::optional<std::string> dir;
        std::string mode;
        bool enabled;
        std::string failure;
    };
    const Case cases[] = {
        {std::nullopt, "e2e_mls", false, refusal},
        {"", "e2e_mls", false, refusal},
        {" \t\n", "e2e_mls", false, refusal},
        {std::nullopt, "none", false, ""},
        {std::nullopt, "E2E_MLS", false, ""},
        {"/some/dir", "e2e_mls", true, ""},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.mode + " " + k.dir.value_or("<unset>"));
        if (k.dir) {
            env.set("VYN_MLS_DIR", *k.dir);
        } else {
            env.unset("VYN_MLS_DIR");
        }
        EXPECT_EQ(mlshelper::Enabled(), k.enabled);
        EXPECT_EQ(failure([&] { mlshelper::RefuseUnkeyedPlaintext(k.mode); }), k.failure);
    }
}

// The content type is copied as sent, even when empty. Binary bytes are kept, a body of exactly
// kBodyLimit is read whole, and one byte more fails without returning a partial body.
TEST_F(FetchBodyTest, PlainAnswers) {
    struct Case {
        const char* name;
        Answer answer;
        std::string contentType, body, failure;
    };
    // Exactly kBodyLimit bytes; appending one byte in the next rows crosses the limit.
    const std::string mib(mcp::kBodyLimit, 'b');
    const Case cases[] = {
        {"empty content type", {200, {{"Content-Type", ""}}, "x"}, "", "x", ""},
        {"empty body", {200, {{"Content-Type", "text/plain"}}, ""}, "text/plain", "", ""},
        {"binary body", {200, {{"Content-Type", "application/octet-stream"}}, std::string("\0\xff\n", 3)},
         "application/octet-stream", std::string("\0\xff\n", 3), ""},
        {"exactly 1 MiB", {200, {{"Content-Type", "text/plain"}}, mib}, "text/plain", mib, ""},
        {"one byte more", {200, {{"Content-Type", "text/plain"}}, mib + "b"}, "", "",
         "message body is larger than 1 MiB; not read"},
        {"far larger", {200, {{"Content-Type", "text/plain"}}, std::string(8 << 20, 'b')}, "", "",
         "message body is larger than 1 MiB; not read"},
        {"not found", {404, {}, R"({"error":"not_found"})"}, "", "", "vyn api 404: not_found"},
    };
    Client c = clientFor(svc);
    Answer current;
    serveCurrent(svc, "/v1/messages/m_1/body", current);
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        current = k.answer;
        mcp::Body b;
        EXPECT_EQ(failure([&] { b = mcp::FetchBody(c, Context(), "m_1", ""); }), k.failure);
        if (k.failure.empty()) {
            EXPECT_EQ(b.ContentType, k.contentType);
            EXPECT_EQ(b.Data, k.body);
        }
    }
}

// The message id's colon reaches the path unescaped.
TEST_F(FetchBodyTest, MessageIdGoesIntoThePathUnchanged) {
    svc.on("GET", "/v1/messages/m_a:b/body", Answer{200, {{"Content-Type", "text/plain"}}, "ok"});
    Client c = clientFor(svc);
    EXPECT_EQ(mcp::FetchBody(c, Context(), "m_a:b", "").Data, "ok");
    EXPECT_EQ(svc.requests().at(0).target, "/v1/messages/m_a:b/body");
}

// Returns the soul's crypto_mode string exactly as sent. An absent, empty or null member, or a
// null soul, reads as "none". Only the first 1 MiB of the answer is read, and the request never
// carries Authorization.
TEST_F(ReadCalls, CryptoMode) {
    struct Case {
        const char* name;
        std::string body, want, failure;
    };
    const Case cases[] = {
        {"absent", R"({"alias":"a"})", "none", ""},
        {"empty", R"({"crypto_mode":""})", "none", ""},
        {"null member", R"({"crypto_mode":null})", "none", ""},
        {"null soul", "null", "none", ""},
        {"encrypted", R"({"crypto_mode":"e2e_mls"})", "e2e_mls", ""},
        {"capitals unchanged", R"({"crypto_mode":"E2E_MLS"})", "E2E_MLS", ""},
        {"blanks unchanged", R"({"crypto_mode":" none "})", " none ", ""},
        {"within 1 MiB", R"({"crypto_mode":"e2e_mls","pad":")" + std::string(1000000, 'p') + "\"}", "e2e_mls", ""},
        {"ends past 1 MiB", R"({"pad":")" + std::string(1 << 20, 'p') + R"(","crypto_mode":"e2e_mls"})", "",
         "invalid JSON: unexpected end of input"},
        {"wrong kind", R"({"crypto_mode":true})", "", R"(invalid JSON: member "crypto_mode" is a boolean, want a string)"},
        {"not JSON", "<html></html>", "", "invalid JSON: syntax error at byte 1"},
    };
    Client c = clientFor(svc);
    // Setting every token to the same value means any Authorization header would show up in
    // authOf; each row expects none.
    c.PublishToken = c.ReadToken = c.SessionToken = "secret-token";
    c.TopicKeys = std::map<std::string, std::string>{{"t_1", "key"}};
    Answer current;
    serveCurrent(svc, "/v1/topics/t_1/soul", current);
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        svc.clear_requests();
        current = Answer{200, {}, k.body};
        std::string got;
        EXPECT_EQ(failure([&] { got = mcp::CryptoMode(c, Context(), "t_1"); }), k.failure);
        EXPECT_EQ(got, k.want);
        ASSERT_EQ(svc.requests().size(), 1u);
        EXPECT_EQ(authOf(svc.requests()[0]), "<none>");
    }
    // The topic id goes into the path as it is.
    svc.clear_requests();
    // CryptoMode puts "a/b" into the path unescaped, unlike TopicSoul below.
    svc.on("GET", "/v1/topics/a/b/soul", Answer{200, {}, "{}"});
    EXPECT_EQ(mcp::CryptoMode(c, Context(), "a/b"), "none");
    EXPECT_EQ(svc.requests().at(0).target, "/v1/topics/a/b/soul");
    svc.on("GET", "/v1/topics/t_9/soul", Answer{500, {}, ""});
    // A 500 with an empty body gives a message with the status alone.
    EXPECT_EQ(failure([&] { mcp::CryptoMode(c, Context(), "t_9"); }), "vyn api 500");
}

// TopicSoul returns the raw text cut to 65536 bytes without parsing it. It escapes the topic as
// one path segment and sends no Authorization.
TEST_F(ReadCalls, TopicSoulIsRawAndEscapesTheTopic) {
    Client c = clientFor(svc);
    c.ReadToken = c.SessionToken = "secret-token";
    // big is 70012 bytes, so the first 65536 are returned. That prefix is not valid JSON, which
    // shows the call does not check it.
    const std::string big = R"({"alias":")" + std::string(70000, 'a') + "\"}";
    svc.on("GET", "/v1/topics/t_1/soul", Answer{200, {}, big});
    const std::string got = mcp::TopicSoul(c, Context(), "t_1");
    EXPECT_EQ(got, big.substr(0, 65536));

    svc.on("GET", "/v1/topics/a%2Fb/soul", Answer{200, {}, R"({"x":1})"});
    EXPECT_EQ(mcp::TopicSoul(c, Context(), "a/b"), R"({"x":1})");
    const auto seen = svc.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].target, "/v1/topics/a%2Fb/soul");
    for (const auto& r : seen) EXPECT_EQ(authOf(r), "<none>");

    svc.on("GET", "/v1/topics/t_2/soul", Answer{404, {}, R"({"error":"no_topic"})"});
    EXPECT_EQ(failure([&] { mcp::TopicSoul(c, Context(), "t_2"); }), "vyn api 404: no_topic");
}

// Unreserved characters and : @ & = + $ stay as they are. Space, /, ?, ;, ",", %, # and each byte
// of non-ASCII text become %XX with uppercase hex, so é's two bytes become %C3%A9.
TEST(PathSegment, EscapesAsOneSegment) {
    EXPECT_EQ(mcp::internal::escapePathSegment("t_AZaz09-_.~:@&=+$"), "t_AZaz09-_.~:@&=+$");
    EXPECT_EQ(mcp::internal::escapePathSegment("a b/c?d;e,f%g#h\xc3\xa9"), "a%20b%2Fc%3Fd%3Be%2Cf%25g%23h%C3%A9");
    EXPECT_EQ(mcp::internal::escapePathSegment(""), "");
}

// The session token comes first. Otherwise ReadToken is sent only when it starts with "vyn_ak_",
// and the bare prefix counts while the six-byte "vyn_ak" does not. Listen keys, publish tokens and
// topic keys are never sent here.
TEST_F(ReadCalls, ListTopicsTokenChoice) {
    struct Case {
        const char* name;
        std::string session, read;
        std::string want;
    };
    const Case cases[] = {
        {"session first", "sess", "vyn_ak_acct", "Bearer sess"},
        {"account key", "", "vyn_ak_acct", "Bearer vyn_ak_acct"},
        {"the bare prefix", "", "vyn_ak_", "Bearer vyn_ak_"},
        {"six bytes", "", "vyn_ak", "<none>"},
        {"a listen key", "", "vyn_sk_listen", "<none>"},
        {"nothing", "", "", "<none>"},
    };
    Answer current{200, {}, R"({"topics":[]})"};
    serveCurrent(svc, "/v1/topics", current);
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        svc.clear_requests();
        Client c = clientFor(svc);
        c.SessionToken = k.session;
        c.ReadToken = k.read;
        c.PublishToken = "vyn_pk_publish";
        c.TopicKeys = std::map<std::string, std::string>{{"t_1", "vyn_tk_key"}};
        EXPECT_EQ(mcp::ListTopics(c, Context()), R"({"topics":[]})");
        ASSERT_EQ(svc.requests().size(), 1u);
        EXPECT_EQ(authOf(svc.requests()[0]), k.want);
    }
    // The topic list is also cut to 65536 bytes and not parsed; 70000 blanks come back as 65536
    // blanks.
    current = Answer{200, {}, std::string(70000, ' ')};
    EXPECT_EQ(mcp::ListTopics(clientFor(svc), Context()).size(), 65536u);
    current = Answer{403, {}, R"({"error":"forbidden"})"};
    EXPECT_EQ(failure([&] { mcp::ListTopics(clientFor(svc), Context()); }), "vyn api 403: forbidden");
}

// A deadline ends the blocked call with "context deadline exceeded", and setting the cancel flag
// from another thread ends it with "context canceled".
TEST_F(ReadCalls, ContextEndsTheCall) {
    svc.on("GET", "/v1/topics/t_1/messages", Answer{200, {}, R"({"messages":[]})", testsupport::kUntilReleased});
    Client c = clientFor(svc);
    const auto start = mcp::Clock::now();
    EXPECT_EQ(failure([&] { mcp::ListEnvelopes(c, Context().WithTimeout(150ms), "t_1"); }),
              "context deadline exceeded");

    svc.clear_requests();
    const Context ctx = Context().WithCancel();
    // The thread waits for the request to arrive, so cancelling happens while the call is blocked
    // on the held answer rather than before it starts.
    std::thread canceller([this, flag = ctx.CancelFlag()] {
        svc.wait_for_request("GET", "/v1/topics/t_1/messages");
        flag->store(true);
    });
    EXPECT_EQ(failure([&] { mcp::ListEnvelopes(c, ctx, "t_1"); }), "context canceled");
    // Joining before the thread object is destroyed is required, since destroying a joinable
    // std::thread calls std::terminate.
    canceller.join();
    EXPECT_LT(mcp::Clock::now() - start, 20s);
}

// ---- the raw JSON reader ---------------------------------------------------

TEST(RawJSON, FirstAndWhole) {
    namespace rj = mcp::rawjson;
    // First returns the text of the first value, skipping leading blanks and ignoring what
    // follows, so "12x" gives "12" and "01" gives "0". Error positions count from 1 at the
    // offending byte, e.g. in {"a":} the brace is byte 6.
    struct Case {
        std::string text, first, failure;
    };
    const Case cases[] = {
        {"  {\"a\" : [1, -0.5e+3, true, false, null, \"\\u00e9\\\"\"]}  x", "{\"a\" : [1, -0.5e+3, true, false, null, \"\\u00e9\\\"\"]}", ""},
        {"12x", "12", ""},
        {"\"a\xff\"", "\"a\xff\"", ""},  // bytes that are not UTF-8 pass
        {"", "", "invalid JSON: unexpected end of input"},
        {"   ", "", "invalid JSON: unexpected end of input"},
        {"{\"a\":}", "", "invalid JSON: syntax error at byte 6"},
        {"[1,]", "", "invalid JSON: syntax error at byte 4"},
        {"{\"a\" 1}", "", "invalid JSON: syntax error at byte 6"},
        {"01", "0", ""},
        {"-", "", "invalid JSON: unexpected end of input"},
        {"1.", "", "invalid JSON: unexpected end of input"},
        {"\"\\x\"", "", "invalid JSON: syntax error at byte 3"},
        {"\"\\u12g4\"", "", "invalid JSON: syntax error at byte 6"},
        {"\"a\nb\"", "", "invalid JSON: syntax error at byte 3"},
        {"nul", "", "invalid JSON: unexpected end of input"},
        {"tru e", "", "invalid JSON: syntax error at byte 4"},
        {"{\"a\":1", "", "invalid JSON: unexpected end of input"},
        {std::string(rj::kMaxDepth, '[') + std::string(rj::kMaxDepth, ']'),
         std::string(rj::kMaxDepth, '[') + std::string(rj::kMaxDepth, ']'), ""},
        {std::string(rj::kMaxDepth + 1, '['), "", "invalid JSON: nesting too deep"},
        {"{\"a\":" + std::string(10000000, '['), "", "invalid JSON: nesting too deep"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.text.substr(0, 40));
        std::string got;
        EXPECT_EQ(failure([&] { got = std::string(rj::First(k.text)); }), k.failure);
        EXPECT_EQ(got, k.first);
    }
    // Whole rejects anything but whitespace after the value, here the second brace at byte 4, and
    // returns the value without the surrounding blanks.
    EXPECT_EQ(failure([] { rj::Whole("{} {}"); }), "invalid JSON: syntax error at byte 4");
    EXPECT_EQ(rj::Whole(" {} \n"), "{}");
}

// Standard escapes decode, and a surrogate pair joins into one code point. A lone surrogate, or
// each byte that is not valid UTF-8, becomes U+FFFD, so "\xff\xc3" yields two of them.
TEST(RawJSON, DecodeString) {
    namespace rj = mcp::rawjson;
    EXPECT_EQ(rj::DecodeString(R"("a\"\\\/\b\f\n\r\t")"), "a\"\\/\b\f\n\r\t");
    EXPECT_EQ(rj::DecodeString(R"("\u00e9\u20ac\ud83d\ude00")"), "\u00e9\u20ac\U0001F600");
    EXPECT_EQ(rj::DecodeString(R"("\ud83dx")"), "\uFFFDx");      // lone high surrogate
    EXPECT_EQ(rj::DecodeString(R"("\ude00")"), "\uFFFD");        // lone low surrogate
    EXPECT_EQ(rj::DecodeString("\"a\xff\xc3\""), "a\uFFFD\uFFFD");  // not UTF-8
}

TEST(RawJSON, IndentKeepsTokens) {
    namespace rj = mcp::rawjson;
    EXPECT_EQ(rj::Indent(R"( {"b" :1.50e2,"a":[ ], "c":{ }, "d":[1, {"x":"<&>\u0026"}], "s":"a,b:[c]"} )", 2),
              "{\n"
              "  \"b\": 1.50e2,\n"
              "  \"a\": [],\n"
              "  \"c\": {},\n"
              "  \"d\": [\n"
              "    1,\n"
              "    {\n"
              "      \"x\": \"\\u003c\\u0026\\u003e\\u0026\"\n"
              "    }\n"
              "  ],\n"
              "  \"s\": \"a,b:[c]\"\n"
              "}");
    EXPECT_EQ(rj::Indent("\"\xE2\x80\xA8\xE2\x80\xA9\"", 2), R"("\u2028\u2029")");
    // With the third argument false, < is left unescaped.
    EXPECT_EQ(rj::Indent("\"<\"", 2, false), "\"<\"");
    EXPECT_EQ(rj::Indent("[]", 2), "[]");
    EXPECT_EQ(rj::Indent("null", 2), "null");
    // Deep input is walked without recursion.
    const std::string deep = std::string(rj::kMaxDepth, '[') + std::string(rj::kMaxDepth, ']');
    // Width 0 writes compact text with no line breaks, and the deepest allowed nesting comes back
    // unchanged.
    EXPECT_EQ(rj::Indent(deep, 0), deep);
    // What is written is JSON: bytes that are not UTF-8 become U+FFFD, escapes stay.
    EXPECT_EQ(rj::Indent("[\"m_\xff\xfe\", \"\xC3\xA9\\ud800\xE2\x82\"]", 0),
              "[\"m_\xEF\xBF\xBD\xEF\xBF\xBD\",\"\xC3\xA9\\ud800\xEF\xBF\xBD\xEF\xBF\xBD\"]");
}

// Decode builds an nlohmann tree. Numbers become floating point, so 1 prints as 1.0 and a 20-digit
// integer loses precision. The last duplicate key wins, lone surrogates become U+FFFD, underflow
// becomes 0.0, overflow fails, and dump lists keys in sorted order.
TEST(RawJSON, DecodeBuildsTheGenericTree) {
    namespace rj = mcp::rawjson;
    struct Case {
        std::string text;
        std::string dump;     // nlohmann's compact text of the tree
        std::string failure;
    };
    const Case cases[] = {
        {R"( {"b":[1,-0.5e+3,true,false,null],"a":{},"c":[]} )", R"({"a":{},"b":[1.0,-500.0,true,false,null],"c":[]})", ""},
        {R"({"k":1,"k":"last"})", R"({"k":"last"})", ""},
        {"{\"\\ud800\":\"a\xff\\udc00\\ud83d\\ude00\"}", "{\"\xEF\xBF\xBD\":\"a\xEF\xBF\xBD\xEF\xBF\xBD\xF0\x9F\x98\x80\"}", ""},
        {"12345678901234567890", "1.2345678901234567e+19", ""},
        {"1e-400", "0.0", ""},
        {"1e400", "", "invalid JSON: number out of range"},
        {"[1,]", "", "invalid JSON: syntax error at byte 4"},
        {"{} {}", "", "invalid JSON: syntax error at byte 4"},
        {std::string(rj::kMaxDepth + 1, '[') + std::string(rj::kMaxDepth + 1, ']'), "", "invalid JSON: nesting too deep"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.text.substr(0, 40));
        std::string got;
        EXPECT_EQ(failure([&] { got = rj::Decode(k.text).dump(); }), k.failure);
        EXPECT_EQ(got, k.dump);
    }
    const std::string deepest = std::string(rj::kMaxDepth, '[') + std::string(rj::kMaxDepth, ']');
    // Exactly kMaxDepth levels are accepted; one more fails, as the last row above shows.
    EXPECT_TRUE(rj::Decode(deepest).is_array());
    // The first value alone: what follows it is never read, and a fault in
    // the value itself reads as it does for First and Decode.
    EXPECT_EQ(rj::DecodeFirst(" {\"b\":[1],\"a\":\"x\"} {[ junk").dump(), R"({"a":"x","b":[1.0]})");
    // The deepest allowed nesting is read as one outer array of one element, and the extra closing
    // bracket after it is ignored.
    EXPECT_EQ(rj::DecodeFirst(deepest + "]").size(), 1u);
    // Faults inside the first value still fail with the same messages as First and Decode, even
    // though text follows it.
    EXPECT_EQ(failure([] { rj::DecodeFirst("[1,] {}"); }), "invalid JSON: syntax error at byte 4");
    EXPECT_EQ(failure([] { rj::DecodeFirst("[1e400] {}"); }), "invalid JSON: number out of range");
    EXPECT_EQ(failure([] { rj::DecodeFirst(" "); }), "invalid JSON: unexpected end of input");
    EXPECT_EQ(failure([] { rj::DecodeFirst(std::string(rj::kMaxDepth + 1, '[')); }), "invalid JSON: nesting too deep");
}

}  // namespace
