// Device-code login, login status and logout against a real HTTPS service,
// with the login's waits and clock replaced so that no test sleeps.
#include "internal/cli/auth.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <filesystem>
#include <sstream>
#include <sys/stat.h>
#include <thread>

#include "tests/cli/test_util.h"
#include "tests/mcp/service_fixture.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Answer;
using testsupport::SeenRequest;

// A session store in memory that records what it is asked to do.
class FakeStore : public cli::Store {
public:
    // Load returns this session, Save replaces it with source "file", and Delete clears it; empty
    // means nothing is stored.
    std::optional<cli::Stored> stored;
    // Each error is rethrown by its method before that method changes any state, so a failing Save
    // records nothing and a failing Load leaves stored as it was.
    std::exception_ptr loadError, saveError, deleteError;
    // Every successful Save in call order, as (session, API base), so a test can tell whether
    // Login or Status re-saved a session.
    std::vector<std::pair<std::string, std::string>> saves;
    int deletes = 0;

    // The call is counted before the possible rethrow, so a Delete that fails still shows up as
    // deletes == 1; LogoutIgnoresAFailedDeleteAndNeedsNoStore relies on this.
    void Delete() override {
        ++deletes;
        if (deleteError) std::rethrow_exception(deleteError);
        stored.reset();
    }
    cli::Stored Load() override {
        if (loadError) std::rethrow_exception(loadError);
        // An empty store reports ErrSessionNotFound, which the tests below expect Login and Status
        // to treat as nothing stored rather than as a failure.
        if (!stored) throw cli::ErrSessionNotFound;
        return *stored;
    }
    // The returned "file" is the source name that reappears as "source":"file" in the status
    // documents.
    std::string Save(const std::string& session, const std::string& apiBase) override {
        if (saveError) std::rethrow_exception(saveError);
        saves.emplace_back(session, apiBase);
        stored = cli::Stored{session, "file", apiBase};
        return "file";
    }
};

// The map is moved into the lambda, so the lookup owns its copy. A name that is not set reads as
// the empty string, so an unset variable and an empty one look the same to the code under test.
cli::EnvLookup envOf(std::map<std::string, std::string> vars) {
    return [vars = std::move(vars)](const std::string& name) {
        auto it = vars.find(name);
        return it == vars.end() ? std::string() : it->second;
    };
}

// Runs f and returns the Error it throws; fails the test on anything else.
template <class F>
cli::Error errorOf(F&& f) {
    // Returns a default Error after recording a failure when f throws something else or returns
    // normally, so the caller's later expectations also fail instead of the test crashing.
    try {
        f();
    } catch (const cli::Error& e) {
        return e;
    } catch (const std::exception& e) {
        ADD_FAILURE() << "not an Error: " << e.what();
        return {};
    }
    ADD_FAILURE() << "no failure";
    return {};
}

// A reply with no extra headers and the body sent verbatim; tests pass JSON text, or non-JSON text
// to exercise rejection.
Answer json(int status, const std::string& body) { return Answer{status, {}, body}; }

size_t countPath(const std::vector<SeenRequest>& seen, const std::string& path) {
    size_t n = 0;
    // Targets are compared exactly, and the bool adds 1 or 0; e.g. two device polls and one /v1/me
    // give countPath(seen, "/v1/auth/device/token") == 2.
    for (const auto& r : seen) n += r.target == path;
    return n;
}

// No token or device code in what the user or a program sees.
void expectNoSecret(const std::string& text) { EXPECT_EQ(text.find("SECRET"), std::string::npos) << text; }

// A service test with an HTTP client of its own, closed before the service
// stops (a connection kept open would hold up the service's shutdown).
class HttpServiceTest : public ServiceTest {
protected:
    // Shared because LoginTest hands the same client to rt.HTTP, while doJSON and Status take the
    // raw pointer.
    std::shared_ptr<mcp::Http> http = std::make_shared<mcp::Http>();
};

// ---- doJSON ----

using DoJSON = HttpServiceTest;

// The base ends in "//" and the path starts with "/", yet the target must be exactly "/v1/x", so
// doJSON joins them without doubling the slash. The third case shows a POST without a body sends
// no Content-Type and an empty body.
TEST_F(DoJSON, HeadersBodyAndURL) {
    svc.on("POST", "/v1/x", json(200, "{}"));
    svc.on("GET", "/v1/x", json(200, "{}"));
    struct Case {
        std::string method, token;
        std::optional<nlohmann::json> body;
        std::string wantBody;
    } cases[] = {
        {"POST", "", nlohmann::json{{"client", "vyn-cli"}}, R"({"client":"vyn-cli"})"},
        {"GET", "tok", std::nullopt, ""},
        {"POST", "tok", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        // Cleared per case so seen holds exactly the one request of this case.
        svc.clear_requests();
        const int status = cli::doJSON(mcp::Context(), http.get(), svc.base() + "//", c.method, "/v1/x", c.token, c.body, {});
        EXPECT_EQ(status, 200);
        const auto seen = svc.requests();
        ASSERT_EQ(seen.size(), 1u);
        const auto& r = seen[0];
        EXPECT_EQ(r.method, c.method);
        EXPECT_EQ(r.target, "/v1/x");
        EXPECT_EQ(r.header("User-Agent"), "vyn-cli/0.3.7");
        EXPECT_EQ(r.header("Accept"), "application/json");
        // Content-Type follows the presence of a body, not the method, and Authorization follows a
        // non-empty token.
        EXPECT_EQ(r.has_header("Content-Type"), c.body.has_value());
        if (c.body) {
            EXPECT_EQ(r.header("Content-Type"), "application/json");
        }
        EXPECT_EQ(r.has_header("Authorization"), !c.token.empty());
        if (!c.token.empty()) {
            EXPECT_EQ(r.header("Authorization"), "Bearer " + c.token);
        }
        EXPECT_EQ(r.body, c.wantBody);
    }
}

// The reply record takes a JSON object of the right shape and nothing else;
// the status is returned whatever it is.
TEST_F(DoJSON, ReplyIsDecodedOnlyWhenItFits) {
    // The reply is over 70000 bytes, more than 64 KiB (65536), so the cut text no longer parses
    // and the sentinels stay "unset" and -1.
    const std::string big = R"({"error":"too_big","pad":")" + std::string(70000, 'x') + R"("})";
    struct Case {
        const char* name;
        Answer answer;
        std::string wantError;
        long long wantNumber;
    } cases[] = {
        {"object", json(503, R"({"error":"busy","n":7,"other":[1]})"), "busy", 7},
        {"not JSON", json(200, "<html>"), "unset", -1},
        {"array", json(200, R"(["error"])"), "unset", -1},
        {"a member of another type", json(200, R"({"error":"x","n":"7"})"), "unset", -1},
        {"a float where an integer goes", json(200, R"({"error":"x","n":7.5})"), "unset", -1},
        {"cut at 64 KiB", json(200, big), "unset", -1},
        {"empty", json(204, ""), "unset", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A path of its own per case, from the case's index (/r/0 … /r/6), so each registered
        // answer stays reachable when registrations accumulate.
        const std::string path = "/r/" + std::to_string(&c - cases);
        svc.on("GET", path, c.answer);
        // Sentinels that survive whenever the reply is not decoded into the record.
        std::string error = "unset";
        long long n = -1;
        const int status = cli::doJSON(mcp::Context(), http.get(), svc.base(), "GET", path, "",
                                       std::nullopt, [&](const nlohmann::json& doc) {
                                           // The reads go into copies and both are committed only
                                           // after both calls return, so if either read throws on
                                           // a mistyped member neither value is written; that is
                                           // how the "another type" case keeps "unset" although
                                           // its "error" member is a string.
                                           std::string e = error;
                                           long long v = n;
                                           cli::ReadText(doc, "error", e);
                                           cli::ReadInt(doc, "n", v);
                                           error = e;
                                           n = v;
                                       });
        // The status comes back as served even when nothing is decoded, e.g. 204 for the empty
        // body and 503 for the object that does decode.
        EXPECT_EQ(status, c.answer.status);
        EXPECT_EQ(error, c.wantError);
        EXPECT_EQ(n, c.wantNumber);
    }
}

TEST_F(DoJSON, CallerCancellationEndsTheRequestWithTheCallersFailure) {
    // kUntilReleased holds the reply back, so only the cancellation can end the request.
    svc.on("GET", "/slow", Answer{200, {}, "{}", testsupport::kUntilReleased});
    const mcp::Context ctx = mcp::Context().WithCancel();
    std::thread canceller([&] {
        // Cancelling only once the request has reached the service tests cancellation of a request
        // in flight, not one refused up front.
        svc.wait_for_request("GET", "/slow");
        ctx.Cancel();
    });
    const auto start = mcp::Clock::now();
    try {
        cli::doJSON(ctx, http.get(), svc.base(), "GET", "/slow", "", std::nullopt, {});
        ADD_FAILURE() << "no failure";
    } catch (const mcp::ContextError& e) {
        // The failure is the context's own (Canceled() is true), not a transport error from the
        // dropped connection.
        EXPECT_TRUE(e.Canceled());
    }
    canceller.join();
    EXPECT_LT(mcp::Clock::now() - start, 20s);
}

// ---- the status document ----

TEST(StatusDoc, MembersInOrderEmptyOnesLeftOutNoHTMLEscaping) {
    cli::StatusDoc d = cli::statusObject("a<b>&c@example.com", "acc_1", "2030-01-01T00:00:00Z", "stored", "file");
    EXPECT_EQ(cli::StatusJSON(d),
              R"({"logged_in":true,"email":"a<b>&c@example.com","account_id":"acc_1",)"
              R"("expires_at":"2030-01-01T00:00:00Z","mode":"stored","source":"file"})");
    // A default document has only logged_in false: empty members are left out rather than written
    // as "".
    EXPECT_EQ(cli::StatusJSON(cli::StatusDoc{}), R"({"logged_in":false})");
    std::ostringstream out;
    // writeJSON adds one newline after the document, which the Status tests expect at the end of
    // out.
    cli::writeJSON(&out, cli::StatusDoc{});
    EXPECT_EQ(out.str(), "{\"logged_in\":false}\n");
    cli::writeJSON(nullptr, cli::StatusDoc{});  // no writer: nothing, no failure
}

TEST(WidenInterval, FiveMoreUpToSixty) {
    // The result is the input plus 5 seconds, held within 5 to 60: 55 + 5 = 60, 60 stays 60, 90 is
    // lowered to 60, and -20 + 5 = -15 is raised to 5.
    EXPECT_EQ(cli::widenInterval(5s), 10s);
    EXPECT_EQ(cli::widenInterval(55s), 60s);
    EXPECT_EQ(cli::widenInterval(60s), 60s);
    EXPECT_EQ(cli::widenInterval(90s), 60s);
    EXPECT_EQ(cli::widenInterval(-20s), 5s);
}

TEST(SleepContext, EndsEarlyWhenTheContextIsCancelled) {
    // A 30-second sleep cancelled after about 50 ms must throw ContextError well before the
    // 15-second bound.
    const mcp::Context ctx = mcp::Context().WithCancel();
    std::thread canceller([&] {
        std::this_thread::sleep_for(50ms);
        ctx.Cancel();
    });
    const auto start = mcp::Clock::now();
    EXPECT_THROW(cli::SleepContext(ctx, 30s), mcp::ContextError);
    canceller.join();
    EXPECT_LT(mcp::Clock::now() - start, 15s);
    // Zero and negative durations return without waiting and without throwing.
    cli::SleepContext(mcp::Context(), 0ms);   // returns at once
    cli::SleepContext(mcp::Context(), -5ms);  // likewise
}

// ---- login ----

// A login against the test service with a clock that moves only when the
// login waits, and a record of the waits and of the links opened.
class LoginTest : public HttpServiceTest {
protected:
    // The clock is now, advanced only by rt.Sleep, so Login's waits and any deadline it computes
    // from rt.Now cost no real time. The handlers capture this and read the fields when a request
    // arrives, so a test can change codeReply, pollQueue or me after SetUp.
    void SetUp() override {
        HttpServiceTest::SetUp();
        rt.HTTP = http;
        rt.Now = [this] { return now; };
        rt.Sleep = [this](const mcp::Context&, std::chrono::milliseconds d) {
            // The cast to whole seconds truncates; every interval these tests use is a whole
            // number of seconds.
            sleeps.push_back(std::chrono::duration_cast<std::chrono::seconds>(d));
            now += d;
        };
        rt.OpenURL = [this](const std::string& url) { opened.push_back(url); };
        // Routed through the me member so a test can replace the account answer after SetUp.
        svc.on("GET", "/v1/me", [this](const SeenRequest& r) { return me(r); });
        svc.on("POST", "/v1/auth/device/code", [this](const SeenRequest&) {
            // The handlers run on the service's threads while the test thread sets answers, hence
            // the lock.
            std::lock_guard<std::mutex> lk(mu);
            return codeReply;
        });
        svc.on("POST", "/v1/auth/device/token", [this](const SeenRequest&) {
            std::lock_guard<std::mutex> lk(mu);
            // With no answers queued a poll gets a 500 without a body, which EndsOfThePoll shows
            // ends the login as request_failed.
            if (pollQueue.empty()) return json(500, "");
            Answer a = pollQueue.front();
            // The last answer is never removed, so {kPending} answers every poll with
            // authorization_pending until the login stops polling.
            if (pollQueue.size() > 1) pollQueue.pop_front();
            return a;
        });
    }

    // The account read: by default every token is accepted.
    std::function<Answer(const SeenRequest&)> me = [](const SeenRequest&) {
        // The email printed as the last line of a successful login comes from this reply.
        return json(200, R"({"account_id":"acc_1","email":"me@example.com"})");
    };

    // The device-code answer: a fixed code and link with extra members.
    void codeAnswer(const std::string& extra) {
        std::lock_guard<std::mutex> lk(mu);
        // extra is spliced in before the closing brace, so it must start with a comma, e.g.
        // R"(,"interval":1)". With "" the code has neither expires_in nor interval, so waits are 5
        // seconds and the expiry line reads 0 minutes. The device code holds "SECRET" so
        // expectNoSecret catches it if printed.
        codeReply = json(200, R"({"device_code":"dev_SECRET","user_code":"ABCD-EFGH",)"
                              R"("verification_uri_complete":"https://verify.example/d?c=ABCD-EFGH")" +
                                  extra + "}");
    }
    // The poll answers in order; the last one repeats.
    void pollAnswers(const std::vector<Answer>& answers) {
        std::lock_guard<std::mutex> lk(mu);
        // The whole queue is replaced, so cases that reuse the fixture start from their own
        // answers only.
        pollQueue.assign(answers.begin(), answers.end());
    }

    // Guards codeReply and pollQueue against the service threads that read them.
    std::mutex mu;
    Answer codeReply;
    std::deque<Answer> pollQueue;

    void login(std::map<std::string, std::string> env = {}) {
        // Every test here uses the same fake store, output and warning streams, and the fixture's
        // cancellable context.
        cli::Login(ctx, svc.base(), envOf(std::move(env)), &store, out, rt, &warn);
    }
    cli::Error loginError(std::map<std::string, std::string> env = {}) {
        return errorOf([&] { login(std::move(env)); });
    }
    // Counts only since the last clear_requests, which EndsOfThePoll calls before each case.
    size_t polls() const { return countPath(svc.requests(), "/v1/auth/device/token"); }

    // Cancellable so the interrupt tests can end a login in progress; cancelling it ends every
    // later login of the same test.
    mcp::Context ctx = mcp::Context().WithCancel();
    cli::Runtime rt;
    // Starts at the clock's epoch; only the fake Sleep moves it.
    mcp::Clock::time_point now{};
    std::vector<std::chrono::seconds> sleeps;
    std::vector<std::string> opened;
    FakeStore store;
    std::ostringstream out, warn;
};

// Both keep-waiting answers are 400 replies carrying only an error code; the approval is a 200
// carrying the session.
const Answer kPending = json(400, R"({"error":"authorization_pending"})");
const Answer kSlowDown = json(400, R"({"error":"slow_down"})");
const Answer kApproved = json(200, R"({"session":"sess_SECRET"})");

// interval 2: waits of 2, 2 and 2 seconds precede the two pending polls and the slow_down poll;
// slow_down widens 2 to 7, and the fourth poll after 7 seconds is approved. A wait precedes every
// poll, the first included. expires_in 600 prints as 10 minutes.
TEST_F(LoginTest, ApprovedAfterPendingAndSlowDown) {
    codeAnswer(R"(,"expires_in":600,"interval":2)");
    pollAnswers({kPending, kPending, kSlowDown, kApproved});
    login();

    EXPECT_EQ(out.str(), "ABCD-EFGH\nhttps://verify.example/d?c=ABCD-EFGH\nexpires in 10 minutes\nme@example.com\n");
    EXPECT_EQ(warn.str(), "");
    EXPECT_EQ(sleeps, (std::vector<std::chrono::seconds>{2s, 2s, 2s, 7s}));
    EXPECT_EQ(opened, std::vector<std::string>{"https://verify.example/d?c=ABCD-EFGH"});
    ASSERT_EQ(store.saves.size(), 1u);
    EXPECT_EQ(store.saves[0].first, "sess_SECRET");
    EXPECT_EQ(store.saves[0].second, svc.base());

    const auto seen = svc.requests();
    // One device-code request, four polls, then one /v1/me with the new session to find the email
    // to print.
    ASSERT_EQ(seen.size(), 6u);
    EXPECT_EQ(seen[0].target, "/v1/auth/device/code");
    EXPECT_EQ(seen[0].body, R"({"client":"vyn-cli"})");
    for (int i = 1; i <= 4; ++i) {
        EXPECT_EQ(seen[i].target, "/v1/auth/device/token");
        EXPECT_EQ(seen[i].body, R"({"device_code":"dev_SECRET"})");
        // The polls are sent without a token; the device code in the body is what identifies the
        // login.
        EXPECT_FALSE(seen[i].has_header("Authorization"));
    }
    EXPECT_EQ(seen[5].target, "/v1/me");
    EXPECT_EQ(seen[5].header("Authorization"), "Bearer sess_SECRET");
    expectNoSecret(out.str() + warn.str());
}

// The wait before each poll: 5 seconds when the service gives less than 1,
// 5 more per "slow_down" up to 60, unchanged by "authorization_pending".
TEST_F(LoginTest, WaitsBetweenPolls) {
    struct Case {
        std::string interval;
        std::vector<Answer> answers;
        std::vector<std::chrono::seconds> want;
    } cases[] = {
        {"", {kPending, kApproved}, {5s, 5s}},
        {R"(,"interval":0)", {kSlowDown, kPending, kApproved}, {5s, 10s, 10s}},
        {R"(,"interval":-3)", {kApproved}, {5s}},
        {R"(,"interval":1)", {kPending, kApproved}, {1s, 1s}},
        {R"(,"interval":90)", {kPending, kSlowDown, kSlowDown, kApproved}, {90s, 90s, 60s, 60s}},
        {"",
         {kSlowDown, kSlowDown, kSlowDown, kSlowDown, kSlowDown, kSlowDown, kSlowDown, kSlowDown, kSlowDown, kSlowDown,
          kSlowDown, kSlowDown, kApproved},
         {5s, 10s, 15s, 20s, 25s, 30s, 35s, 40s, 45s, 50s, 55s, 60s, 60s}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("interval member: " + c.interval);
        codeAnswer(c.interval);
        pollAnswers(c.answers);
        // Only the waits are reset per case; the fake clock keeps running across cases.
        sleeps.clear();
        // No store is passed, so the approved session is not saved and the login still finishes
        // without error.
        cli::Login(ctx, svc.base(), envOf({}), nullptr, out, rt, &warn);
        EXPECT_EQ(sleeps, c.want);
    }
}

TEST_F(LoginTest, EndsOfThePoll) {
    struct Case {
        const char* name;
        Answer answer;
        std::string want;
    } cases[] = {
        {"refused", json(400, R"({"error":"access_denied"})"), R"({"error":"access_denied"})"},
        {"expired, status 200", json(200, R"({"error":"expired_token"})"), R"({"error":"expired_token"})"},
        {"rate limited", json(429, R"({"error":"whatever"})"), R"({"error":"rate_limited"})"},
        {"500 without a code", json(500, ""), R"({"error":"request_failed"})"},
        {"200 without a session", json(200, "{}"), R"({"error":"request_failed"})"},
        {"another code", json(400, R"({"error":" odd_state "})"), R"({"error":"odd_state"})"},
        {"a code holding a token", json(400, R"({"error":"vyn_sess_SECRET"})"), R"({"error":"request_failed"})"},
        {"a code of 65 bytes", json(400, R"({"error":")" + std::string(65, 'e') + "\"}"),
         R"({"error":"request_failed"})"},
    };
    codeAnswer("");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pollAnswers({c.answer});
        svc.clear_requests();
        const cli::Error e = loginError();
        EXPECT_EQ(e.String(), c.want);
        EXPECT_EQ(e.Exit, 1);
        // Each of these answers ends the polling at once: exactly one poll, no retry, and nothing
        // saved.
        EXPECT_EQ(polls(), 1u);
        EXPECT_TRUE(store.saves.empty());
    }
}

TEST_F(LoginTest, DeviceCodeRefused) {
    struct Case {
        const char* name;
        Answer answer;
        std::string want;
    } cases[] = {
        {"429", json(429, ""), R"({"error":"rate_limited"})"},
        {"no device code", json(200, R"({"user_code":"u"})"), R"({"error":"request_failed"})"},
        {"a code with an error", json(200, R"({"device_code":"d","error":"client_blocked"})"),
         R"({"error":"client_blocked"})"},
        {"400 with a code", json(400, R"({"error":"bad_client"})"), R"({"error":"bad_client"})"},
        {"201 with a device code", json(201, R"({"device_code":"d"})"), R"({"error":"request_failed"})"},
        {"not JSON", json(200, "device_code=d"), R"({"error":"request_failed"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // codeReply is read on the service threads, so it is set under the lock.
            std::lock_guard<std::mutex> lk(mu);
            codeReply = c.answer;
        }
        out.str("");
        EXPECT_EQ(loginError().String(), c.want);
        // Nothing is printed until a device code is accepted.
        EXPECT_EQ(out.str(), "");
    }
    // No case reaches polling: no poll and no wait.
    EXPECT_EQ(polls(), 0u);
    EXPECT_TRUE(sleeps.empty());
}

TEST_F(LoginTest, ExpiryLineAndLocalDeadline) {
    // 61 seconds: "2 minutes"; the third wait passes the deadline, which is
    // tested before polling, so only two polls are made.
    codeAnswer(R"(,"expires_in":61,"interval":30)");
    // Only pending answers, so only the local deadline ends the login. Deadline 61 s: waits end at
    // 30 (poll), 60 (poll) and 90, past 61, so expired_token without a third poll.
    pollAnswers({kPending});
    EXPECT_EQ(loginError().String(), R"({"error":"expired_token"})");
    EXPECT_EQ(out.str(), "ABCD-EFGH\nhttps://verify.example/d?c=ABCD-EFGH\nexpires in 2 minutes\n");
    EXPECT_EQ(polls(), 2u);
    EXPECT_EQ(sleeps.size(), 3u);
}

TEST_F(LoginTest, NoLocalDeadlineWithoutExpiry) {
    // expires_in 0 still prints a "0 minutes" line but sets no deadline: 600-second waits go on
    // until the service itself says expired_token on the fourth poll.
    codeAnswer(R"(,"expires_in":0,"interval":600)");
    pollAnswers({kPending, kPending, kPending, json(400, R"({"error":"expired_token"})")});
    EXPECT_EQ(loginError().String(), R"({"error":"expired_token"})");
    EXPECT_NE(out.str().find("\nexpires in 0 minutes\n"), std::string::npos);
    EXPECT_EQ(polls(), 4u);
}

TEST_F(LoginTest, BrowserIsOptionalAndItsFailureIgnored) {
    codeAnswer(R"(,"interval":1)");
    pollAnswers({kApproved});
    // With NoBrowser set OpenURL is never called.
    rt.NoBrowser = true;
    login();
    EXPECT_TRUE(opened.empty());

    rt.NoBrowser = false;
    // An opener that throws does not end the login or change its output.
    rt.OpenURL = [](const std::string&) { throw std::runtime_error("no browser here"); };
    out.str("");
    cli::Login(ctx, svc.base(), envOf({}), nullptr, out, rt, &warn);
    // No expires_in in this code answer, hence "0 minutes".
    EXPECT_EQ(out.str(), "ABCD-EFGH\nhttps://verify.example/d?c=ABCD-EFGH\nexpires in 0 minutes\nme@example.com\n");
}

TEST_F(LoginTest, NewSessionThatTheServiceRejectsStaysSaved) {
    codeAnswer(R"(,"interval":1)");
    pollAnswers({kApproved});
    // The session is saved before it is checked with /v1/me, so a rejection reports mode "stored"
    // and the new session stays saved.
    me = [](const SeenRequest&) { return json(401, R"({"error":"revoked"})"); };
    EXPECT_EQ(loginError().String(), R"({"error":"unauthorized","mode":"stored"})");
    ASSERT_EQ(store.saves.size(), 1u);
    EXPECT_EQ(store.saves[0].first, "sess_SECRET");
}

TEST_F(LoginTest, SaveFailureEndsTheLogin) {
    codeAnswer(R"(,"interval":1)");
    pollAnswers({kApproved});
    // The store's own exception escapes unchanged, not as an Error, and /v1/me is never asked,
    // which shows saving comes before the account check.
    store.saveError = std::make_exception_ptr(std::runtime_error("mkdir /state/vyn: permission denied"));
    try {
        login();
        ADD_FAILURE() << "no failure";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "mkdir /state/vyn: permission denied");
    }
    EXPECT_EQ(countPath(svc.requests(), "/v1/me"), 0u);
}

TEST_F(LoginTest, StoredSessionStillAcceptedSkipsTheFlow) {
    // expires_at is taken from the session marked current, not the first one listed.
    svc.on("GET", "/v1/me/sessions",
           json(200, R"({"sessions":[{"expires_at":"old","current":false},{"expires_at":"2031-05-01","current":true}]})"));
    store.stored = cli::Stored{"stored_SECRET", "file", ""};
    // A stored session that is still accepted ends the login early with the status document.
    // VYN_SESSION in the environment only produces the warning below; the stored session is the
    // one used.
    login({{"VYN_SESSION", "env_SECRET"}});

    EXPECT_EQ(out.str(), R"({"logged_in":true,"email":"me@example.com","account_id":"acc_1","expires_at":"2031-05-01",)"
                         R"("mode":"stored","source":"file"})"
                         "\n");
    EXPECT_EQ(warn.str(), "warning: active mode is unchanged (session, env:VYN_SESSION)\n");
    EXPECT_EQ(countPath(svc.requests(), "/v1/auth/device/code"), 0u);
    // A session saved without its API base gets the current one.
    ASSERT_EQ(store.saves.size(), 1u);
    EXPECT_EQ(store.saves[0], std::make_pair(std::string("stored_SECRET"), svc.base()));
    // Every request, /v1/me and /v1/me/sessions, carries the stored session, never the
    // environment's.
    for (const auto& r : svc.requests()) EXPECT_EQ(r.header("Authorization"), "Bearer stored_SECRET");
    expectNoSecret(out.str() + warn.str());
}

TEST_F(LoginTest, StoredSessionRejectedRunsTheFlowAndIsReplaced) {
    store.stored = cli::Stored{"old_SECRET", "file", svc.base()};
    me = [](const SeenRequest& r) {
        // Only the old session is refused; the new one is accepted and its email printed.
        if (r.header("Authorization") == "Bearer old_SECRET") return json(401, R"({"error":"expired"})");
        return json(200, R"({"email":"new@example.com"})");
    };
    codeAnswer(R"(,"interval":1)");
    pollAnswers({kApproved});
    login();
    EXPECT_NE(out.str().find("\nnew@example.com\n"), std::string::npos);
    ASSERT_EQ(store.saves.size(), 1u);
    EXPECT_EQ(store.saves[0].first, "sess_SECRET");
    // The new session replaces the refused one in the store.
    EXPECT_EQ(store.stored->Session, "sess_SECRET");
}

TEST_F(LoginTest, StoredSessionOfAnotherBaseIsRefusedWithoutRequests) {
    // A session saved for another API base is refused before any request, so its token never
    // reaches this service.
    store.stored = cli::Stored{"old_SECRET", "file", "https://elsewhere.example"};
    const cli::Error e = loginError();
    EXPECT_EQ(e.Code, "api_base_mismatch");
    EXPECT_EQ(e.Mode, "stored");
    EXPECT_TRUE(svc.requests().empty());
    expectNoSecret(e.String());
}

TEST_F(LoginTest, UnreadableSessionFileStartsTheFlow) {
    // For login an unreadable session file is not fatal: it is treated as no session and the
    // device flow runs.
    store.loadError = std::make_exception_ptr(std::runtime_error("invalid JSON"));
    codeAnswer(R"(,"interval":1)");
    pollAnswers({kApproved});
    login();
    EXPECT_EQ(store.saves.size(), 1u);
}

TEST_F(LoginTest, CredentialConflictComesFirst) {
    store.stored = cli::Stored{"s", "file", ""};
    // A publish key and a secret key set together are refused before the store or the service is
    // consulted.
    const cli::Error e = loginError({{"VYN_PUBLISH_KEY", "a"}, {"VYN_SK", "b"}});
    EXPECT_EQ(e.String(), R"({"error":"credential_conflict"})");
    EXPECT_TRUE(svc.requests().empty());
}

TEST_F(LoginTest, InterruptDuringTheWaitIsSilent) {
    codeAnswer(R"(,"interval":5)");
    pollAnswers({kPending});
    // A wait that ends with a ContextError ends the login silently with exit 1 and no error text.
    rt.Sleep = [](const mcp::Context&, std::chrono::milliseconds) { throw mcp::ContextError(false); };
    const cli::Error e = loginError();
    EXPECT_TRUE(e.Silent);
    EXPECT_EQ(e.Exit, 1);
    EXPECT_EQ(e.String(), "");
    // The wait comes before the first poll, so no poll is made.
    EXPECT_EQ(polls(), 0u);
}

// A poll that the service is slow to answer ends as soon as the login's
// context is cancelled (the real wait of one second comes first).
TEST_F(LoginTest, InterruptDuringAPollIsSilentAndPrompt) {
    codeAnswer(R"(,"interval":1)");
    pollAnswers({Answer{400, {}, R"({"error":"authorization_pending"})", testsupport::kUntilReleased}});
    // No fake Sleep, so the login uses its real one-second wait before polling.
    rt.Sleep = nullptr;
    std::thread canceller([&] {
        // Cancelled only once the poll, held back by kUntilReleased, has reached the service.
        svc.wait_for_request("POST", "/v1/auth/device/token");
        ctx.Cancel();
    });
    const auto start = mcp::Clock::now();
    const cli::Error e = loginError();
    canceller.join();
    EXPECT_TRUE(e.Silent);
    EXPECT_EQ(polls(), 1u);
    EXPECT_LT(mcp::Clock::now() - start, 20s);
}

TEST_F(LoginTest, CancelledBeforeTheDeviceCodeIsSilent) {
    codeAnswer("");
    // Cancelled before the login starts: silent failure and nothing printed, not even the user
    // code.
    ctx.Cancel();
    const cli::Error e = loginError();
    EXPECT_TRUE(e.Silent);
    EXPECT_EQ(out.str(), "");
}

// ---- the browser ----

class OpenBrowserTest : public ::testing::Test {
protected:
    void SetUp() override {
        // PATH holds only the scratch directory, so the opener installed there is the only one
        // that can be found; VYN_OPENED tells the script where to record.
        env.set("PATH", dir.path());
        env.set("VYN_OPENED", dir.path() + "/opened");
    }
    // An opener that records its arguments one per line, then lingers.
    void installOpener() {
        const std::string script = dir.path() + "/xdg-open";
        // The arguments go to a temporary file that is then moved into place, so waitOpened never
        // reads a half-written record; the final minute-long sleep shows whether OpenBrowser waits
        // for the opener.
        testutil::writeFile(script,
                            "#!/bin/sh\n"
                            "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$VYN_OPENED.tmp\"\n"
                            "/bin/mv \"$VYN_OPENED.tmp\" \"$VYN_OPENED\"\n"
                            "exec /bin/sleep 60\n");
        ::chmod(script.c_str(), 0755);
    }
    std::string waitOpened() {
        // Up to 6000 checks 10 ms apart, about 60 seconds, before giving up.
        for (int i = 0; i < 6000; ++i) {
            if (std::filesystem::exists(dir.path() + "/opened")) return testutil::readFile(dir.path() + "/opened");
            std::this_thread::sleep_for(10ms);
        }
        return "(never opened)";
    }
    testutil::EnvGuard env;
    testutil::ScratchDir dir;
};

TEST_F(OpenBrowserTest, PassesTheLinkAsOneArgumentWithoutWaiting) {
    installOpener();
    // The link holds a space, a command substitution, quotes, a pipe and backticks; it must arrive
    // as one argument with none of them interpreted.
    const std::string url = "https://verify.example/d?c=A B&x=$(touch " + dir.path() + "/pwned);'\"|`id`";
    const auto start = mcp::Clock::now();
    cli::OpenBrowser(url);
    EXPECT_LT(mcp::Clock::now() - start, 20s);  // the opener lingers for a minute
    // One recorded line equal to the link means one argument, passed unchanged.
    EXPECT_EQ(waitOpened(), url + "\n");
    // The file the command substitution would create is absent, so no shell ran the link.
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/pwned"));
}

TEST_F(OpenBrowserTest, NoOpenerOrNoWebLinkFails) {
    // No opener on PATH yet: OpenBrowser throws.
    EXPECT_THROW(cli::OpenBrowser("https://verify.example/"), std::runtime_error);
    installOpener();
    // With an opener installed a file: link and a link that looks like an option are still
    // refused.
    EXPECT_THROW(cli::OpenBrowser("file:///etc/passwd"), std::runtime_error);
    EXPECT_THROW(cli::OpenBrowser("--help"), std::runtime_error);
    std::this_thread::sleep_for(100ms);
    // Nothing recorded after 100 ms: the opener was not started for the refused links.
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/opened"));
}

// ---- status ----

class StatusTest : public HttpServiceTest {
protected:
    void SetUp() override {
        HttpServiceTest::SetUp();
        // Each test token maps to one answer; unknown tokens get 503 with "down".
        svc.on("GET", "/v1/me", [](const SeenRequest& r) {
            const std::string auth = r.header("Authorization");
            if (auth == "Bearer ok_SECRET" || auth == "Bearer nocurrent_SECRET") {
                return json(200, R"({"account_id":"acc_1","email":"me@example.com"})");
            }
            if (auth == "Bearer expired_SECRET") return json(401, R"({"error":"expired"})");
            if (auth == "Bearer revoked_SECRET") return json(401, R"({"error":"revoked"})");
            if (auth == "Bearer Expired_SECRET") return json(401, R"({"error":"Expired"})");
            if (auth == "Bearer nocode_SECRET") return json(401, "");
            return json(503, R"({"error":"down"})");
        });
        // Only nocurrent_SECRET gets a list with no current session.
        svc.on("GET", "/v1/me/sessions", [](const SeenRequest& r) {
            if (r.header("Authorization") == "Bearer nocurrent_SECRET") {
                return json(200, R"({"sessions":[{"expires_at":"x","current":false}]})");
            }
            return json(200, R"({"sessions":[{"expires_at":"2031-05-01T00:00:00Z","current":true}]})");
        });
        // Account keys are checked through /v1/topics: 200, 403, a 500 with a code, or a 500
        // without one.
        svc.on("GET", "/v1/topics", [](const SeenRequest& r) {
            const std::string auth = r.header("Authorization");
            if (auth == "Bearer ak_SECRET") return json(200, R"({"topics":[]})");
            if (auth == "Bearer forbidden_SECRET") return json(403, R"({"error":"forbidden"})");
            if (auth == "Bearer odd_SECRET") return json(500, R"({"error":"maintenance"})");
            return json(500, "");
        });
    }
};

// Key, publish-key and secret-key modes are reported without a request. An account key costs one
// /v1/topics request, a session two (/v1/me and /v1/me/sessions). A stored session the service
// rejects prints a logged_in false document and fails silently; a 503 prints nothing and fails
// with unauthorized.
TEST_F(StatusTest, EveryMode) {
    const std::string loggedInSession =
        R"({"logged_in":true,"email":"me@example.com","account_id":"acc_1","expires_at":"2031-05-01T00:00:00Z",)";
    // The em dash must appear as the character itself in the output, so the document does not
    // escape non-ASCII text.
    const std::string expiredMsg = "session expired \u2014 run vyn-cli auth login";
    const std::string rejectedMsg = "session rejected \u2014 stored credential kept; run vyn-cli auth logout to clear it";
    struct Case {
        const char* name;
        std::map<std::string, std::string> env;
        std::optional<cli::Stored> stored;
        std::string out;      // the document line
        std::string err;      // the printed Error ("" for success; "silent")
        size_t requests;
    };
    const std::string base = svc.base();
    const Case cases[] = {
        {"keys", {{"VYN_KEYS", R"({"t_1":"k_SECRET"})"}}, {},
         R"({"logged_in":true,"mode":"keys","source":"env:VYN_KEYS"})", "", 0},
        {"funnel", {{"VYN_PUBLISH_KEY", "pk_SECRET"}, {"VYN_TOPIC_ID", "t_1"}}, {},
         R"({"logged_in":true,"mode":"funnel","source":"env:VYN_PUBLISH_KEY"})", "", 0},
        {"listen", {{"VYN_SK", "sk_SECRET"}, {"VYN_TOPIC_ID", "t_1"}}, {},
         R"({"logged_in":true,"mode":"listen","source":"env:VYN_SK"})", "", 0},
        {"account accepted", {{"VYN_AK", "ak_SECRET"}}, {},
         R"({"logged_in":true,"mode":"account","source":"env:VYN_AK"})", "", 1},
        {"account forbidden", {{"VYN_AK", "forbidden_SECRET"}}, {}, "",
         R"({"error":"unauthorized","mode":"account"})", 1},
        {"account, other code", {{"VYN_AK", "odd_SECRET"}}, {}, "", R"({"error":"maintenance","mode":"account"})", 1},
        {"account, no code", {{"VYN_AK", "x_SECRET"}}, {}, "", R"({"error":"unauthorized","mode":"account"})", 1},
        {"session accepted", {{"VYN_SESSION", "ok_SECRET"}}, {},
         loggedInSession + R"("mode":"session","source":"env:VYN_SESSION"})", "", 2},
        {"session expired", {{"VYN_SESSION", "expired_SECRET"}}, {}, "",
         R"({"error":"expired","mode":"session","message":")" + expiredMsg + "\"}", 1},
        {"session, 503", {{"VYN_SESSION", "down_SECRET"}}, {}, "", R"({"error":"unauthorized","mode":"session"})",
         1},
        {"stored accepted", {}, cli::Stored{"ok_SECRET", "file", base},
         loggedInSession + R"("mode":"stored","source":"file"})", "", 2},
        {"stored expired", {}, cli::Stored{"expired_SECRET", "file", base},
         R"({"logged_in":false,"mode":"stored","source":"file","reason":"expired","message":")" + expiredMsg + "\"}",
         "silent", 1},
        {"stored revoked", {}, cli::Stored{"revoked_SECRET", "file", base},
         R"({"logged_in":false,"mode":"stored","source":"file","reason":"revoked","message":"session revoked )"
         "\u2014 run vyn-cli auth login\"}",
         "silent", 1},
        {"stored, other 401 code", {}, cli::Stored{"Expired_SECRET", "file", base},
         R"({"logged_in":false,"mode":"stored","source":"file","reason":"unauthorized","message":")" + rejectedMsg +
             "\"}",
         "silent", 1},
        {"stored, 401 without code", {}, cli::Stored{"nocode_SECRET", "file", base},
         R"({"logged_in":false,"mode":"stored","source":"file","reason":"unauthorized","message":")" + rejectedMsg +
             "\"}",
         "silent", 1},
        {"stored, 503", {}, cli::Stored{"down_SECRET", "file", base}, "",
         R"({"error":"unauthorized","mode":"stored"})", 1},
        {"stored for another base", {}, cli::Stored{"ok_SECRET", "file", "https://elsewhere.example"},
         R"({"logged_in":false,"mode":"stored","source":"file","reason":"api_base_mismatch","message":"stored session )"
         "was minted by https://elsewhere.example, not this API base \u2014 run "
         "VYN_API_BASE=https://elsewhere.example vyn-cli auth logout to clear it\"}",
         "silent", 0},
        {"nothing stored", {}, {}, R"({"logged_in":false})", "silent", 0},
    };
    // A fresh store and output per case, so saves and deletes count this case only.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        svc.clear_requests();
        FakeStore store;
        store.stored = c.stored;
        std::ostringstream out;
        std::string err;
        try {
            // Status takes the HTTP client directly, not a Runtime.
            cli::Status(mcp::Context(), base, envOf(c.env), &store, http.get(), out);
        } catch (const cli::Error& e) {
            // Silent errors are recorded as "silent", so a case can expect both a printed document
            // and a failing exit.
            err = e.Silent ? "silent" : e.String();
            EXPECT_EQ(e.Exit, 1);
        }
        EXPECT_EQ(out.str(), c.out.empty() ? "" : c.out + "\n");
        EXPECT_EQ(err, c.err);
        // The request count separates cases decided locally from those that ask the service.
        EXPECT_EQ(svc.requests().size(), c.requests);
        EXPECT_TRUE(store.saves.empty());  // every stored session here has its base
        EXPECT_EQ(store.deletes, 0);
        expectNoSecret(out.str() + err);
    }
}

TEST_F(StatusTest, RequestsCarryTheRightToken) {
    FakeStore store;
    std::ostringstream out;
    // With both an account key and a session set, only the account key is checked.
    cli::Status(mcp::Context(), svc.base(), envOf({{"VYN_AK", "ak_SECRET"}, {"VYN_SESSION", "ok_SECRET"}}), &store,
                http.get(), out);
    auto seen = svc.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, "/v1/topics");
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer ak_SECRET");
    EXPECT_EQ(seen[0].header("Accept"), "application/json");
}

// No current session in the list: expires_at is left out, and the session saved without a base is
// re-saved with this one.
TEST_F(StatusTest, StoredSessionWithoutBaseIsStampedAndMissingExpiryLeftOut) {
    FakeStore store;
    store.stored = cli::Stored{"nocurrent_SECRET", "file", ""};
    std::ostringstream out;
    cli::Status(mcp::Context(), svc.base(), envOf({}), &store, http.get(), out);
    EXPECT_EQ(out.str(), R"({"logged_in":true,"email":"me@example.com","account_id":"acc_1","mode":"stored",)"
                         R"("source":"file"})"
                         "\n");
    ASSERT_EQ(store.saves.size(), 1u);
    EXPECT_EQ(store.saves[0], std::make_pair(std::string("nocurrent_SECRET"), svc.base()));
}

TEST_F(StatusTest, FailuresBeforeOrOutsideTheService) {
    std::ostringstream out;
    // No store at all.
    cli::Error e = errorOf([&] { cli::Status(mcp::Context(), svc.base(), envOf({}), nullptr, http.get(), out); });
    EXPECT_TRUE(e.Silent);
    EXPECT_EQ(out.str(), "{\"logged_in\":false}\n");
    // A session file that cannot be read is the failure itself.
    FakeStore broken;
    // For Status, unlike Login, the store's read failure escapes as is and nothing is printed.
    broken.loadError = std::make_exception_ptr(std::runtime_error("read state/vyn/session: is a directory"));
    out.str("");
    EXPECT_THROW(cli::Status(mcp::Context(), svc.base(), envOf({}), &broken, http.get(), out), std::runtime_error);
    EXPECT_EQ(out.str(), "");
    // A service that cannot be reached.
    FakeStore store;
    store.stored = cli::Stored{"ok_SECRET", "file", ""};
    try {
        // Port 1 on localhost: the connection fails, and the exception is not an Error; its
        // message must still hold no token.
        cli::Status(mcp::Context(), "https://localhost:1", envOf({}), &store, http.get(), out);
        ADD_FAILURE() << "no failure";
    } catch (const cli::Error&) {
        ADD_FAILURE() << "an Error";
    } catch (const std::exception& ex) {
        expectNoSecret(ex.what());
    }
    EXPECT_EQ(out.str(), "");
}

// ---- logout ----

TEST_F(StatusTest, Logout) {
    svc.on("POST", "/logout", [](const SeenRequest& r) {
        const std::string auth = r.header("Authorization");
        // Only ok_SECRET is accepted; a 500 with a code, a 400 whose code contains the
        // session-token text, or a 500 without a code otherwise.
        if (auth == "Bearer ok_SECRET") return json(204, "");
        if (auth == "Bearer nope_SECRET") return json(500, R"({"error":"nope"})");
        if (auth == "Bearer leak_SECRET") return json(400, R"({"error":"vyn_sess_leak_SECRET"})");
        return json(500, "");
    });
    struct Case {
        const char* name;
        std::map<std::string, std::string> env;
        std::optional<cli::Stored> stored;
        std::string base;  // "" means the service's
        std::string err;   // printed Error, "" for success
        size_t requests;
        bool deleted;
    } cases[] = {
        {"session from the environment", {{"VYN_SESSION", "ok_SECRET"}}, cli::Stored{"ok_SECRET", "file", ""}, "",
         R"({"error":"env_mode","mode":"session"})", 0, false},
        {"account key", {{"VYN_AK", "ak_SECRET"}}, {}, "", R"({"error":"env_mode","mode":"account"})", 0, false},
        {"nothing stored", {}, {}, "", "", 0, false},
        {"accepted", {}, cli::Stored{"ok_SECRET", "file", ""}, "", "", 1, true},
        {"refused", {}, cli::Stored{"nope_SECRET", "file", ""}, "", R"({"error":"nope"})", 1, true},
        {"refused with a token-like code", {}, cli::Stored{"leak_SECRET", "file", ""}, "",
         R"({"error":"request_failed"})", 1, true},
        {"refused without a code", {}, cli::Stored{"other_SECRET", "file", ""}, "", R"({"error":"request_failed"})",
         1, true},
        {"unreachable", {}, cli::Stored{"ok_SECRET", "file", ""}, "https://localhost:1",
         R"({"error":"request_failed"})", 0, true},
        {"another base", {}, cli::Stored{"ok_SECRET", "file", "https://elsewhere.example"}, "", "api_base_mismatch",
         0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        svc.clear_requests();
        FakeStore store;
        store.stored = c.stored;
        std::string err;
        try {
            cli::Logout(mcp::Context(), c.base.empty() ? svc.base() : c.base, envOf(c.env), &store, http.get());
        } catch (const cli::Error& e) {
            // For the base mismatch only the code is compared.
            err = e.Code == "api_base_mismatch" ? e.Code : e.String();
            EXPECT_EQ(e.Exit, 1);
        }
        EXPECT_EQ(err, c.err);
        const auto seen = svc.requests();
        ASSERT_EQ(seen.size(), c.requests);
        if (!seen.empty()) {
            EXPECT_EQ(seen[0].method, "POST");
            EXPECT_EQ(seen[0].target, "/logout");
            // The logout POST has no body and so no Content-Type, matching doJSON's rule.
            EXPECT_EQ(seen[0].body, "");
            EXPECT_FALSE(seen[0].has_header("Content-Type"));
        }
        EXPECT_EQ(store.deletes, c.deleted ? 1 : 0);
        // A session remains stored exactly when one was there and Logout did not delete it.
        EXPECT_EQ(store.stored.has_value(), c.stored.has_value() && !c.deleted);
        expectNoSecret(err);
    }
}

TEST_F(StatusTest, LogoutIgnoresAFailedDeleteAndNeedsNoStore) {
    svc.on("POST", "/logout", json(200, "{}"));
    FakeStore store;
    store.stored = cli::Stored{"ok_SECRET", "file", ""};
    store.deleteError = std::make_exception_ptr(std::runtime_error("remove: permission denied"));
    // The failed delete is counted but not reported: Logout returns normally.
    cli::Logout(mcp::Context(), svc.base(), envOf({}), &store, http.get());
    EXPECT_EQ(store.deletes, 1);
    // Without a store Logout returns without throwing.
    cli::Logout(mcp::Context(), svc.base(), envOf({}), nullptr, http.get());
}

}  // namespace
