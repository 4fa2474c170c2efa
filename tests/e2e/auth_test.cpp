// auth login, auth status and auth logout with the built vyn-cli against the
// HTTPS test service: exit codes, outputs byte for byte, the session file,
// and no token anywhere in what the program prints.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>

#include "tests/support/run_cli.h"
#include "tests/support/test_service.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Answer;
using testsupport::RunOptions;
using testsupport::RunResult;
using testsupport::SeenRequest;
using testsupport::TempDir;
using testsupport::TestService;

// Builds a scripted reply with the given status and body and no extra headers.
Answer json(int status, const std::string& body) { return Answer{status, {}, body}; }

// Every token these tests hand out contains "SECRET". Searching the joined standard output and
// standard error for that word checks that no token is printed on either stream. On failure both
// streams are shown.
void expectNoSecret(const RunResult& r) {
    EXPECT_EQ((r.out + r.err).find("SECRET"), std::string::npos) << r.out << r.err;
}

// Counts the recorded requests whose target equals path exactly, so a target that carries a query
// string would not be counted.
size_t countPath(const TestService& svc, const std::string& path) {
    size_t n = 0;
    for (const auto& r : svc.requests()) n += r.target == path;
    return n;
}

// Returns the whole file in binary mode, or "" when it cannot be opened. A missing file and an
// empty file therefore compare equal, which the before/after checks on the session file rely on.
std::string readFile(const std::string& path) {
    std::string out;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
        std::fclose(f);
    }
    return out;
}

// Parent directories are made first, so a session file can be planted under state/vyn in a fresh
// home. If the open fails, nothing is written and nothing is reported.
void writeFile(const std::string& path, const std::string& data) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(data.data(), 1, data.size(), f);
        std::fclose(f);
    }
}

// Keeps the setuid, setgid and sticky bits as well as the permission bits, so 0600 is compared
// exactly. A failed stat gives 0, which no expected mode equals.
unsigned modeOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// One user: a home with its state directory, and a folder on PATH that holds
// a stand-in for the desktop's URL opener, which records the link it gets.
struct User {
    // Each User has its own home, so concurrent logins never share a session file or an opener
    // record.
    TempDir home;
    std::string bin() const { return home.path() + "/bin"; }
    // The location where these tests expect the program to keep its saved session under this home.
    std::string sessionFile() const { return home.path() + "/state/vyn/session"; }
    // The opener script writes its arguments here, one per line. watchOpener turns the same path
    // into a FIFO.
    std::string opened() const { return home.path() + "/opened"; }

    // The opener script is made executable (0755) in bin. options puts bin first on PATH, so the
    // program finds this script before any system opener.
    User() {
        std::filesystem::create_directories(bin());
        const std::string opener = bin() + "/xdg-open";
        // It also talks, which must not reach the program's own output.
        writeFile(opener, "#!/bin/sh\necho opener-noise\necho opener-noise >&2\n"
                          "printf '%s\\n' \"$@\" > \"$HOME/opened\"\n");
        ::chmod(opener.c_str(), 0755);
    }

    // Starts from service_env for this home, then replaces PATH, then applies extra. Because extra
    // is assigned last, it overrides both.
    RunOptions options(const TestService& svc, std::vector<std::string> args,
                       const std::map<std::string, std::string>& extra = {}) const {
        RunOptions o;
        o.args = std::move(args);
        o.env = testsupport::service_env(svc, home.path());
        o.env["PATH"] = bin() + ":/usr/bin:/bin";
        for (const auto& [k, v] : extra) o.env[k] = v;
        // A bound on a single run, so a hung login fails the test instead of stalling it.
        o.timeout = 30s;
        return o;
    }
    // Every completed run is checked here for a timeout and for a leaked token, so callers only
    // compare exit codes and outputs.
    RunResult run(const TestService& svc, std::vector<std::string> args,
                  const std::map<std::string, std::string>& extra = {}) const {
        RunResult r = testsupport::run_cli(options(svc, std::move(args), extra));
        EXPECT_FALSE(r.timed_out);
        expectNoSecret(r);
        return r;
    }
    // Launches the program without waiting and returns the handle used to wait, send signals and
    // watch output. No extra environment is applied.
    testsupport::Child start(const TestService& svc, std::vector<std::string> args) const {
        return testsupport::start_program(VYN_CLI_PATH, options(svc, std::move(args)));
    }

    // The opener is left running on its own, so its link is waited for as an
    // event: made before the program starts, "opened" is a FIFO whose read
    // end is already open, so the opener's write neither blocks nor is lost.
    // Returns the read end (-1 on failure).
    int watchOpener() const {
        // mkfifo fails if the path already exists, so this works once per User, before its run.
        if (::mkfifo(opened().c_str(), 0600) != 0) return -1;
        // O_NONBLOCK keeps this open from waiting for a writer, which opening a FIFO read-only
        // would otherwise do. O_CLOEXEC keeps the descriptor from being passed to programs started
        // after it.
        return ::open(opened().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    }
    // Everything the opener wrote, once it has closed the FIFO; what had come
    // when a minute passes without a word from it. Closes fd.
    static std::string readOpened(int fd) {
        std::string out;
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            // Waits up to 60000 ms for data. An interrupted poll is retried. A timeout or any
            // other poll error ends the loop with what has arrived so far.
            const int ready = ::poll(&p, 1, 60000);
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) break;
            char buf[256];
            // A positive count is appended. A count of 0 is end of file, meaning the opener closed
            // the FIFO. EINTR or EAGAIN goes back to poll. Any other error also ends the loop.
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n > 0) {
                out.append(buf, static_cast<size_t>(n));
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                break;  // the opener closed it
            }
        }
        ::close(fd);
        return out;
    }
};

// extra is spliced in just before the closing brace, so it must begin with a comma, e.g.
// ,"expires_in":600,"interval":1. device_code contains SECRET, so printing it would trip
// expectNoSecret.
void scriptCode(TestService& svc, const std::string& extra) {
    svc.on("POST", "/v1/auth/device/code",
           json(200, R"({"device_code":"dev_SECRET","user_code":"WXYZ-1234",)"
                     R"("verification_uri_complete":"https://verify.example/d?c=WXYZ-1234")" +
                         extra + "}"));
}

// The first two lines every login prints: the user code, then the complete verification link.
const char* const kPrompt = "WXYZ-1234\nhttps://verify.example/d?c=WXYZ-1234\n";

// Three logins side by side, each with the real one-second wait: approved
// after one "authorization_pending", refused, and expired locally.
TEST(AuthLogin, ApprovedRefusedAndExpired) {
    // One service per login keeps the request counts and scripted replies of each flow apart.
    TestService approvedSvc, refusedSvc, expiredSvc;
    User approved, refused, expired;

    scriptCode(approvedSvc, R"(,"expires_in":600,"interval":1)");
    // Two replies are registered on the same route. The test expects them served in turn:
    // "authorization_pending" first, then the session. That is why exactly two token requests are
    // expected below.
    approvedSvc.on("POST", "/v1/auth/device/token", json(400, R"({"error":"authorization_pending"})"));
    approvedSvc.on("POST", "/v1/auth/device/token", json(200, R"({"session":"sess_SECRET"})"));
    approvedSvc.on("GET", "/v1/me", json(200, R"({"account_id":"acc_1","email":"me@example.com"})"));
    approvedSvc.on("GET", "/v1/me/sessions",
                   json(200, R"({"sessions":[{"expires_at":"2031-05-01T00:00:00Z","current":true}]})"));

    scriptCode(refusedSvc, R"(,"expires_in":600,"interval":1)");
    refusedSvc.on("POST", "/v1/auth/device/token", json(400, R"({"error":"access_denied"})"));

    // expires_in 1 with interval 1: the code runs out before the first poll is due, so no token
    // request is made.
    scriptCode(expiredSvc, R"(,"expires_in":1,"interval":1)");
    expiredSvc.on("POST", "/v1/auth/device/token", json(400, R"({"error":"authorization_pending"})"));

    // The FIFO must exist with its read end open before the program starts, so the opener has a
    // reader when it writes.
    const int openerLink = approved.watchOpener();
    ASSERT_GE(openerLink, 0) << approved.opened();
    // All three are started before any is waited for, so their one-second waits overlap. Only this
    // login omits --no-browser, so only it launches the opener.
    auto a = approved.start(approvedSvc, {"auth", "login"});
    auto b = refused.start(refusedSvc, {"auth", "login", "--no-browser"});
    auto c = expired.start(expiredSvc, {"auth", "login", "-no-browser"});
    // Each wait blocks until that program has ended.
    const RunResult ra = a.wait(), rb = b.wait(), rc = c.wait();

    // Approved: the four lines, the link opened, the session saved 0600 in a
    // 0700 directory together with the API base.
    EXPECT_EQ(ra.exit_code, 0) << ra.err;
    // expires_in 600 seconds is shown as 10 minutes. The email line comes from the /v1/me reply.
    // The opener's own output must not appear on either stream.
    EXPECT_EQ(ra.out, std::string(kPrompt) + "expires in 10 minutes\nme@example.com\n");
    EXPECT_EQ(ra.err, "");
    expectNoSecret(ra);
    // One pending answer plus one approved answer makes two polls.
    EXPECT_EQ(countPath(approvedSvc, "/v1/auth/device/token"), 2u);
    // Returns once the opener closes the FIFO, or after a minute of silence. It closes openerLink.
    EXPECT_EQ(User::readOpened(openerLink), "https://verify.example/d?c=WXYZ-1234\n");
    // The saved file holds the token together with the API base that issued it, as one JSON line.
    EXPECT_EQ(readFile(approved.sessionFile()),
              "{\"session\":\"sess_SECRET\",\"api_base\":\"" + approvedSvc.base() + "\"}\n");
    EXPECT_EQ(modeOf(approved.sessionFile()), 0600u);
    // The directory holding the session must be private to the user as well.
    EXPECT_EQ(modeOf(approved.home.path() + "/state/vyn"), 0700u);

    // Refused and expired: the error line, no session, nothing opened.
    EXPECT_EQ(rb.exit_code, 1);
    // The refused login still printed the prompt and the expiry line before failing. The error
    // appears only on standard error, as JSON.
    EXPECT_EQ(rb.out, std::string(kPrompt) + "expires in 10 minutes\n");
    EXPECT_EQ(rb.err, "{\"error\":\"access_denied\"}\n");
    EXPECT_EQ(rc.exit_code, 1);
    EXPECT_EQ(rc.out, std::string(kPrompt) + "expires in 1 minutes\n");
    EXPECT_EQ(rc.err, "{\"error\":\"expired_token\"}\n");
    EXPECT_EQ(countPath(expiredSvc, "/v1/auth/device/token"), 0u);  // expired before the first poll
    // Both of these ran with --no-browser and neither had a FIFO made, so no opener record may
    // exist.
    for (const User* u : {&refused, &expired}) {
        EXPECT_FALSE(std::filesystem::exists(u->sessionFile()));
        EXPECT_FALSE(std::filesystem::exists(u->opened()));
    }
    expectNoSecret(rb);
    expectNoSecret(rc);

    // The saved session is read back by auth status, and a second login
    // finds it still accepted and starts no flow.
    const std::string doc =
        R"({"logged_in":true,"email":"me@example.com","account_id":"acc_1","expires_at":"2031-05-01T00:00:00Z",)"
        R"("mode":"stored","source":"file"})"
        "\n";
    // expires_at comes from the entry marked current in /v1/me/sessions. mode and source report
    // the saved file.
    RunResult r = approved.run(approvedSvc, {"auth", "status"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, doc);
    EXPECT_EQ(r.err, "");
    // VYN_SESSION is set, but login reports the stored session, which is still accepted. It warns
    // on standard error that the environment session remains the active one.
    r = approved.run(approvedSvc, {"auth", "login", "--no-browser"}, {{"VYN_SESSION", "env_SECRET"}});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, doc);
    EXPECT_EQ(r.err, "warning: active mode is unchanged (session, env:VYN_SESSION)\n");
    // Only the first login asked for a device code, so the second one started no new flow.
    EXPECT_EQ(countPath(approvedSvc, "/v1/auth/device/code"), 1u);
    // Every identity and session lookup, from the first login, from status and from the second
    // login, sent the stored token and never env_SECRET.
    for (const auto& seen : approvedSvc.requests()) {
        if (seen.target == "/v1/me" || seen.target == "/v1/me/sessions") {
            EXPECT_EQ(seen.header("Authorization"), "Bearer sess_SECRET");
        }
    }
}

// Ctrl-C ends the login at once and quietly, during the wait and during a
// poll that the service is slow to answer.
TEST(AuthLogin, InterruptedBySIGINT) {
    TestService waitSvc, pollSvc;
    User waiting, polling;
    // With interval 60 the program is certain to be inside its wait when signalled, and the
    // 20-second bound below is far shorter than that wait.
    scriptCode(waitSvc, R"(,"expires_in":600,"interval":60)");
    scriptCode(pollSvc, R"(,"expires_in":600,"interval":1)");
    // kUntilReleased is set on this reply, and the test expects it to be held back. The program is
    // then still inside its poll request when signalled.
    pollSvc.on("POST", "/v1/auth/device/token",
               Answer{400, {}, R"({"error":"authorization_pending"})", testsupport::kUntilReleased});

    auto w = waiting.start(waitSvc, {"auth", "login", "--no-browser"});
    auto p = polling.start(pollSvc, {"auth", "login", "--no-browser"});

    // The expiry line is the last one printed before waiting begins, so the signal is sent only
    // once the flow has reached its wait.
    ASSERT_TRUE(w.wait_for_output("expires in 10 minutes\n", 60s)) << w.err();
    const auto waitStart = std::chrono::steady_clock::now();
    w.signal(SIGINT);
    const RunResult rw = w.wait();
    const auto waitTook = std::chrono::steady_clock::now() - waitStart;

    // The signal is sent only after the poll reached the service. A count of 1 shows no second
    // poll has started.
    ASSERT_TRUE(pollSvc.wait_for_request("POST", "/v1/auth/device/token"));
    ASSERT_EQ(countPath(pollSvc, "/v1/auth/device/token"), 1u);
    const auto pollStart = std::chrono::steady_clock::now();
    p.signal(SIGINT);
    const RunResult rp = p.wait();
    const auto pollTook = std::chrono::steady_clock::now() - pollStart;

    for (const RunResult* r : {&rw, &rp}) {
        // A zero term_signal with exit code 1 means the program handled SIGINT and exited on its
        // own rather than being killed. Nothing was written to standard error.
        EXPECT_EQ(r->term_signal, 0);
        EXPECT_EQ(r->exit_code, 1);
        EXPECT_EQ(r->out, std::string(kPrompt) + "expires in 10 minutes\n");
        EXPECT_EQ(r->err, "");
        expectNoSecret(*r);
    }
    // Taking less than 20 s shows the interrupt cut the 60-second wait and the held poll short
    // instead of waiting them out.
    EXPECT_LT(waitTook, 20s);
    EXPECT_LT(pollTook, 20s);
    // The waiting login was interrupted before its first poll was due.
    EXPECT_EQ(countPath(waitSvc, "/v1/auth/device/token"), 0u);
    EXPECT_FALSE(std::filesystem::exists(waiting.sessionFile()));
    EXPECT_FALSE(std::filesystem::exists(polling.sessionFile()));
}

// ---- status and logout ----

class AuthBinary : public ::testing::Test {
protected:
    // /v1/me picks its reply from the bearer token: ok gives the account, and expired, revoked and
    // other each give a 401 with a different error code. Any other token gives 500. /v1/topics
    // accepts only ak_SECRET, and /logout accepts only ok_SECRET.
    void SetUp() override {
        svc.on("GET", "/v1/me", [](const SeenRequest& r) {
            const std::string auth = r.header("Authorization");
            if (auth == "Bearer ok_SECRET") return json(200, R"({"account_id":"acc_1","email":"me@example.com"})");
            if (auth == "Bearer expired_SECRET") return json(401, R"({"error":"expired"})");
            if (auth == "Bearer revoked_SECRET") return json(401, R"({"error":"revoked"})");
            if (auth == "Bearer other_SECRET") return json(401, R"({"error":"session_gone"})");
            return json(500, "");
        });
        svc.on("GET", "/v1/me/sessions", json(200, R"({"sessions":[{"expires_at":"2031-05-01","current":true}]})"));
        svc.on("GET", "/v1/topics", [](const SeenRequest& r) {
            if (r.header("Authorization") == "Bearer ak_SECRET") return json(200, R"({"topics":[]})");
            return json(403, R"({"error":"forbidden"})");
        });
        svc.on("POST", "/logout", [](const SeenRequest& r) {
            if (r.header("Authorization") == "Bearer ok_SECRET") return json(200, "{}");
            return json(500, R"({"error":"logout_failed"})");
        });
    }
    // Writes the session file directly. With an empty base the api_base field is left out, giving
    // a file with no recorded base.
    void storeSession(const std::string& session, const std::string& base) {
        std::string body = "{\"session\":\"" + session + "\"";
        if (!base.empty()) body += ",\"api_base\":\"" + base + "\"";
        writeFile(user.sessionFile(), body + "}\n");
    }

    // Each TEST_F gets a fresh service and a fresh home.
    TestService svc;
    User user;
};

TEST_F(AuthBinary, StatusInEveryModeAndForEveryRejection) {
    const std::string expired = "session expired \u2014 run vyn-cli auth login";
    const std::string revoked = "session revoked \u2014 run vyn-cli auth login";
    const std::string rejected = "session rejected \u2014 stored credential kept; run vyn-cli auth logout to clear it";
    // Environment credentials take precedence over the file. In the "session" case VYN_SESSION's
    // ok token is reported even though the file holds an expired one. The funnel case's key is
    // reported without being checked.
    struct Case {
        const char* name;
        std::map<std::string, std::string> env;
        std::string stored;  // session in the session file, "" for none
        int code;
        std::string out, err;
    } cases[] = {
        {"keys", {{"VYN_KEYS", R"({"t_1":"k_SECRET"})"}}, "", 0,
         R"({"logged_in":true,"mode":"keys","source":"env:VYN_KEYS"})", ""},
        {"funnel, never checked", {{"VYN_PUBLISH_KEY", "wrong_SECRET"}, {"VYN_TOPIC_ID", "t_1"}}, "", 0,
         R"({"logged_in":true,"mode":"funnel","source":"env:VYN_PUBLISH_KEY"})", ""},
        {"listen", {{"VYN_SK", "sk_SECRET"}, {"VYN_TOPIC_ID", "t_1"}}, "", 0,
         R"({"logged_in":true,"mode":"listen","source":"env:VYN_SK"})", ""},
        {"account", {{"VYN_AK", "ak_SECRET"}}, "", 0, R"({"logged_in":true,"mode":"account","source":"env:VYN_AK"})",
         ""},
        {"session", {{"VYN_SESSION", "ok_SECRET"}}, "expired_SECRET", 0,
         R"({"logged_in":true,"email":"me@example.com","account_id":"acc_1","expires_at":"2031-05-01",)"
         R"("mode":"session","source":"env:VYN_SESSION"})",
         ""},
        {"session expired", {{"VYN_SESSION", "expired_SECRET"}}, "", 1, "",
         R"({"error":"expired","mode":"session","message":")" + expired + "\"}"},
        {"stored", {}, "ok_SECRET", 0,
         R"({"logged_in":true,"email":"me@example.com","account_id":"acc_1","expires_at":"2031-05-01",)"
         R"("mode":"stored","source":"file"})",
         ""},
        {"stored expired", {}, "expired_SECRET", 1,
         R"({"logged_in":false,"mode":"stored","source":"file","reason":"expired","message":")" + expired + "\"}", ""},
        {"stored revoked", {}, "revoked_SECRET", 1,
         R"({"logged_in":false,"mode":"stored","source":"file","reason":"revoked","message":")" + revoked + "\"}", ""},
        {"stored, another 401", {}, "other_SECRET", 1,
         R"({"logged_in":false,"mode":"stored","source":"file","reason":"unauthorized","message":")" + rejected +
             "\"}",
         ""},
        {"nothing", {}, "", 1, R"({"logged_in":false})", ""},
    };
    // The file is removed first so no case inherits the previous one's session. Removing a missing
    // file is not an error.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(user.sessionFile());
        if (!c.stored.empty()) storeSession(c.stored, svc.base());
        // "" when no file exists, so the check afterwards also requires that no file was created.
        const std::string before = readFile(user.sessionFile());
        const RunResult r = user.run(svc, {"auth", "status", "--json"}, c.env);
        EXPECT_EQ(r.exit_code, c.code);
        // A newline is appended only to non-empty expectations, so an empty expectation means the
        // stream must be completely empty.
        EXPECT_EQ(r.out, c.out.empty() ? "" : c.out + "\n");
        EXPECT_EQ(r.err, c.err.empty() ? "" : c.err + "\n");
        EXPECT_EQ(readFile(user.sessionFile()), before);  // status never changes a session with its base
    }
}

// A stored session with no api_base is stamped with the current base on first use, and the file
// stays 0600. A session minted by another base is refused locally.
TEST_F(AuthBinary, StatusStampsAndRefusesBases) {
    storeSession("ok_SECRET", "");
    RunResult r = user.run(svc, {"auth", "status"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(readFile(user.sessionFile()), "{\"session\":\"ok_SECRET\",\"api_base\":\"" + svc.base() + "\"}\n");
    EXPECT_EQ(modeOf(user.sessionFile()), 0600u);

    storeSession("ok_SECRET", "https://elsewhere.example");
    // Clears earlier requests so the emptiness check covers only the second status run.
    svc.clear_requests();
    r = user.run(svc, {"auth", "status"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out,
              "{\"logged_in\":false,\"mode\":\"stored\",\"source\":\"file\",\"reason\":\"api_base_mismatch\","
              "\"message\":\"stored session was minted by https://elsewhere.example, not this API base \u2014 run "
              "VYN_API_BASE=https://elsewhere.example vyn-cli auth logout to clear it\"}\n");
    EXPECT_EQ(r.err, "");
    // The base mismatch is decided from the file alone, without contacting the service.
    EXPECT_TRUE(svc.requests().empty());
}

// Expectations per case: an environment session is refused and the file kept. Nothing stored exits
// 0 quietly. Accepted and refused logouts both remove the file. An unreachable base removes it
// with no request seen. A foreign base keeps it.
TEST_F(AuthBinary, Logout) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> env;
        std::string stored, storedBase;
        int code;
        std::string err;
        bool fileAfter;
        size_t requests;
    } cases[] = {
        {"session from the environment", {{"VYN_SESSION", "ok_SECRET"}}, "ok_SECRET", "", 1,
         R"({"error":"env_mode","mode":"session"})", true, 0},
        {"nothing stored", {}, "", "", 0, "", false, 0},
        {"accepted", {}, "ok_SECRET", "", 0, "", false, 1},
        {"refused", {}, "bad_SECRET", "", 1, R"({"error":"logout_failed"})", false, 1},
        {"unreachable", {{"VYN_API_BASE", "https://localhost:1"}}, "ok_SECRET", "", 1, R"({"error":"request_failed"})",
         false, 0},
        {"another base", {}, "ok_SECRET", "https://elsewhere.example", 1, "", true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(user.sessionFile());
        if (!c.stored.empty()) storeSession(c.stored, c.storedBase);
        svc.clear_requests();
        const RunResult r = user.run(svc, {"auth", "logout"}, c.env);
        EXPECT_EQ(r.exit_code, c.code);
        EXPECT_EQ(r.out, "");
        // The mismatch message embeds the stored base, so only its fixed prefix is checked; rfind
        // at position 0 is a starts-with test.
        if (c.storedBase.empty()) {
            EXPECT_EQ(r.err, c.err.empty() ? "" : c.err + "\n");
        } else {
            EXPECT_EQ(r.err.rfind("{\"error\":\"api_base_mismatch\",\"mode\":\"stored\",\"message\":", 0), 0u) << r.err;
        }
        EXPECT_EQ(std::filesystem::exists(user.sessionFile()), c.fileAfter);
        const auto seen = svc.requests();
        // An ASSERT failure here returns from the test, skipping the remaining cases.
        ASSERT_EQ(seen.size(), c.requests);
        for (const auto& s : seen) {
            EXPECT_EQ(s.method, "POST");
            EXPECT_EQ(s.target, "/logout");
            // Each logout request carried the token that was stored for that case.
            EXPECT_EQ(s.header("Authorization"), "Bearer " + c.stored);
        }
    }
}

}  // namespace
