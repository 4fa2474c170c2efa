/*
 * Decides which credentials the CLI runs with and what each of them may do. ResolveEnv reads the
 * VYN_ variables, through an optional lookup or else the process environment, and picks one mode
 * in a fixed priority order. Key maps come either as inline JSON or from a file path whose
 * $-references are expanded. Apply then loads the matching tokens into an mcp::Client, and the
 * Guard functions refuse operations the mode cannot perform by throwing an Error that carries an
 * exit code and a machine-readable code, which renders as one JSON line. Smaller helpers turn
 * service error codes, 401 replies and captured exceptions into text for the user.
 */
#include "internal/cli/creds.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "internal/cli/fsutil.h"
#include "internal/cli/json.h"
#include "internal/vynenv/text.h"

namespace cli {

using vynenv::TrimSpace;

Resolved activeCredentials;

// Priority order: a silent error renders as nothing, plain Text wins over the structured form, and
// without a Code there is nothing to render. Otherwise members are appended in a fixed order with
// empty ones left out, e.g. Code "no_key" and Mode "keys" give {"error":"no_key","mode":"keys"}.
std::string Error::String() const {
    if (Silent) return "";
    if (!Text.empty()) return Text;
    if (Code.empty()) return "";
    std::string out = "{\"error\":";
    AppendJSONString(out, Code);
    if (!Mode.empty()) {
        out += ",\"mode\":";
        AppendJSONString(out, Mode);
    }
    if (!TopicID.empty()) {
        out += ",\"topic_id\":";
        AppendJSONString(out, TopicID);
    }
    if (!Message.empty()) {
        out += ",\"message\":";
        AppendJSONString(out, Message);
    }
    out += '}';
    return out;
}

const char* Error::what() const noexcept {
    try {
        // The rendering is kept in what_ so the returned pointer refers to storage the Error owns;
        // a failure while building it cannot escape a noexcept function and yields an empty
        // message instead.
        what_ = String();
    } catch (...) {
        what_.clear();
    }
    return what_.c_str();
}

// Only Exit, Code and Mode are set; Text, TopicID and Message stay empty for the caller to fill,
// as NoteAPI does with Message.
Error Exit(int code, const std::string& name, const std::string& mode) {
    Error e;
    e.Exit = code;
    e.Code = name;
    e.Mode = mode;
    return e;
}

std::string LookupEnv(const EnvLookup& lookup, const std::string& name) {
    // An empty lookup falls back to the process environment; an unset variable reads as an empty
    // string, the same as one set to empty.
    if (lookup) return lookup(name);
    const char* v = std::getenv(name.c_str());
    return v ? std::string(v) : std::string();
}

namespace {

// One-character names such as $? or $1; every digit counts here, so "$12x" takes only "1" as the
// name and keeps "2x" as text.
bool isShellSpecial(char c) {
    return std::strchr("*#$@!?-", c) != nullptr || (c >= '0' && c <= '9');
}
bool isNameChar(char c) {
    return c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The variable name after a "$": (name, bytes taken). An empty name with a
// width means a malformed reference that is dropped; an empty name without
// width leaves the "$" alone.
std::pair<std::string, std::size_t> shellName(const std::string& s, std::size_t at) {
    if (s[at] == '{') {
        // The braced one-character form, such as "${#}" or "${1}", is taken whole with width 3
        // before the general scan.
        if (s.size() - at > 2 && isShellSpecial(s[at + 1]) && s[at + 2] == '}') {
            return {s.substr(at + 1, 1), 3};
        }
        for (std::size_t i = at + 1; i < s.size(); ++i) {
            if (s[i] == '}') {
                if (i == at + 1) return {"", 2};  // "${}"
                return {s.substr(at + 1, i - at - 1), i - at + 1};
            }
        }
        // Width 1 drops only the "$" and "{": "a${b" becomes "ab".
        return {"", 1};  // "${" without its closing brace
    }
    if (isShellSpecial(s[at])) return {s.substr(at, 1), 1};
    // A run of letters, digits and underscores; none at all gives width 0, so the caller keeps the
    // "$", as in "$/" or "$ ".
    std::size_t i = at;
    while (i < s.size() && isNameChar(s[i])) ++i;
    return {s.substr(at, i - at), i - at};
}

}  // namespace

std::string ExpandEnv(const std::string& s, const EnvLookup& lookup) {
    std::string out;
    // copied marks the first byte of s not yet moved to out.
    std::size_t copied = 0;
    for (std::size_t j = 0; j < s.size(); ++j) {
        // A "$" as the last byte is never handed to shellName, so s[at] there is always in range,
        // and that "$" stays literal through the final append.
        if (s[j] != '$' || j + 1 >= s.size()) continue;
        out.append(s, copied, j - copied);
        const auto [name, width] = shellName(s, j + 1);
        if (name.empty() && width > 0) {
            // malformed reference: dropped
        } else if (name.empty()) {
            out += '$';
        } else {
            out += LookupEnv(lookup, name);
        }
        // j ends on the last consumed byte and the loop's ++j steps past it; e.g. "$HOME/x" with
        // HOME=/h takes width 4, sets copied to 5 and yields "/h/x".
        j += width;
        copied = j + 1;
    }
    // No reference was handled, so s comes back unchanged.
    if (copied == 0) return s;
    if (copied < s.size()) out.append(s, copied, std::string::npos);
    return out;
}

std::map<std::string, std::string> loadKeys(const std::string& value, const EnvLookup& lookup) {
    std::string text;
    // A value starting with "{" is inline JSON; anything else is a file path, expanded with the
    // same lookup before reading.
    if (!value.empty() && value[0] == '{') {
        text = value;
    } else {
        text = ReadFile(ExpandEnv(value, lookup));
    }
    return mcp::ParseTopicKeys(text);
}

Resolved ResolveEnv(const EnvLookup& lookup) {
    // Every variable is trimmed, so one holding only spaces counts as unset.
    const auto get = [&](const char* name) { return TrimSpace(LookupEnv(lookup, name)); };
    const std::string publishKey = get("VYN_PUBLISH_KEY");
    const std::string listenKey = get("VYN_SK");
    const std::string topic = get("VYN_TOPIC_ID");
    const std::string keys = get("VYN_KEYS");
    const std::string accountKey = get("VYN_AK");
    const std::string session = get("VYN_SESSION");

    // Check order: both single-topic keys together is a conflict, either one without a topic is
    // incomplete, and only after that does VYN_KEYS take precedence over every other variable.
    if (!publishKey.empty() && !listenKey.empty()) throw Exit(1, "credential_conflict", "");
    if ((!publishKey.empty() || !listenKey.empty()) && topic.empty()) throw Exit(1, "partial_config", "");

    Resolved r;
    // Keys mode returns before TopicID is assigned, so a VYN_TOPIC_ID next to VYN_KEYS is ignored.
    if (!keys.empty()) {
        try {
            r.Keys = loadKeys(keys, lookup);
        } catch (...) {
            // The cause may quote the key file; it is not shown.
            throw Exit(1, "bad_keys", "");
        }
        r.Mode = "keys";
        r.Source = "env:VYN_KEYS";
        r.Env = true;
        return r;
    }
    // Remaining modes in priority order: publish key, listen key, account key, session; with none
    // set the mode is "stored", and Session and Env are not set here.
    r.TopicID = topic;
    if (!publishKey.empty()) {
        r.Mode = "funnel";
        r.Source = "env:VYN_PUBLISH_KEY";
        r.PublishKey = publishKey;
        r.Env = true;
    } else if (!listenKey.empty()) {
        r.Mode = "listen";
        r.Source = "env:VYN_SK";
        r.ListenKey = listenKey;
        r.Env = true;
    } else if (!accountKey.empty()) {
        r.Mode = "account";
        r.Source = "env:VYN_AK";
        r.AccountKey = accountKey;
        r.Env = true;
    } else if (!session.empty()) {
        r.Mode = "session";
        r.Source = "env:VYN_SESSION";
        r.Session = session;
        r.Env = true;
    } else {
        r.Mode = "stored";
    }
    return r;
}

void Apply(mcp::Client* client, const Resolved& creds) {
    // All four client credentials are cleared first, so a previous mode's tokens never survive a
    // switch; an unrecognised mode leaves the client with none.
    if (!client) return;
    client->PublishToken.clear();
    client->ReadToken.clear();
    client->SessionToken.clear();
    client->TopicKeys.reset();
    const std::string& m = creds.Mode;
    // The session serves as publish, read and session token; the account and publish keys act only
    // as publish and read tokens, and a listen key only reads.
    if (m == "stored" || m == "session") {
        client->PublishToken = creds.Session;
        client->ReadToken = creds.Session;
        client->SessionToken = creds.Session;
    } else if (m == "account") {
        client->PublishToken = creds.AccountKey;
        client->ReadToken = creds.AccountKey;
    } else if (m == "funnel") {
        client->PublishToken = creds.PublishKey;
        client->ReadToken = creds.PublishKey;
    } else if (m == "listen") {
        client->ReadToken = creds.ListenKey;
    } else if (m == "keys") {
        // Keys mode always gets a map, an empty one when Keys is absent.
        client->TopicKeys = creds.Keys.value_or(std::map<std::string, std::string>{});
    }
}

namespace {

bool hasKeyFor(const Resolved& creds, const std::string& topic) {
    if (!creds.Keys) return false;
    const auto it = creds.Keys->find(topic);
    // A topic mapped to an empty key counts as having no key.
    return it != creds.Keys->end() && !it->second.empty();
}

// The login that modes "stored", "session" and "account" need.
void requireLogin(const Resolved& creds) {
    const std::string& m = creds.Mode;
    // A stored mode without a session and an account mode with an empty key both end in exit code
    // 4.
    if ((m == "stored" || m == "session") && !creds.Session.empty()) return;
    if (m == "account" && !creds.AccountKey.empty()) return;
    throw Exit(4, "login_required", "");
}

}  // namespace

// Keys and funnel modes are checked against the topic without any login; listen mode can never
// publish; every other mode, an unrecognised one included, needs a login.
void GuardPublish(const std::string& topic, const Resolved& creds) {
    const std::string& m = creds.Mode;
    if (m == "keys") {
        if (!hasKeyFor(creds, topic)) throw Exit(1, "no_key", "keys");
        return;
    }
    if (m == "funnel") {
        if (topic != creds.TopicID) throw Exit(1, "wrong_topic", "funnel");
        return;
    }
    if (m == "listen") throw Exit(1, "cannot_publish", "listen");
    requireLogin(creds);
}

// Reading needs no login in any mode: only keys, funnel and listen are limited, to their keys or
// to their TopicID.
void GuardRead(const std::string& topic, const Resolved& creds) {
    const std::string& m = creds.Mode;
    if (m == "keys") {
        if (!hasKeyFor(creds, topic)) throw Exit(1, "no_key", "keys");
    } else if (m == "funnel" || m == "listen") {
        if (topic != creds.TopicID) throw Exit(1, "wrong_topic", m);
    }
}

void GuardTopics(const Resolved& creds) {
    const std::string& m = creds.Mode;
    if (m == "keys" || m == "funnel" || m == "listen") throw Exit(1, "no_discovery", m);
    requireLogin(creds);
}

std::string SafeCode(const std::string& code) {
    const std::string c = TrimSpace(code);
    // The trimmed code becomes "request_failed" when it is empty, longer than 64 bytes or contains
    // "vyn_" anywhere.
    if (c.empty() || c.find("vyn_") != std::string::npos || c.size() > 64) return "request_failed";
    return c;
}

SessionRejection sessionReject(const std::string& code) {
    if (code == "expired") return {"expired", "session expired \u2014 run vyn-cli auth login"};
    if (code == "revoked") return {"revoked", "session revoked \u2014 run vyn-cli auth login"};
    // Any other code, the empty one included, falls back to "unauthorized".
    return {"unauthorized",
            "session rejected \u2014 stored credential kept; run vyn-cli auth logout to clear it"};
}

std::optional<Error> NoteAPI(const Resolved& creds, int status, const std::string& code) {
    if (status != 401) return std::nullopt;
    // Only 401 replies count, and only when EnvMode() holds or the mode is "stored"; e.g. 401 with
    // code "expired" in stored mode gives Code "expired", Mode "stored", exit 1.
    if (!creds.EnvMode() && creds.Mode != "stored") return std::nullopt;
    const SessionRejection why = sessionReject(code);
    Error e = Exit(1, why.Reason, creds.Mode);
    e.Message = why.Message;
    return e;
}

std::string FailureMessage(std::exception_ptr p) {
    // An empty pointer gives empty text, and an exception not derived from std::exception gives
    // "unknown failure".
    if (!p) return "";
    try {
        std::rethrow_exception(p);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown failure";
    }
}

}  // namespace cli
