// The command line's structured error, the credential mode of a run (chosen
// once from environment variables), the guards that refuse what a mode cannot
// do, and the mapping of the service's error codes and 401 answers.
#pragma once

#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

#include "internal/mcp/client.h"

namespace cli {

// A failure that ends a command with a chosen exit code and a printed form
// for people (Text) or programs (one JSON line). what() is the printed form.
class Error : public std::exception {
public:
    int Exit = 0;         // process exit code; 0 counts as 1
    std::string Code;     // snake_case word for programs
    std::string Mode;     // credential mode concerned, may be empty
    std::string TopicID;  // topic concerned, may be empty
    std::string Text;     // ready-made plain text, printed instead of the JSON line
    std::string Message;  // human sentence of the JSON line
    bool Silent = false;  // print nothing

    // The printed form: "" when silent or without a code, Text when set,
    // else {"error":…,"mode":…,"topic_id":…,"message":…} (empty members
    // left out), compact, no line feed.
    std::string String() const;
    const char* what() const noexcept override;

private:
    mutable std::string what_;
};

// A new Error with Exit, Code and Mode set and every other field empty.
Error Exit(int code, const std::string& name, const std::string& mode);

// The credentials of one run. Holds tokens: never print it.
struct Resolved {
    std::string Mode;  // "stored", "session", "account", "funnel", "listen", "keys"; "" only when empty
    std::string Source;  // "env:NAME", or the store's source word for "stored"
    std::string Session;
    std::string AccountKey;
    std::string PublishKey;
    std::string ListenKey;
    std::string TopicID;  // VYN_TOPIC_ID; empty in mode "keys"
    std::optional<std::map<std::string, std::string>> Keys;  // mode "keys" only
    bool Env = false;  // an environment variable chose the mode

    bool EnvMode() const { return Env; }
};

// The run's resolved credentials; empty until the client setup succeeds.
extern Resolved activeCredentials;

// Looks up one environment variable; "" means unset. An empty function means
// the process environment.
using EnvLookup = std::function<std::string(const std::string&)>;
std::string LookupEnv(const EnvLookup& lookup, const std::string& name);

// Chooses the run's credential mode from VYN_PUBLISH_KEY, VYN_SK,
// VYN_TOPIC_ID, VYN_KEYS, VYN_AK and VYN_SESSION. Throws Error
// ("credential_conflict", "partial_config", "bad_keys").
Resolved ResolveEnv(const EnvLookup& lookup = {});

// The key map of VYN_KEYS (already trimmed): inline JSON when it starts with
// "{", else the path of a file ($VAR and ${VAR} expanded through lookup).
// Throws on a read or parse failure.
std::map<std::string, std::string> loadKeys(const std::string& value, const EnvLookup& lookup = {});

// Expands $NAME and ${NAME} in s with lookup's values.
std::string ExpandEnv(const std::string& s, const EnvLookup& lookup);

// Fills the client's tokens from the credentials (nothing for a null client).
void Apply(mcp::Client* client, const Resolved& creds);

// Refuse what the mode cannot do by throwing an Error.
void GuardPublish(const std::string& topic, const Resolved& creds);
void GuardRead(const std::string& topic, const Resolved& creds);
void GuardTopics(const Resolved& creds);

// A service code fit to show: trimmed, non-empty, at most 64 bytes and free
// of the token marker "vyn_"; otherwise "request_failed".
std::string SafeCode(const std::string& code);

struct SessionRejection {
    std::string Reason;   // "expired", "revoked" or "unauthorized"
    std::string Message;  // what the user should do
};
SessionRejection sessionReject(const std::string& code);

// The Error for a 401 answer when credentials were resolved in this run.
std::optional<Error> NoteAPI(const Resolved& creds, int status, const std::string& code);

// The first exception of type T in a failure or in the causes it wraps
// (std::nested_exception), copied out.
template <class T>
std::optional<T> FindNested(std::exception_ptr p) {
    while (p) {
        try {
            std::rethrow_exception(p);
        } catch (const T& found) {
            return found;
        } catch (const std::nested_exception& wrapper) {
            p = wrapper.nested_ptr();
        } catch (...) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

// The message of a failure: what() of the outermost exception.
std::string FailureMessage(std::exception_ptr p);

}  // namespace cli
