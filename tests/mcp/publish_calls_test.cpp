// The calls that send something: a plain message, a device registration, a
// key-package upload.
#include "internal/mcp/publish.h"

#include <functional>

#include "internal/mcp/mls_calls.h"
#include "internal/mcp/rawjson.h"
#include "tests/mcp/service_fixture.h"

namespace {

using mcp::APIError;
using mcp::Client;
using mcp::Context;
using testsupport::Answer;

using PublishCall = ServiceTest;
using DeviceCalls = ServiceTest;

// Path of topic t_1's message endpoint, which both the plain and the encrypted publish post to;
// several tests register their answers on it.
const char* const kPath = "/v1/topics/t_1/messages";

// Serves whatever answer the test last put into current (the service would
// otherwise queue answers given for the same path).
void serveCurrent(testsupport::TestService& svc, const std::string& method, const std::string& path,
                  const Answer& current) {
    // The lambda captures current by reference, so the caller's Answer must outlive every request
    // the handler serves. Each request returns a copy of whatever current holds at that moment,
    // which lets a loop change the answer between calls without registering the path again.
    svc.on(method, path, [&current](const testsupport::SeenRequest&) { return current; });
}

// One answer, registered once, serves every case. Its extra member beside "id" shows that Publish
// still takes the id when other members are present.
TEST_F(PublishCall, HeadersFollowTheArguments) {
    svc.on("POST", kPath, Answer{201, {}, R"({"id":"m_1","extra":[1,2]})"});
    struct Case {
        const char* name;
        std::string type, title, idem, runID, returnURL;
        std::string wantType, wantContentType;
    };
    // The second row passes an empty type and still expects markdown in both derived headers. The
    // last row puts double blanks inside every optional value, so the client must send them
    // without collapsing or trimming.
    const Case cases[] = {
        {"markdown with everything", "markdown", "Title <1>", "idem-1", "run-1", "https://r.example/x?a=1&b=2",
         "markdown", "text/markdown"},
        {"empty type means markdown", "", "", "", "", "", "markdown", "text/markdown"},
        {"json", "json", "", "k", "", "", "json", "application/json"},
        {"inner blanks kept", "json", "a  t", "a  k", "a  r", "a  u", "json", "application/json"},
    };
    // One client serves all cases. It has no TopicKeys, so the PublishToken is the bearer
    // credential each time.
    Client c = clientFor(svc);
    c.PublishToken = "pub-token";
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // Clearing the log first means seen holds only this case's request, which is what makes
        // the size check of one meaningful.
        svc.clear_requests();
        // The body has a blank line, padding blanks and a CRLF ending, so any trimming or newline
        // rewriting on the way out would break the equality below.
        const std::string body = "line one\n\n  body  \r\n";
        EXPECT_EQ(mcp::Publish(c, Context(), "t_1", k.title, k.type, body, k.idem, k.runID, k.returnURL), "m_1");
        const auto seen = svc.requests();
        ASSERT_EQ(seen.size(), 1u);
        const auto& r = seen[0];
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.target, kPath);
        EXPECT_EQ(r.body, body);  // unchanged
        EXPECT_EQ(r.header("Authorization"), "Bearer pub-token");
        EXPECT_EQ(r.header("User-Agent"), "vyn-cli/0.3.7");
        // Content-Type is derived from the type alone: markdown maps to text/markdown and json to
        // application/json, and an empty type takes the markdown pair.
        EXPECT_EQ(r.header("Content-Type"), k.wantContentType);
        EXPECT_EQ(r.header("X-Vyn-Body-Type"), k.wantType);
        // Each optional header is paired with the Publish argument that feeds it, so one loop
        // checks all four.
        const std::pair<const char*, std::string> optional[] = {{"X-Vyn-Title", k.title},
                                                                {"Idempotency-Key", k.idem},
                                                                {"X-Vyn-Run-Id", k.runID},
                                                                {"X-Vyn-Return-Url", k.returnURL}};
        // An empty argument must leave its header out entirely. A non-empty one must appear
        // exactly once with the text unchanged, e.g. "Title <1>" with its angle brackets as given.
        for (const auto& [name, value] : optional) {
            if (value.empty()) {
                EXPECT_FALSE(r.has_header(name)) << name;  // left out, not sent empty
            } else {
                EXPECT_EQ(r.header(name), value) << name;
                EXPECT_EQ(r.header_count(name), 1u) << name;
            }
        }
    }
}

// When TopicKeys has a key for the topic, that key is the bearer even though a PublishToken is
// also set.
TEST_F(PublishCall, TopicKeyWinsOverThePublishToken) {
    svc.on("POST", kPath, Answer{200, {}, R"({"id":"m_2"})"});
    Client c = clientFor(svc);
    c.PublishToken = "pub-token";
    // The empty key for t_2 sits in the map but is not reached by a publish to t_1.
    c.TopicKeys = std::map<std::string, std::string>{{"t_1", "topic-key"}, {"t_2", ""}};
    EXPECT_EQ(mcp::Publish(c, Context(), "t_1", "", "", "x", "", "", ""), "m_2");
    ASSERT_EQ(svc.requests().size(), 1u);
    EXPECT_EQ(svc.requests()[0].header("Authorization"), "Bearer topic-key");
}

// Every refusal happens before any request is built, which the empty request log at the end
// confirms. The third row shows the credential check runs before the type check. The last three
// rows show the type match is exact, and that the message quotes the type with its escapes.
TEST_F(PublishCall, RefusesBeforeSending) {
    svc.on("POST", kPath, Answer{200, {}, R"({"id":"m"})"});
    const std::string noToken = "no publish credential for topic: set VYN_AK / VYN_PUBLISH_KEY, or map it in VYN_KEYS";
    struct Case {
        const char* name;
        bool keysMode;
        std::string publishToken, type, want;
    };
    const Case cases[] = {
        {"keys mode, topic not in the map", true, "", "markdown", noToken},
        {"no token at all", false, "", "markdown", noToken},
        {"missing token is reported before a bad type", false, "", "html", noToken},
        {"capitals", false, "tok", "JSON", R"(bad body_type "JSON" (want markdown or json))"},
        {"blank before", false, "tok", " json", R"(bad body_type " json" (want markdown or json))"},
        {"quote escaped", false, "tok", "a\"b\n", R"(bad body_type "a\"b\n" (want markdown or json))"},
    };
    // A fresh client per case keeps the TopicKeys set by the keys-mode row from reaching later
    // rows.
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        Client c = clientFor(svc);
        c.PublishToken = k.publishToken;
        // In keys mode the map names only another topic and the PublishToken is empty, so t_1 has
        // no credential and gets the same message as having no token at all.
        if (k.keysMode) c.TopicKeys = std::map<std::string, std::string>{{"t_other", "other-key"}};
        // The expected message is compared with what failure reports for the throwing call.
        EXPECT_EQ(failure([&] { mcp::Publish(c, Context(), "t_1", "", k.type, "x", "", "", ""); }), k.want);
    }
    // None of the six refusals may have reached the service.
    EXPECT_TRUE(svc.requests().empty());
}

// On success the call returns the id, or an empty string when "id" is missing or the answer is
// null, and only the first JSON value is read. JSON faults throw a plain exception without a
// status. Non-2xx answers throw APIError whose Status and Code come from the status line and the
// "error" member; when the body is not JSON, the message carries only the status.
TEST_F(PublishCall, Answers) {
    struct Case {
        const char* name;
        Answer answer;
        std::string id;        // when it succeeds
        std::string failure;   // else the failure's message
        // Zero status and an empty code are the defaults for rows that either succeed or fail
        // without an APIError.
        int status = 0;        // an APIError's status
        std::string code{};
    };
    const Case cases[] = {
        {"id", {200, {}, R"({"id":"m_9"})"}, "m_9", ""},
        {"no id is no failure here", {201, {}, "{}"}, "", ""},
        {"null answer", {200, {}, "null"}, "", ""},
        {"only the first value counts", {200, {}, R"({"id":"m_1"} trailing junk)"}, "m_1", ""},
        {"escaped id", {200, {}, R"({"id":"m_\u00e9"})"}, "m_\xC3\xA9", ""},
        {"empty answer", {200, {}, ""}, "", "invalid JSON: unexpected end of input"},
        {"not JSON", {200, {}, "<html>"}, "", "invalid JSON: syntax error at byte 1"},
        {"truncated", {200, {}, R"({"id":"m_)"}, "", "invalid JSON: unexpected end of input"},
        {"id of the wrong kind", {200, {}, R"({"id":42})"}, "", R"(invalid JSON: member "id" is a number, want a string)"},
        {"a list", {200, {}, R"(["m_1"])"}, "", "invalid JSON: the publish answer is an array, want an object"},
        {"funding code", {402, {}, R"({"error":"topic_not_funded"})"}, "", "vyn api 402: topic_not_funded", 402,
         "topic_not_funded"},
        {"500 with JSON", {500, {}, R"({"error":"boom"})"}, "", "vyn api 500: boom", 500, "boom"},
        {"500 without JSON", {500, {}, "Internal Server Error"}, "", "vyn api 500", 500, ""},
    };
    Client c = clientFor(svc);
    c.PublishToken = "pub-token";
    // current is declared before serveCurrent so that the handler's reference stays valid through
    // the whole loop.
    Answer current;
    serveCurrent(svc, "POST", kPath, current);
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        current = k.answer;
        // The APIError handler comes before the general one, so API failures also have their
        // status and code checked.
        try {
            EXPECT_EQ(mcp::Publish(c, Context(), "t_1", "", "", "x", "", "", ""), k.id);
            // Reaching this line means nothing was thrown, so the row must expect no failure.
            EXPECT_EQ(k.failure, "");
        } catch (const APIError& e) {
            EXPECT_EQ(e.what(), k.failure);
            EXPECT_EQ(e.Status, k.status);
            EXPECT_EQ(e.Code, k.code);
        } catch (const std::exception& e) {
            EXPECT_EQ(e.what(), k.failure);
            // JSON faults carry no status, so such a row must leave status at zero.
            EXPECT_EQ(k.status, 0);
        }
    }
}

// The answers that name one id are read to 64 KiB: an answer of exactly that
// size is read, a longer one (endless, or announced as 2 GB) fails unread.
TEST_F(PublishCall, AnswersAreReadToTheirLimit) {
    // The size limit comes from the implementation; the tooLarge messages state it as 64 KiB.
    const std::size_t limit = mcp::internal::kAnswerLimit;
    // Builds an object holding the member with value "x" plus a pad string, exactly size bytes
    // long. For member "id" the head `{"id":"x","pad":"` is 17 bytes, so size 65536 gets 65536 -
    // 17 - 2 = 65517 pad bytes before the closing quote and brace.
    const auto padded = [](const std::string& member, std::size_t size) {
        const std::string head = "{\"" + member + "\":\"x\",\"pad\":\"";
        return head + std::string(size - head.size() - 2, 'p') + "\"}";
    };
    Client c = clientFor(svc);
    c.PublishToken = "pub-token";
    // The session token is set because device registration refuses to run without one.
    c.SessionToken = "sess";
    const std::string ct = "ciphertext";
    // The view points into ct's bytes, so ct must outlive every call made through calls.
    const mlshelper::ByteView ctView{reinterpret_cast<const uint8_t*>(ct.data()), ct.size()};
    struct Call {
        const char* name;
        std::string path;
        std::string member;
        // Wrapping each call in send lets the same size checks run unchanged for all three
        // endpoints.
        std::function<std::string()> send;
        std::string tooLarge;
    };
    const Call calls[] = {
        {"plain publish", kPath, "id", [&] { return mcp::Publish(c, Context(), "t_1", "", "", "x", "", "", ""); },
         "the publish answer is larger than 64 KiB; not read"},
        {"encrypted publish", kPath, "id",
         [&] { return mcp::PublishMLS(c, Context(), "t_1", "", 1, ctView, "", "", "", ""); },
         "the publish answer is larger than 64 KiB; not read"},
        {"device registration", "/v1/me/devices", "device_id",
         [&] { return mcp::RegisterDevice(c, Context(), "ab01", "laptop"); },
         "the device registration answer is larger than 64 KiB; not read"},
    };
    Answer current;
    // Both paths read the same current, so one assignment sets the answer for whichever call runs
    // next.
    serveCurrent(svc, "POST", kPath, current);
    serveCurrent(svc, "POST", "/v1/me/devices", current);
    for (const auto& call : calls) {
        SCOPED_TRACE(call.name);
        // An answer of exactly the limit is read whole and yields "x"; the next line's answer is
        // one byte longer and must fail.
        current = Answer{200, {}, padded(call.member, limit)};
        EXPECT_EQ(call.send(), "x");
        current = Answer{200, {}, padded(call.member, limit + 1)};
        EXPECT_EQ(failure(call.send), call.tooLarge);
        // The endless answer is either chunked with no length, or announced as 2 GiB (2 << 30).
        // Both must end in the size failure rather than a read that never stops.
        for (const bool chunked : {true, false}) {
            // Starting from a default Answer drops the padded body and any declared length set by
            // the previous pass.
            current = Answer{};
            current.endless = "{\"" + call.member + "\":\"x\"}";
            if (!chunked) current.declared_length = std::uint64_t(2) << 30;
            EXPECT_EQ(failure(call.send), call.tooLarge);
        }
    }
}

// The topic id goes into the path as given, colon included, and a body that is not valid text must
// arrive byte for byte.
TEST_F(PublishCall, ByteExactBodyAndTopicInsertedUnchanged) {
    svc.on("POST", "/v1/topics/t_a:b/messages", Answer{200, {}, R"({"id":"m"})"});
    Client c = clientFor(svc);
    c.PublishToken = "tok";
    // The explicit length keeps the bytes after the embedded NUL, which a plain literal conversion
    // would cut off.
    const std::string body("a\0b\xff\r\n", 6);
    EXPECT_EQ(mcp::Publish(c, Context(), "t_a:b", "", "json", body, "", "", ""), "m");
    ASSERT_EQ(svc.requests().size(), 1u);
    EXPECT_EQ(svc.requests()[0].target, "/v1/topics/t_a:b/messages");
    EXPECT_EQ(svc.requests()[0].body, body);
}

// The handler holds its answer until released, so only the 200 ms deadline can end the call. The
// 20 s bound catches a call that ignored the deadline.
TEST_F(PublishCall, DeadlineBoundsTheCall) {
    using namespace std::chrono_literals;
    svc.on("POST", kPath, Answer{200, {}, R"({"id":"m"})", testsupport::kUntilReleased});
    Client c = clientFor(svc);
    c.PublishToken = "tok";
    const auto start = mcp::Clock::now();
    try {
        mcp::Publish(c, Context().WithTimeout(200ms), "t_1", "", "", "x", "", "", "");
        // Getting here means the held answer came back, which the held handler is set up to
        // prevent.
        FAIL() << "no failure";
    } catch (const mcp::ContextError& e) {
        EXPECT_TRUE(e.DeadlineExceeded());
    }
    EXPECT_LT(mcp::Clock::now() - start, 20s);
}

// Registration authenticates with the session token even when publish and read tokens are present.
// Unlike Publish, an empty, missing or null device_id is a failure here.
TEST_F(DeviceCalls, RegisterDevice) {
    Client c = clientFor(svc);
    c.PublishToken = "pub";  // never used for devices
    c.ReadToken = "read";
    c.SessionToken = "sess-token";
    struct Case {
        const char* name;
        Answer answer;
        std::string want;     // device id
        std::string failure;  // or the failure
    };
    const Case cases[] = {
        {"device id", {201, {}, R"({"device_id":"d_1","label":"x"})"}, "d_1", ""},
        {"empty device id", {200, {}, R"({"device_id":""})"}, "", "register device: empty device_id"},
        {"no device id", {200, {}, "{}"}, "", "register device: empty device_id"},
        {"null", {200, {}, "null"}, "", "register device: empty device_id"},
        {"not JSON", {200, {}, "ok"}, "", "invalid JSON: syntax error at byte 1"},
        {"service error", {409, {}, R"({"error":"exists"})"}, "", "vyn api 409: exists"},
    };
    Answer current;
    serveCurrent(svc, "POST", "/v1/me/devices", current);
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // Every row, failing or not, must send exactly one request, so the request checks below
        // run after each case.
        svc.clear_requests();
        current = k.answer;
        // got stays empty when the call throws, and err stays empty when it does not, so both are
        // compared on every row.
        std::string got, err;
        try {
            got = mcp::RegisterDevice(c, Context(), "ab01ff", "laptop <1> & \"2\"");
        } catch (const std::exception& e) {
            err = e.what();
        }
        EXPECT_EQ(got, k.want);
        EXPECT_EQ(err, k.failure);
        const auto seen = svc.requests();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].header("Authorization"), "Bearer sess-token");
        EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
        // Compact, members in this order, "<", ">" and "&" escaped.
        EXPECT_EQ(seen[0].body,
                  R"({"label":"laptop \u003c1\u003e \u0026 \"2\"","public_key":"ab01ff"})");
    }
}

// Any 2xx answer counts as success and its body is ignored. A refusal reports the status and the
// "error" code.
TEST_F(DeviceCalls, PutKeyPackage) {
    Client c = clientFor(svc);
    c.SessionToken = "sess-token";
    struct Case {
        const char* name;
        Answer answer;
        std::string failure;
    };
    const Case cases[] = {
        {"201 with any body", {201, {}, "not json at all"}, ""},
        {"204", {204, {}, ""}, ""},
        {"large answer is not read", {200, {}, std::string(3 << 20, 'x')}, ""},
        {"refused", {403, {}, R"({"error":"forbidden"})"}, "vyn api 403: forbidden"},
    };
    Answer current;
    serveCurrent(svc, "POST", "/v1/topics/t_1/key-packages", current);
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        svc.clear_requests();
        current = k.answer;
        EXPECT_EQ(failure([&] { mcp::PutKeyPackage(c, Context(), "t_1", "d_1", "AAEC/+8="); }), k.failure);
        const auto seen = svc.requests();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].header("Authorization"), "Bearer sess-token");
        EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
        // The body is compact, with device_id before package, and the package text is passed
        // through as given.
        EXPECT_EQ(seen[0].body, R"({"device_id":"d_1","package":"AAEC/+8="})");
    }
}

// Account keys and topic keys do not stand in for a session. Both calls refuse before sending, as
// the empty request log shows.
TEST_F(DeviceCalls, NeedASession) {
    svc.on("POST", "/v1/me/devices", Answer{200, {}, R"({"device_id":"d"})"});
    svc.on("POST", "/v1/topics/t_1/key-packages", Answer{204, {}, ""});
    Client c = clientFor(svc);
    c.PublishToken = "vyn_ak_account";  // an account key is no session
    c.ReadToken = "vyn_ak_account";
    c.TopicKeys = std::map<std::string, std::string>{{"t_1", "topic-key"}};
    EXPECT_EQ(failure([&] { mcp::RegisterDevice(c, Context(), "ab", "l"); }), "no session: set VYN_SESSION");
    EXPECT_EQ(failure([&] { mcp::PutKeyPackage(c, Context(), "t_1", "d", "p"); }), "no session: set VYN_SESSION");
    EXPECT_TRUE(svc.requests().empty());
}

TEST(RawJSONQuote, EscapesForTheWire) {
    EXPECT_EQ(mcp::rawjson::Quote("a\"\\\n\t\x01<>&\u2028\u2029\u00e9"),
              R"("a\"\\\n\t\u0001\u003c\u003e\u0026\u2028\u2029)" "\u00e9\"");
    EXPECT_EQ(mcp::rawjson::Quote("\xff"), R"("\ufffd")");
}

}  // namespace
