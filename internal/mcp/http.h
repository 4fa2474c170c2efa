// HTTPS transport of the service client: a request context (deadline and
// cancellation), requests, answers and the libcurl-based sender.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace mcp {

using Clock = std::chrono::steady_clock;

// What a request may take: an optional deadline and cancellation. A context
// is a small value; derived contexts share the cancellation flags of the one
// they came from, so cancelling a context also cancels everything derived
// from it. A default-constructed context has no deadline and is never
// cancelled.
class Context {
public:
    using Flag = std::shared_ptr<std::atomic<bool>>;
    static_assert(std::atomic<bool>::is_always_lock_free,
                  "cancellation is set from signal handlers");

    Context() = default;

    // The earlier of this context's deadline and the given one.
    Context WithDeadline(Clock::time_point deadline) const;
    Context WithTimeout(Clock::duration timeout) const;
    // A context with a cancellation flag of its own (a new one when flag is
    // null). The flag may be set from another thread or a signal handler.
    Context WithCancel(Flag flag = nullptr) const;

    // Sets the flag of the nearest WithCancel; nothing for a context without one.
    void Cancel() const;
    Flag CancelFlag() const;  // that flag, or null

    std::optional<Clock::time_point> Deadline() const { return deadline_; }
    bool Canceled() const;
    bool DeadlineExceeded() const;
    bool Done() const { return Canceled() || DeadlineExceeded(); }
    // Throws the ContextError of a context that is done.
    void Check() const;

private:
    std::optional<Clock::time_point> deadline_;
    std::vector<Flag> flags_;  // any set means cancelled; the last is our own
};

// The failure of a request whose context ended: "context canceled" or
// "context deadline exceeded".
class ContextError : public std::runtime_error {
public:
    explicit ContextError(bool deadline);
    bool DeadlineExceeded() const { return deadline_; }
    bool Canceled() const { return !deadline_; }

private:
    bool deadline_;
};

// Header fields with case-insensitive names. Set keeps exactly one value per
// name; Add keeps several (as an answer may carry them).
class Headers {
public:
    void Set(const std::string& name, const std::string& value);
    void Add(const std::string& name, const std::string& value);
    void Del(const std::string& name);
    std::string Get(const std::string& name) const;  // the first value, "" when absent
    bool Has(const std::string& name) const;
    const std::vector<std::pair<std::string, std::string>>& All() const { return fields_; }

private:
    std::vector<std::pair<std::string, std::string>> fields_;
};

struct Request {
    std::string Method;  // "GET", "POST", ...
    std::string URL;
    Headers Header;
    std::optional<std::string> Body;  // none: no body at all
};

struct Response {
    int Status = 0;
    Headers Header;
    std::string Body;        // at most the limit given to Do
    bool Truncated = false;  // the answer went on past the limit and was not read further
    // Only for a status outside 200..299: the failure that ended reading the
    // body early (Body holds what had arrived). Empty otherwise.
    std::string BodyError;
};

inline constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();

// The failure of an answer that went on past the limit it was read with:
// "<what> is larger than <limit>; not read" (the limit in KiB or MiB when it
// is a whole number of them).
std::runtime_error AnswerTooLarge(const std::string& what, std::size_t limit);

// Throws the error of a URL that cannot be used for a request
// ("parse \"URL\": ...").
void CheckURL(const std::string& url);

// The HTTPS client. It has no time-out of its own: only the context ends a
// request. Certificates are always verified against the system's trust
// store, or the file in SSL_CERT_FILE and the directory in SSL_CERT_DIR when
// they are set. Redirects are not followed and only https:// is spoken.
class Http {
public:
    Http();
    ~Http();
    Http(const Http&) = delete;
    Http& operator=(const Http&) = delete;

    // Sends the request and reads the answer's body, up to bodyLimit bytes for
    // a status from 200 to 299 and up to errorBodyLimit bytes for any other;
    // past its limit the rest of the body is left unread and Truncated is set.
    // Throws ContextError when the context ends first, and std::runtime_error
    // for every other failure ("Get \"URL\": reason"); neither carries header
    // values. A body that fails midway throws too, except for an answer outside
    // 200..299, which comes back with BodyError set.
    Response Do(const Context& ctx, const Request& req, std::size_t bodyLimit = kNoLimit,
                std::size_t errorBodyLimit = kNoLimit);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace mcp
