// Signing in with the device-code flow, the login status and logging out,
// and the small JSON-over-HTTP routine through which the three talk to the
// service.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include <nlohmann/json.hpp>

#include "internal/cli/creds.h"
#include "internal/cli/store.h"
#include "internal/mcp/http.h"

namespace cli {

// The User-Agent of every request that login, status, logout and discovery
// make themselves.
inline constexpr const char* kUserAgent = "vyn-cli/0.3.7";

// How much of a reply body is read.
inline constexpr std::size_t kReplyLimit = 65536;

// Each single request of login, status and logout is bounded by this.
inline constexpr std::chrono::seconds kRequestTimeout{30};

// The process's shared HTTP client (no time-out of its own).
std::shared_ptr<mcp::Http> DefaultHTTP();

// Overwrites a secret in memory and empties it.
void Wipe(std::string& secret);

// Typed members of a JSON object for the reply readers: an absent or null
// member leaves dst as it is; a member of another type throws
// std::runtime_error ("invalid JSON: ...").
void ReadText(const nlohmann::json& obj, const char* key, std::string& dst);
void ReadInt(const nlohmann::json& obj, const char* key, long long& dst);
void ReadBool(const nlohmann::json& obj, const char* key, bool& dst);

// Receives a decoded JSON reply. It throws when the document does not fit
// the reply record, which then stays as it was.
using ReplyReader = std::function<void(const nlohmann::json&)>;

// One JSON request to base (trailing "/" removed) + path: User-Agent,
// Accept "application/json", Content-Type only with a body, a bearer token
// only when token is not empty; 30 seconds at most. Reads at most 64 KiB of
// the reply and hands a non-empty body that is a JSON object to reply; a body
// that is not one is no failure. Returns the HTTP status and judges none.
// Throws the transport failure, or the caller's own ContextError when ctx has
// ended.
int doJSON(const mcp::Context& ctx, mcp::Http* client, const std::string& base, const std::string& method,
           const std::string& path, const std::string& token, const std::optional<nlohmann::json>& body,
           const ReplyReader& reply);

// The login status document of `auth login` and `auth status`.
struct StatusDoc {
    bool LoggedIn = false;
    std::string Email;
    std::string AccountID;
    std::string ExpiresAt;
    std::string Mode;
    std::string Source;
    std::string Reason;
    std::string Message;
};

// {"logged_in":…,"email":…,…}: compact, empty members left out, "<", ">"
// and "&" written as they are; no line feed.
std::string StatusJSON(const StatusDoc& doc);
// Writes StatusJSON and a line feed (nothing without a writer). Throws when
// the writer fails.
void writeJSON(std::ostream* w, const StatusDoc& doc);

// The logged-in document.
StatusDoc statusObject(const std::string& email, const std::string& accountID, const std::string& expiresAt,
                       const std::string& mode, const std::string& source);

// What the login runs on; an empty field means the built-in behaviour.
struct Runtime {
    // Waits between polls; throws to end the wait early.
    std::function<void(const mcp::Context&, std::chrono::milliseconds)> Sleep;
    // The clock of the login deadline.
    std::function<mcp::Clock::time_point()> Now;
    // Opens the verification link; throws when it cannot.
    std::function<void(const std::string&)> OpenURL;
    bool NoBrowser = false;
    std::shared_ptr<mcp::Http> HTTP;

    void sleep(const mcp::Context& ctx, std::chrono::milliseconds d) const;
    mcp::Clock::time_point now() const;
    mcp::Http* client() const;
    bool ShouldOpen() const { return !NoBrowser; }
};

// Waits d, or less when ctx ends first (then throws the context's failure).
void SleepContext(const mcp::Context& ctx, std::chrono::milliseconds d);

// Starts the desktop's URL opener (xdg-open, found on PATH) for an http or
// https link, with an argument vector, its output discarded and without
// waiting for it. Throws when the opener cannot be started or the link is
// not a web link.
void OpenBrowser(const std::string& url);

// The device-code reply.
struct DeviceCodeResp {
    std::string DeviceCode;  // secret: never printed
    std::string UserCode;
    std::string VerificationURIComplete;
    long long ExpiresIn = 0;
    long long Interval = 0;
    std::string Error;
};

DeviceCodeResp requestDeviceCode(const mcp::Context& ctx, mcp::Http* client, const std::string& base);

struct PollResult {
    std::string State;    // "ok", "authorization_pending", "slow_down", ... or the service's code
    std::string Session;  // with "ok"
};
PollResult pollDevice(const mcp::Context& ctx, mcp::Http* client, const std::string& base,
                      const std::string& deviceCode);

struct MeResult {
    std::string AccountID;
    std::string Email;
    int Status = 0;
    std::string Error;
};
MeResult getMe(const mcp::Context& ctx, mcp::Http* client, const std::string& base, const std::string& token);

// The expiry of the current session, "" when unknown (failures included).
std::string currentExpiry(const mcp::Context& ctx, mcp::Http* client, const std::string& base,
                          const std::string& token);

// The interval after a "slow_down": 5 seconds more, at most 60, at least 5.
std::chrono::seconds widenInterval(std::chrono::seconds interval);

// The device-code login. ctx ends the wait (Ctrl-C). Writes the prompts and
// the account's email to out, the warning to warn (may be null). Throws the
// failure; an interrupted login throws a silent Error.
void Login(const mcp::Context& ctx, const std::string& base, const EnvLookup& env, Store* store,
           std::ostream& out, Runtime rt, std::ostream* warn);

// The login status: one StatusDoc line on out. Throws the failure (a silent
// Error after a logged-out document).
void Status(const mcp::Context& ctx, const std::string& base, const EnvLookup& env, Store* store,
            mcp::Http* client, std::ostream& out);

// Ends the stored session at the service and deletes it locally. Prints
// nothing.
void Logout(const mcp::Context& ctx, const std::string& base, const EnvLookup& env, Store* store,
            mcp::Http* client);

}  // namespace cli
