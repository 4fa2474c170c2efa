// The HTTPS transport against a real TLS service.
#include "internal/mcp/http.h"

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <thread>

#include "tests/mcp/service_fixture.h"
#include "tests/support/run_cli.h"

namespace {

using namespace std::chrono_literals;
using mcp::Context;
using mcp::ContextError;
using mcp::Http;
using mcp::Request;
using testsupport::Answer;

using HttpTest = ServiceTest;

// Builds a bare GET with no headers and no body, so only what a test adds goes out.
Request get(const std::string& url) {
    Request r;
    r.Method = "GET";
    r.URL = url;
    return r;
}


TEST_F(HttpTest, SendsExactlyTheGivenRequest) {
    // Answer headers are read back with different casing below, so header lookup must ignore case.
    svc.on("POST", "/v1/echo", Answer{201, {{"X-Vyn-Crypto-Mode", "none"}, {"Content-Type", "text/plain"}}, "made"});
    Request r;
    r.Method = "POST";
    r.URL = url("/v1/echo?since=0");
    r.Header.Set("X-Vyn-Title", "first");
    r.Header.Set("x-vyn-title", "second");  // replaces, whatever the case
    r.Header.Set("Authorization", "Bearer tok");
    // 2 << 20 is 2 MiB.
    std::string body(2 << 20, 'b');  // large enough for a client to want "Expect: 100-continue"
    // The leading NUL checks that the body is sent by its size and not cut at the first zero byte.
    body[0] = '\0';
    r.Body = body;

    Http http;
    auto resp = http.Do(Context(), r);
    EXPECT_EQ(resp.Status, 201);
    EXPECT_EQ(resp.Body, "made");
    EXPECT_FALSE(resp.Truncated);
    EXPECT_EQ(resp.Header.Get("x-vyn-crypto-mode"), "none");
    EXPECT_EQ(resp.Header.Get("CONTENT-TYPE"), "text/plain");
    EXPECT_FALSE(resp.Header.Has("X-Absent"));

    auto seen = svc.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/v1/echo?since=0");
    EXPECT_EQ(seen[0].header("X-Vyn-Title"), "second");
    EXPECT_EQ(seen[0].header_count("X-Vyn-Title"), 1u);
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer tok");
    EXPECT_TRUE(seen[0].body == body);
    // No defaults of the transfer library sneak in.
    EXPECT_FALSE(seen[0].has_header("Accept"));
    EXPECT_FALSE(seen[0].has_header("Content-Type"));
    EXPECT_FALSE(seen[0].has_header("Expect"));
    EXPECT_FALSE(seen[0].has_header("User-Agent"));
}

// A POST with an empty body still states Content-Length: 0.
TEST_F(HttpTest, PostWithoutBodySendsZeroLength) {
    svc.on("POST", "/logout", Answer{204, {}, ""});
    Request r;
    r.Method = "POST";
    r.URL = url("/logout");
    auto resp = Http().Do(Context(), r);
    EXPECT_EQ(resp.Status, 204);
    auto seen = svc.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].header("Content-Length"), "0");
    EXPECT_EQ(seen[0].body, "");
}

// limit applies to success answers and errorLimit to error answers. Truncated is set only when
// bytes were left unread: a limit of 99999 on a 100000-byte body gives 99999 and true, while
// exactly 100000 gives false. A limit of 0 gives an empty but truncated body, and kNoLimit reads
// everything.
TEST_F(HttpTest, BodyLimits) {
    const std::string big(100000, 'z');
    svc.on("GET", "/ok", Answer{200, {}, big});
    svc.on("GET", "/err", Answer{500, {}, big});
    Http http;
    struct Case {
        const char* path;
        size_t limit, errorLimit;
        size_t want;
        bool truncated;
    } cases[] = {
        {"/ok", 65536, mcp::kNoLimit, 65536, true},
        {"/ok", 100000, 1, 100000, false},  // exactly the body: nothing was left unread
        {"/ok", 99999, mcp::kNoLimit, 99999, true},
        {"/ok", mcp::kNoLimit, 0, 100000, false},
        {"/err", 10, 65536, 65536, true},   // an error answer has its own limit
        {"/err", 10, 0, 0, true},
        {"/err", 10, mcp::kNoLimit, 100000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " limit " + std::to_string(c.limit));
        auto resp = http.Do(Context(), get(url(c.path)), c.limit, c.errorLimit);
        EXPECT_EQ(resp.Body.size(), c.want);
        EXPECT_EQ(resp.Truncated, c.truncated);
        EXPECT_TRUE(resp.BodyError.empty()) << resp.BodyError;
    }
}

TEST_F(HttpTest, DeadlineEndsADelayedAnswer) {
    svc.on("GET", "/slow", Answer{200, {}, "late", testsupport::kUntilReleased});
    Http http;
    auto start = std::chrono::steady_clock::now();
    try {
        http.Do(Context().WithTimeout(200ms), get(url("/slow")));
        FAIL() << "no failure";
    } catch (const ContextError& e) {
        EXPECT_STREQ(e.what(), "context deadline exceeded");
        EXPECT_TRUE(e.DeadlineExceeded());
    }
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 190ms);  // the transfer's waits are rounded to milliseconds
    EXPECT_LT(took, 20s);
}

TEST_F(HttpTest, CancellationFromAnotherThread) {
    svc.on("GET", "/slow", Answer{200, {}, "late", testsupport::kUntilReleased});
    Http http;
    auto ctx = Context().WithCancel();
    // Only the shared flag is captured, and it is set directly without Cancel(), so Do has to
    // notice a bare flag store while waiting.
    std::thread canceller([this, flag = ctx.CancelFlag()] {
        svc.wait_for_request("GET", "/slow");
        flag->store(true);  // what a signal handler does
    });
    auto start = std::chrono::steady_clock::now();
    std::string msg;
    bool canceled = false;
    try {
        // With a 30 s deadline, the quick end and the "canceled" message can only come from the
        // flag.
        http.Do(ctx.WithTimeout(30s), get(url("/slow")));
    } catch (const ContextError& e) {
        msg = e.what();
        canceled = e.Canceled();
    }
    canceller.join();
    EXPECT_EQ(msg, "context canceled");
    EXPECT_TRUE(canceled);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

TEST_F(HttpTest, EndedContextSendsNothing) {
    svc.on("GET", "/x", Answer{});
    Http http;
    auto canceled = Context().WithCancel();
    canceled.Cancel();
    EXPECT_EQ(failure([&] { http.Do(canceled, get(url("/x"))); }), "context canceled");
    // The deadline is already 1 ms in the past, so Do fails before connecting and the service
    // records nothing.
    auto expired = Context().WithDeadline(mcp::Clock::now() - 1ms);
    EXPECT_EQ(failure([&] { http.Do(expired, get(url("/x"))); }), "context deadline exceeded");
    EXPECT_TRUE(svc.requests().empty());
}

// A context derived with WithTimeout shares its parent's cancellation. WithCancel gives the child
// a flag of its own, which does not reach back to the parent. A later WithTimeout keeps the
// earlier deadline. The plain Context has no deadline, and its Cancel does nothing.
TEST(Context, DerivedContextsShareCancellationAndKeepTheEarlierDeadline) {
    auto parent = Context().WithCancel();
    auto child = parent.WithTimeout(1h);
    EXPECT_FALSE(child.Done());
    parent.Cancel();
    EXPECT_TRUE(child.Canceled());

    auto own = Context().WithCancel();
    auto grandchild = own.WithCancel();
    grandchild.Cancel();  // cancels itself, not the context it came from
    EXPECT_TRUE(grandchild.Canceled());
    EXPECT_FALSE(own.Canceled());

    auto tight = Context().WithTimeout(1s);
    auto looser = tight.WithTimeout(1h);
    EXPECT_EQ(looser.Deadline(), tight.Deadline());
    EXPECT_FALSE(Context().Deadline().has_value());
    Context().Cancel();  // no flag: nothing happens
}

TEST_F(HttpTest, UntrustedCertificateFailsWithoutLeakingHeaders) {
    ::unsetenv("SSL_CERT_FILE");
    svc.on("GET", "/x", Answer{});
    Request r = get(url("/x"));
    r.Header.Set("Authorization", "Bearer vyn_secret_token");
    std::string msg = failure([&] { Http().Do(Context(), r); });
    EXPECT_EQ(msg.rfind("Get \"" + url("/x") + "\": ", 0), 0u) << msg;
    EXPECT_EQ(msg.find("vyn_secret_token"), std::string::npos) << msg;
    EXPECT_TRUE(svc.requests().empty());
}

TEST_F(HttpTest, TrustFromSslCertDir) {
    ::unsetenv("SSL_CERT_FILE");
    svc.on("GET", "/x", Answer{200, {}, "ok"});
    // A certificate directory names each certificate by its subject hash.
    testsupport::TempDir dir;
    FILE* f = std::fopen(svc.ca_file().c_str(), "r");
    ASSERT_NE(f, nullptr);
    X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    ASSERT_NE(cert, nullptr);
    char name[32];
    // OpenSSL looks certificates up in a directory by the subject-name hash as eight hex digits
    // plus ".0"; 32 bytes easily hold the 11 characters with their terminator.
    std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(cert));
    X509_free(cert);
    std::filesystem::copy_file(svc.ca_file(), dir.path() + "/" + name);
    ::setenv("SSL_CERT_DIR", dir.path().c_str(), 1);
    auto resp = Http().Do(Context(), get(url("/x")));
    ::unsetenv("SSL_CERT_DIR");
    EXPECT_EQ(resp.Body, "ok");
}

TEST_F(HttpTest, ConnectionRefusedFailsCleanly) {
    int port;
    {
        testsupport::TestService gone;
        port = gone.port();
    }
    const std::string target = "https://localhost:" + std::to_string(port) + "/v1/topics";
    Request r;
    r.Method = "POST";
    r.URL = target;
    r.Body = "x";
    std::string msg;
    try {
        Http().Do(Context().WithTimeout(10s), r);
    } catch (const ContextError& e) {
        FAIL() << "a refused connection is no context failure: " << e.what();
    } catch (const std::runtime_error& e) {
        msg = e.what();
    }
    EXPECT_EQ(msg.rfind("Post \"" + target + "\": ", 0), 0u) << msg;
    // The 9 bytes are 'Post "' and '": '; the message must also carry at least one byte of reason.
    EXPECT_GT(msg.size(), target.size() + 9);
}

// A 302 comes back to the caller as is, and /to is never requested.
TEST_F(HttpTest, RedirectsAreNotFollowed) {
    svc.on("GET", "/from", Answer{302, {{"Location", "/to"}}, ""});
    svc.on("GET", "/to", Answer{200, {}, "moved"});
    auto resp = Http().Do(Context(), get(url("/from")));
    EXPECT_EQ(resp.Status, 302);
    EXPECT_EQ(resp.Header.Get("Location"), "/to");
    EXPECT_EQ(svc.requests().size(), 1u);
}

TEST_F(HttpTest, RefusedBeforeSending) {
    svc.on("GET", "/x", Answer{});
    Http http;
    // A plain http URL is refused before any connection is made.
    Request plain = get("http://localhost:" + std::to_string(svc.port()) + "/x");
    EXPECT_NE(failure([&] { http.Do(Context(), plain); }), "");

    Request injected = get(url("/x"));
    // The CR LF in the value is rejected. The message names the header but never quotes the value.
    injected.Header.Set("X-Vyn-Title", "a\r\nAuthorization: Bearer stolen");
    std::string msg = failure([&] { http.Do(Context(), injected); });
    EXPECT_NE(msg.find("invalid header field value for \"X-Vyn-Title\""), std::string::npos) << msg;
    EXPECT_EQ(msg.find("stolen"), std::string::npos) << msg;

    EXPECT_NE(failure([&] { http.Do(Context(), get(url("/x\n"))); }), "");
    // A space in the host and an out-of-range port each make CheckURL throw.
    EXPECT_NE(failure([&] { mcp::CheckURL("https://exa mple.com:99999999/"); }), "");
    EXPECT_TRUE(svc.requests().empty());
}

// The path goes out byte for byte: dot segments stay, escapes stay escaped.
// A "%" that starts no escape (outside the query) makes the URL unusable.
TEST_F(HttpTest, PathsAreSentAsBuilt) {
    struct Case {
        std::string path;
        std::string target;   // what the service saw; "" when nothing may be sent
        std::string failure;  // the failure after the quoted URL
    };
    const Case cases[] = {
        {"/v1/messages/../../me/body", "/v1/messages/../../me/body", ""},
        {"/a/./b/../c/.", "/a/./b/../c/.", ""},
        {"/a%2F..%2fb", "/a%2F..%2fb", ""},
        {"/q?x=%zz&y=..", "/q?x=%zz&y=..", ""},
        {"/a%zz/b", "", ": invalid URL escape \"%zz\""},
        {"/a%4", "", ": invalid URL escape \"%4\""},
        {"/a%", "", ": invalid URL escape \"%\""},
        {"/a#%zz", "", ": invalid URL escape \"%zz\""},
    };
    Http http;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        svc.clear_requests();
        // The path is registered without its query. For failing cases target is empty and the
        // registration is never hit.
        svc.on("GET", c.target.substr(0, c.target.find('?')), Answer{200, {}, "ok"});
        const std::string msg = failure([&] { http.Do(Context(), get(url(c.path))); });
        if (c.target.empty()) {
            // Escapes are checked in the path and the fragment but not in the query, so "/q?x=%zz"
            // is sent while "/a#%zz" fails.
            EXPECT_EQ(msg, "parse \"" + url(c.path) + "\"" + c.failure);
            EXPECT_TRUE(svc.requests().empty());
        } else {
            EXPECT_EQ(msg, "");
            ASSERT_EQ(svc.requests().size(), 1u);
            EXPECT_EQ(svc.requests()[0].target, c.target);
        }
    }
}

// One Http object is reused for three calls, and each reaches the service.
TEST_F(HttpTest, OneClientServesSeveralRequests) {
    svc.on("GET", "/a", Answer{200, {}, "1"});
    Http http;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(http.Do(Context(), get(url("/a"))).Body, "1");
    EXPECT_EQ(svc.requests().size(), 3u);
}

}  // namespace
