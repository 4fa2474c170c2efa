/*
 * Implements the CLI's authentication commands. Login runs a device-code flow: it requests a code,
 * shows it, may open a browser, then polls until the service returns a session, which it saves to
 * the Store. Status reports the active credentials as a one-line JSON status document, and Logout
 * asks the service to end the stored session and deletes the local copy. Every request goes
 * through doJSON, which sends JSON with an optional bearer token, hands an object reply to a
 * decoding callback and returns the HTTP status. Device codes, sessions and request and reply
 * bodies are wiped with explicit_bzero once used, and Runtime's hooks can replace the sleep,
 * clock, HTTP client and browser opener.
 */
#include "internal/cli/auth.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "internal/cli/fsutil.h"
#include "internal/cli/json.h"
#include "internal/vynenv/text.h"

extern char** environ;

namespace cli {

using namespace std::chrono_literals;
using vynenv::TrimSpace;

// One client shared by the process, built on first use (static initialization is thread-safe);
// doJSON and Runtime::client fall back to it when none is given.
std::shared_ptr<mcp::Http> DefaultHTTP() {
    static const std::shared_ptr<mcp::Http> client = std::make_shared<mcp::Http>();
    return client;
}

// explicit_bzero overwrites the bytes in a way the compiler may not drop as a dead store. This
// happens before the clear, so the secret does not linger in the string's buffer.
void Wipe(std::string& secret) {
    if (!secret.empty()) ::explicit_bzero(secret.data(), secret.size());
    secret.clear();
}

namespace {

// Wipes a secret on every way out of a scope.
struct WipeOnExit {
    std::string& secret;
    ~WipeOnExit() { Wipe(secret); }
};

// Names a JSON value's type for error messages. Every unlisted type falls to "a number"; the
// callers skip null before they get here.
std::string jsonTypeName(const nlohmann::json& v) {
    switch (v.type()) {
        case nlohmann::json::value_t::boolean:
            return "a boolean";
        case nlohmann::json::value_t::string:
            return "a string";
        case nlohmann::json::value_t::array:
            return "an array";
        case nlohmann::json::value_t::object:
            return "an object";
        default:
            return "a number";
    }
}

// For example, wrongType(5, "text", "email") throws "invalid JSON: cannot read a number as the
// text email".
[[noreturn]] void wrongType(const nlohmann::json& v, const char* want, const char* key) {
    throw std::runtime_error("invalid JSON: cannot read " + jsonTypeName(v) + " as the " + want + " " + key);
}

// Writes text to w and flushes; throws when the writer has failed.
void writeOut(std::ostream& w, const std::string& text) {
    w << text;
    w.flush();
    if (!w) throw std::runtime_error("write output: the output cannot be written");
}

// An exit with status 1, no code and no message, flagged Silent. It is used where a status
// document already said what went wrong, or where the context was cancelled.
Error silentError() {
    Error e = Exit(1, "", "");
    e.Silent = true;
    return e;
}

std::string trimSlashes(std::string base) {
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

}  // namespace

// The Read helpers leave dst untouched when the key is missing or null, so a value set before the
// call survives. A value of any other type throws.
void ReadText(const nlohmann::json& obj, const char* key, std::string& dst) {
    const auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return;
    if (!it->is_string()) wrongType(*it, "text", key);
    dst = it->get<std::string>();
}

void ReadInt(const nlohmann::json& obj, const char* key, long long& dst) {
    const auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return;
    // An unsigned value above LLONG_MAX would wrap when converted, so it is refused. A float such
    // as 1.5 fails is_number_integer below and is refused as well.
    if (it->is_number_unsigned()) {
        const auto v = it->get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(LLONG_MAX)) wrongType(*it, "integer", key);
        dst = static_cast<long long>(v);
        return;
    }
    if (!it->is_number_integer()) wrongType(*it, "integer", key);
    dst = it->get<long long>();
}

void ReadBool(const nlohmann::json& obj, const char* key, bool& dst) {
    const auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return;
    if (!it->is_boolean()) wrongType(*it, "boolean", key);
    dst = it->get<bool>();
}

// ---- doJSON ----

int doJSON(const mcp::Context& ctx, mcp::Http* client, const std::string& base, const std::string& method,
           const std::string& path, const std::string& token, const std::optional<nlohmann::json>& body,
           const ReplyReader& reply) {
    // Returns the HTTP status and never judges it; callers do. An object reply goes to reply, and
    // any exception from reply is swallowed. Transport and body-read errors propagate, but
    // ctx.Check runs first when the context is done, so cancellation surfaces as the context's own
    // error.
    mcp::Request req;
    req.Method = method;
    req.URL = trimSlashes(base) + path;
    mcp::CheckURL(req.URL);
    if (body) req.Body = EncodeJSON(*body);
    req.Header.Set("User-Agent", kUserAgent);
    req.Header.Set("Accept", "application/json");
    if (req.Body) req.Header.Set("Content-Type", "application/json");
    if (!token.empty()) req.Header.Set("Authorization", "Bearer " + token);

    // Each request gets its own kRequestTimeout within the caller's context.
    const mcp::Context reqCtx = ctx.WithTimeout(kRequestTimeout);
    mcp::Http* http = client ? client : DefaultHTTP().get();
    mcp::Response resp;
    try {
        resp = http->Do(reqCtx, req, kReplyLimit, kReplyLimit);
    } catch (...) {
        if (req.Body) Wipe(*req.Body);
        if (ctx.Done()) ctx.Check();
        throw;
    }
    if (req.Body) Wipe(*req.Body);
    WipeOnExit wipeReply{resp.Body};  // the reply may carry a session
    if (!resp.BodyError.empty()) {
        if (ctx.Done()) ctx.Check();
        throw std::runtime_error(resp.BodyError);
    }
    if (reply && !resp.Body.empty()) {
        // Parsing without exceptions: text that is not JSON yields a discarded value, which is not
        // an object, so reply is simply not called.
        const auto doc = nlohmann::json::parse(resp.Body, nullptr, /*allow_exceptions=*/false);
        if (doc.is_object()) {
            try {
                reply(doc);
            } catch (const std::exception&) {
                // a reply of another shape is not decoded: the record stays as it was
            }
        }
    }
    return resp.Status;
}

// ---- the status document ----

std::string StatusJSON(const StatusDoc& doc) {
    // ordered_json keeps insertion order, so logged_in comes first. Empty fields are left out
    // rather than written as empty strings.
    nlohmann::ordered_json j;
    j["logged_in"] = doc.LoggedIn;
    const auto add = [&](const char* key, const std::string& value) {
        if (!value.empty()) j[key] = value;
    };
    add("email", doc.Email);
    add("account_id", doc.AccountID);
    add("expires_at", doc.ExpiresAt);
    add("mode", doc.Mode);
    add("source", doc.Source);
    add("reason", doc.Reason);
    add("message", doc.Message);
    return EncodeJSON(j, 0, /*escapeHTML=*/false);
}

void writeJSON(std::ostream* w, const StatusDoc& doc) {
    // A null stream means no status output is wanted.
    if (!w) return;
    writeOut(*w, StatusJSON(doc) + "\n");
}

StatusDoc statusObject(const std::string& email, const std::string& accountID, const std::string& expiresAt,
                       const std::string& mode, const std::string& source) {
    StatusDoc d;
    d.LoggedIn = true;
    d.Email = email;
    d.AccountID = accountID;
    d.ExpiresAt = expiresAt;
    d.Mode = mode;
    d.Source = source;
    return d;
}

// ---- runtime ----

void SleepContext(const mcp::Context& ctx, std::chrono::milliseconds d) {
    // Sleeps in steps of at most 100 ms, never past the context's deadline, and checks the context
    // before each step. Cancellation therefore ends the wait within about one step, relying on
    // ctx.Check to throw.
    if (d <= 0ms) return;
    const auto end = mcp::Clock::now() + d;
    for (;;) {
        ctx.Check();
        const auto now = mcp::Clock::now();
        if (now >= end) return;
        // A signal ends nanosleep at once; a cancellation from another thread
        // is seen at the next step.
        auto step = std::min<mcp::Clock::duration>(end - now, 100ms);
        if (const auto dl = ctx.Deadline()) step = std::min<mcp::Clock::duration>(step, *dl - now);
        // A deadline already reached gives a step of zero or less. Looping back lets ctx.Check act
        // on it instead of sleeping.
        if (step <= mcp::Clock::duration::zero()) continue;
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(step).count();
        // Splits nanoseconds into seconds and remainder: 1,250,000,000 ns becomes 1 s and
        // 250,000,000 ns, although steps here stay at or under 100 ms.
        timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        ::nanosleep(&ts, nullptr);
    }
}

void Runtime::sleep(const mcp::Context& ctx, std::chrono::milliseconds d) const {
    // Each Runtime hook, when set, replaces the real behaviour. Unset hooks fall back to
    // SleepContext, the system clock and the shared client.
    if (Sleep) {
        Sleep(ctx, d);
    } else {
        SleepContext(ctx, d);
    }
}

mcp::Clock::time_point Runtime::now() const { return Now ? Now() : mcp::Clock::now(); }

mcp::Http* Runtime::client() const { return HTTP ? HTTP.get() : DefaultHTTP().get(); }

// ---- the browser ----

namespace {

bool isWebLink(const std::string& url) {
    const std::string lower = vynenv::ToLower(url.substr(0, 8));
    return lower.rfind("https://", 0) == 0 || lower.rfind("http://", 0) == 0;
}

// The executable's path on PATH, "" when there is none.
std::string lookPath(const std::string& name) {
    // With PATH unset, a default list is searched. An empty entry means the current directory, and
    // a candidate must be a regular file that is executable.
    const char* env = std::getenv("PATH");
    const std::string path = env ? env : "/usr/local/bin:/usr/bin:/bin";
    std::size_t start = 0;
    for (;;) {
        const std::size_t colon = path.find(':', start);
        std::string dir = path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        if (dir.empty()) dir = ".";
        const std::string candidate = dir + "/" + name;
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        if (colon == std::string::npos) return "";
        start = colon + 1;
    }
}

void writeErrno(int fd, int err) {
    // Sends errno through the pipe as the raw bytes of an int, retrying on EINTR. It uses only
    // write, so the forked children may call it.
    while (::write(fd, &err, sizeof err) < 0 && errno == EINTR) {
    }
}

}  // namespace

void OpenBrowser(const std::string& url) {
    if (!isWebLink(url)) throw std::runtime_error("open browser: not a web link");
    const std::string exe = lookPath("xdg-open");
    if (exe.empty()) throw std::runtime_error("open browser: xdg-open: executable file not found in $PATH");

    // Both the /dev/null descriptor and the pipe are close-on-exec, so only the dup2'd standard
    // streams reach xdg-open. The opener's copy of the write end closes on a successful execve.
    const int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devnull < 0) throw SysError("open", "/dev/null", errno);
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        const int err = errno;
        ::close(devnull);
        throw SysError("pipe", "xdg-open", err);
    }
    // Everything the children use is ready before the fork: after it they
    // only make async-signal-safe calls.
    char* const argv[] = {const_cast<char*>("xdg-open"), const_cast<char*>(url.c_str()), nullptr};
    sigset_t none;
    sigemptyset(&none);

    // The child forks the opener and exits at once, so the waitpid below returns quickly and the
    // opener ends up reparented.
    const pid_t pid = ::fork();
    if (pid == 0) {
        // A session of its own, so that Ctrl-C in the terminal does not reach
        // the opener; the grandchild is left to init and never waited for.
        ::setsid();
        const pid_t opener = ::fork();
        if (opener == 0) {
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            ::signal(SIGINT, SIG_DFL);
            ::signal(SIGPIPE, SIG_DFL);
            ::dup2(devnull, 0);
            ::dup2(devnull, 1);
            ::dup2(devnull, 2);
            ::execve(exe.c_str(), argv, environ);
            // Reached only when execve failed: its errno goes to the parent. 127 is the shell's
            // status for a command that could not be run.
            writeErrno(report[1], errno);
            ::_exit(127);
        }
        // A failed second fork is reported the same way. The child exits 0 either way, so the
        // parent learns of failures only through the pipe.
        if (opener < 0) writeErrno(report[1], errno);
        ::_exit(0);
    }
    // errno is saved before the close calls, which may change it.
    const int forkErr = errno;
    ::close(report[1]);
    ::close(devnull);
    if (pid < 0) {
        ::close(report[0]);
        throw SysError("fork", "xdg-open", forkErr);
    }
    int status = 0;
    // Reaps the intermediate child so that it leaves no zombie behind.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // The pipe closes when the opener has started (close-on-exec) or failed.
    int err = 0;
    ssize_t n;
    while ((n = ::read(report[0], &err, sizeof err)) < 0 && errno == EINTR) {
    }
    ::close(report[0]);
    // Only a full int counts as a start failure. A read of 0 at end of file means the opener got
    // past execve.
    if (n == static_cast<ssize_t>(sizeof err)) throw SysError("start", exe, err);
}

// ---- the requests ----

DeviceCodeResp requestDeviceCode(const mcp::Context& ctx, mcp::Http* client, const std::string& base) {
    // Succeeds only on HTTP 200 with a non-empty device_code and no error field. A 429 throws
    // rate_limited; otherwise the service's error passed through SafeCode, or request_failed, is
    // thrown. The device code is wiped on each failing path.
    DeviceCodeResp resp;
    const int status = doJSON(ctx, client, base, "POST", "/v1/auth/device/code", "",
                              nlohmann::json{{"client", "vyn-cli"}}, [&](const nlohmann::json& doc) {
                                  // Decodes into a copy and moves it back only at the end. A field
                                  // of the wrong type throws inside the callback, doJSON swallows
                                  // that, and resp stays as it was rather than half-filled.
                                  DeviceCodeResp r = resp;
                                  ReadText(doc, "device_code", r.DeviceCode);
                                  ReadText(doc, "user_code", r.UserCode);
                                  ReadText(doc, "verification_uri_complete", r.VerificationURIComplete);
                                  ReadInt(doc, "expires_in", r.ExpiresIn);
                                  ReadInt(doc, "interval", r.Interval);
                                  ReadText(doc, "error", r.Error);
                                  resp = std::move(r);
                              });
    if (status == 429) {
        Wipe(resp.DeviceCode);
        throw Exit(1, "rate_limited", "");
    }
    if (status == 200 && !resp.DeviceCode.empty() && resp.Error.empty()) return resp;
    Wipe(resp.DeviceCode);
    throw Exit(1, SafeCode(resp.Error.empty() ? "request_failed" : resp.Error), "");
}

PollResult pollDevice(const mcp::Context& ctx, mcp::Http* client, const std::string& base,
                      const std::string& deviceCode) {
    // Maps one poll to a state. A 429 gives rate_limited; an error field gives its text, such as
    // authorization_pending or slow_down, even when a session came with it. Any 2xx with a session
    // gives ok plus the session; anything else gives request_failed.
    std::string session, error;
    const int status = doJSON(ctx, client, base, "POST", "/v1/auth/device/token", "",
                              nlohmann::json{{"device_code", deviceCode}}, [&](const nlohmann::json& doc) {
                                  std::string s = session, e = error;
                                  ReadText(doc, "session", s);
                                  ReadText(doc, "error", e);
                                  session = std::move(s);
                                  error = std::move(e);
                              });
    if (status == 429) {
        Wipe(session);
        return {"rate_limited", ""};
    }
    if (!error.empty()) {
        Wipe(session);
        return {error, ""};
    }
    if (status >= 200 && status <= 299 && !session.empty()) return {"ok", std::move(session)};
    Wipe(session);
    return {"request_failed", ""};
}

MeResult getMe(const mcp::Context& ctx, mcp::Http* client, const std::string& base, const std::string& token) {
    // Unlike the other requests, this never throws for a status. It returns the status and fields
    // as they came, and callers judge me.Status.
    MeResult me;
    me.Status = doJSON(ctx, client, base, "GET", "/v1/me", token, std::nullopt, [&](const nlohmann::json& doc) {
        MeResult r = me;
        ReadText(doc, "account_id", r.AccountID);
        ReadText(doc, "email", r.Email);
        ReadText(doc, "error", r.Error);
        me = std::move(r);
    });
    return me;
}

std::string currentExpiry(const mcp::Context& ctx, mcp::Http* client, const std::string& base,
                          const std::string& token) {
    struct Entry {
        std::string ExpiresAt;
        bool Current = false;
    };
    // Best effort: a failed request, a non-200 status or no entry marked current all give "".
    // StatusJSON then omits the empty expiry. A null item becomes an entry with no expiry, while
    // an item of any other non-object type fails the decoding, leaving sessions empty.
    std::vector<Entry> sessions;
    int status = 0;
    try {
        status = doJSON(ctx, client, base, "GET", "/v1/me/sessions", token, std::nullopt,
                        [&](const nlohmann::json& doc) {
                            const auto it = doc.find("sessions");
                            if (it == doc.end() || it->is_null()) return;
                            if (!it->is_array()) wrongType(*it, "list", "sessions");
                            std::vector<Entry> list;
                            for (const auto& item : *it) {
                                Entry e;
                                if (item.is_object()) {
                                    ReadText(item, "expires_at", e.ExpiresAt);
                                    ReadBool(item, "current", e.Current);
                                } else if (!item.is_null()) {
                                    wrongType(item, "object", "sessions");
                                }
                                list.push_back(std::move(e));
                            }
                            sessions = std::move(list);
                        });
    } catch (const std::exception&) {
        return "";
    }
    if (status != 200) return "";
    for (const auto& s : sessions) {
        if (s.Current) return s.ExpiresAt;
    }
    return "";
}

std::chrono::seconds widenInterval(std::chrono::seconds interval) {
    // Adds 5 s per slow_down, kept within 5 to 60 s. For example, 10 s becomes 15 s, and 58 s
    // becomes 60 s rather than 63 s.
    return std::clamp(interval + 5s, 5s, 60s);
}

// ---- login ----

namespace {

void warnUnchanged(std::ostream* warn, const Resolved& creds) {
    // The warning is given only when the credentials come from the environment, telling the user
    // the active mode stays as it was.
    if (!creds.Env || !warn) return;
    *warn << "warning: active mode is unchanged (" << creds.Mode << ", " << creds.Source << ")\n";
    warn->flush();
}

// Seconds from the service, kept within what the clock can add without
// overflowing (about a century).
std::chrono::seconds boundedSeconds(long long s) {
    // kMax is 3,162,240,000 s. An expires_in of 10^18 is cut to it, so adding it to the clock's
    // now cannot overflow.
    constexpr long long kMax = 100LL * 366 * 24 * 3600;
    return std::chrono::seconds(std::clamp(s, -kMax, kMax));
}

// "ok" when the stored session is accepted (and the status was written).
bool alreadyLoggedIn(const mcp::Context& ctx, const std::string& base, Store* store, std::ostream& out,
                     const Runtime& rt) {
    // A load failure, an empty session, an unreachable service or a non-200 from /v1/me all lead
    // to a fresh login. A session stored for another API base throws the mismatch instead of being
    // replaced.
    Stored stored;
    try {
        stored = store->Load();
    } catch (const std::exception&) {
        return false;  // no session file, or one that cannot be read: log in anew
    }
    WipeOnExit wipe{stored.Session};
    if (stored.Session.empty()) return false;
    if (auto mismatch = APIBaseMismatch(stored.APIBase, base)) throw *mismatch;
    MeResult me;
    try {
        me = getMe(ctx, rt.client(), base, stored.Session);
    } catch (const std::exception&) {
        return false;
    }
    if (me.Status != 200) return false;
    stampAPIBase(store, stored.Session, stored.APIBase, base);
    const std::string expiry = currentExpiry(ctx, rt.client(), base, stored.Session);
    writeJSON(&out, statusObject(me.Email, me.AccountID, expiry, "stored", stored.Source));
    return true;
}

}  // namespace

void Login(const mcp::Context& ctx, const std::string& base, const EnvLookup& env, Store* store,
           std::ostream& out, Runtime rt, std::ostream* warn) {
    // Reuses a valid stored session if there is one. Otherwise it requests a code, shows it, tries
    // the browser, then polls until the state is ok, a terminal state is reached or the code
    // expires.
    const Resolved creds = ResolveEnv(env);

    if (store && alreadyLoggedIn(ctx, base, store, out, rt)) {
        warnUnchanged(warn, creds);
        return;
    }
    warnUnchanged(warn, creds);

    DeviceCodeResp code;
    try {
        code = requestDeviceCode(ctx, rt.client(), base);
    } catch (const std::exception&) {
        // When the context was cancelled, the request's failure is replaced by a silent exit.
        if (ctx.Done()) throw silentError();
        throw;
    }
    // The code moves into its own string under a wiping guard, so every later exit, whether
    // returned or thrown, wipes it.
    std::string deviceCode = std::move(code.DeviceCode);
    Wipe(code.DeviceCode);
    WipeOnExit wipeCode{deviceCode};

    // Rounds up: an expires_in of 601 s shows as 11 minutes, and 600 s as 10.
    long long minutes = code.ExpiresIn / 60;
    if (code.ExpiresIn % 60 != 0) ++minutes;
    // The code and the link are the service's text: shown without control
    // characters. The browser is handed the link as it came.
    writeOut(out, vynenv::Printable(code.UserCode) + "\n" + vynenv::Printable(code.VerificationURIComplete) +
                      "\nexpires in " + std::to_string(minutes) + " minutes\n");

    if (rt.ShouldOpen()) {
        try {
            if (rt.OpenURL) {
                rt.OpenURL(code.VerificationURIComplete);
            } else {
                OpenBrowser(code.VerificationURIComplete);
            }
        } catch (const std::exception&) {
            // the link is on the screen
        }
    }

    const auto deadline = rt.now() + boundedSeconds(code.ExpiresIn);
    // An interval below 1, such as a missing field left at 0, falls back to 5 s.
    std::chrono::seconds interval = code.Interval < 1 ? 5s : boundedSeconds(code.Interval);

    // Each round sleeps before it polls, so the first poll comes one interval after the code is
    // shown.
    for (;;) {
        if (ctx.Done()) throw silentError();
        try {
            rt.sleep(ctx, interval);
        } catch (const std::exception&) {
            throw silentError();
        }
        if (ctx.Done()) throw silentError();
        // An expires_in of 0 or less turns off the local expiry check. The service's expired_token
        // state can still end the loop.
        if (code.ExpiresIn > 0 && !(rt.now() < deadline)) throw Exit(1, "expired_token", "");

        PollResult poll;
        try {
            poll = pollDevice(ctx, rt.client(), base, deviceCode);
        } catch (const std::exception&) {
            if (ctx.Done()) throw silentError();
            throw;
        }
        WipeOnExit wipeSession{poll.Session};

        if (poll.State == "ok") {
            // The session is saved before /v1/me checks it. If the service then refuses it, it
            // stays stored and the exit reports unauthorized in stored mode.
            if (store) store->Save(poll.Session, base);
            MeResult me;
            try {
                me = getMe(ctx, rt.client(), base, poll.Session);
            } catch (const std::exception&) {
                throw Exit(1, "unauthorized", "stored");
            }
            if (me.Status != 200) throw Exit(1, "unauthorized", "stored");
            writeOut(out, vynenv::Printable(me.Email) + "\n");
            return;
        }
        if (poll.State == "authorization_pending") continue;
        if (poll.State == "slow_down") {
            interval = widenInterval(interval);
            continue;
        }
        // These states keep their names; any other state from the service passes through SafeCode
        // first.
        if (poll.State == "access_denied" || poll.State == "expired_token" || poll.State == "rate_limited") {
            throw Exit(1, poll.State, "");
        }
        throw Exit(1, SafeCode(poll.State), "");
    }
}

// ---- status ----

namespace {

struct Probe {
    int Status = 0;
    std::string Code;
};

Probe probeReq(const mcp::Context& ctx, mcp::Http* client, const std::string& base, const std::string& method,
               const std::string& path, const std::string& token) {
    Probe p;
    // Collects the HTTP status and, when present, the reply's error field.
    p.Status = doJSON(ctx, client, base, method, path, token, std::nullopt, [&](const nlohmann::json& doc) {
        std::string code = p.Code;
        ReadText(doc, "error", code);
        p.Code = std::move(code);
    });
    return p;
}

const char* modeOf(bool stored) { return stored ? "stored" : "session"; }

void statusSession(const mcp::Context& ctx, const std::string& base, bool stored, mcp::Http* client,
                   std::ostream& out, const std::string& session, const std::string& source,
                   const std::string& storedBase, Store* store) {
    // For a stored session, an API base mismatch or a 401 is written as a status document that
    // carries a reason, and the command ends silently. For an environment session, a 401 throws
    // the rejection's reason and message. Any status other than 200 or 401 is unauthorized.
    if (stored) {
        if (auto mismatch = APIBaseMismatch(storedBase, base)) {
            StatusDoc d;
            d.Mode = "stored";
            d.Source = source;
            d.Reason = "api_base_mismatch";
            d.Message = mismatch->Message;
            writeJSON(&out, d);
            throw silentError();
        }
    }
    const MeResult me = getMe(ctx, client, base, session);
    if (me.Status == 401) {
        const SessionRejection why = sessionReject(me.Error);
        if (stored) {
            StatusDoc d;
            d.Mode = "stored";
            d.Source = source;
            d.Reason = why.Reason;
            d.Message = why.Message;
            writeJSON(&out, d);
            throw silentError();
        }
        Error e = Exit(1, why.Reason, "session");
        e.Message = why.Message;
        throw e;
    }
    if (me.Status == 200) {
        if (stored) stampAPIBase(store, session, storedBase, base);
        const std::string expiry = currentExpiry(ctx, client, base, session);
        writeJSON(&out, statusObject(me.Email, me.AccountID, expiry, modeOf(stored), source));
        return;
    }
    throw Exit(1, "unauthorized", modeOf(stored));
}

}  // namespace

void Status(const mcp::Context& ctx, const std::string& base, const EnvLookup& env, Store* store,
            mcp::Http* client, std::ostream& out) {
    // Checks credentials in this order: environment key modes (reported without a request), an
    // account key probed against /v1/topics, an environment session, then the stored session. With
    // no store or no stored session, a default status document is written.
    Resolved creds = ResolveEnv(env);
    WipeOnExit wipeSession{creds.Session};
    WipeOnExit wipeAccount{creds.AccountKey};
    if (creds.Mode == "keys" || creds.Mode == "funnel" || creds.Mode == "listen") {
        StatusDoc d;
        d.LoggedIn = true;
        d.Mode = creds.Mode;
        d.Source = creds.Source;
        writeJSON(&out, d);
        return;
    }
    if (creds.Mode == "account") {
        const Probe p = probeReq(ctx, client, base, "GET", "/v1/topics", creds.AccountKey);
        if (p.Status == 200) {
            StatusDoc d;
            d.LoggedIn = true;
            d.Mode = "account";
            d.Source = creds.Source;
            writeJSON(&out, d);
            return;
        }
        if (p.Status == 401 || p.Status == 403) throw Exit(1, "unauthorized", "account");
        throw Exit(1, p.Code.empty() ? "unauthorized" : SafeCode(p.Code), "account");
    }
    if (creds.Mode == "session") {
        statusSession(ctx, base, false, client, out, creds.Session, creds.Source, "", nullptr);
        return;
    }
    if (!store) {
        writeJSON(&out, StatusDoc{});
        throw silentError();
    }
    Stored stored;
    try {
        stored = store->Load();
    } catch (const std::exception& e) {
        // A missing session file is treated like an empty one; any other load error propagates.
        if (!IsNotFound(e)) throw;
    }
    WipeOnExit wipeStored{stored.Session};
    if (stored.Session.empty()) {
        writeJSON(&out, StatusDoc{});
        throw silentError();
    }
    statusSession(ctx, base, true, client, out, stored.Session, stored.Source, stored.APIBase, store);
}

// ---- logout ----

void Logout(const mcp::Context& ctx, const std::string& base, const EnvLookup& env, Store* store,
            mcp::Http* client) {
    const Resolved creds = ResolveEnv(env);
    // Credentials from the environment are not logged out here; the exit names their mode.
    if (creds.Env) throw Exit(1, "env_mode", creds.Mode);
    if (!store) return;
    Stored stored;
    try {
        stored = store->Load();
    } catch (const std::exception& e) {
        if (IsNotFound(e)) return;
        throw;
    }
    WipeOnExit wipe{stored.Session};
    if (stored.Session.empty()) return;
    if (auto mismatch = APIBaseMismatch(stored.APIBase, base)) throw *mismatch;

    // The local copy is deleted whether the service answered, refused or could not be reached, and
    // a failed delete is ignored. The exit then follows the answer: no answer gives
    // request_failed, a 2xx succeeds, and anything else gives the service's code passed through
    // SafeCode.
    std::optional<Probe> answer;
    try {
        answer = probeReq(ctx, client, base, "POST", "/logout", stored.Session);
    } catch (const std::exception&) {
        // the local copy goes all the same
    }
    try {
        store->Delete();
    } catch (const std::exception&) {
    }
    Wipe(stored.Session);
    if (!answer) throw Exit(1, "request_failed", "");
    if (answer->Status >= 200 && answer->Status <= 299) return;
    throw Exit(1, SafeCode(answer->Code), "");
}

}  // namespace cli
