/*
 * Implements the HTTPS transport: Context values carry an optional deadline and a stack of shared
 * cancellation flags, Headers keep an ordered list of fields with case-insensitive names, and
 * Http::Do checks a request, drives one libcurl easy handle through a shared multi handle and
 * collects the answer. Do parses the URL before anything is sent, then points onHeader, onBody and
 * onProgress at one Transfer record: a new status line resets the headers, the body is capped by a
 * limit chosen by status, and progress polls the context. Failures come out as a ContextError, a
 * BodyError on a non-2xx answer, or a runtime_error prefixed with the method and the redacted URL.
 */
#include "internal/mcp/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace mcp {

// ---- Context ---------------------------------------------------------------

Context Context::WithDeadline(Clock::time_point deadline) const {
    // The copy keeps the shared flags; only the earlier deadline is kept, so deriving can only
    // shorten the time left, e.g. an existing 5 s deadline with a new 10 s one stays at 5 s.
    Context c = *this;
    if (!c.deadline_ || deadline < *c.deadline_) c.deadline_ = deadline;
    return c;
}

// The timeout is counted from now on the steady clock, then merged like any other deadline.
Context Context::WithTimeout(Clock::duration timeout) const {
    return WithDeadline(Clock::now() + timeout);
}

Context Context::WithCancel(Flag flag) const {
    Context c = *this;
    // The new flag goes last, which makes it the one Cancel sets; the earlier flags stay, so
    // cancelling a parent still ends this context.
    c.flags_.push_back(flag ? std::move(flag) : std::make_shared<std::atomic<bool>>(false));
    return c;
}

void Context::Cancel() const {
    // Only the last flag is set, so cancelling a derived context never cancels the one it came
    // from.
    if (!flags_.empty()) flags_.back()->store(true);
}

Context::Flag Context::CancelFlag() const { return flags_.empty() ? nullptr : flags_.back(); }

bool Context::Canceled() const {
    // Any flag in the chain counts, whichever context set it.
    return std::any_of(flags_.begin(), flags_.end(), [](const Flag& f) { return f->load(); });
}

bool Context::DeadlineExceeded() const { return deadline_ && Clock::now() >= *deadline_; }

void Context::Check() const {
    // Cancellation is tested first, so a context that is both cancelled and past its deadline
    // reports "context canceled".
    if (Canceled()) throw ContextError(false);
    if (DeadlineExceeded()) throw ContextError(true);
}

ContextError::ContextError(bool deadline)
    : std::runtime_error(deadline ? "context deadline exceeded" : "context canceled"), deadline_(deadline) {}

// ---- Headers ---------------------------------------------------------------

namespace {

// Sizes must match before the per-byte tolower comparison, so "accept" equals "Accept", but only
// single-byte case folding is done.
bool equalFold(const std::string& a, const std::string& b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

}  // namespace

void Headers::Set(const std::string& name, const std::string& value) {
    // Every field of that name, in any case, is removed first, so the new value ends up last in
    // the order.
    Del(name);
    fields_.emplace_back(name, value);
}

void Headers::Add(const std::string& name, const std::string& value) { fields_.emplace_back(name, value); }

void Headers::Del(const std::string& name) {
    // Erase-remove keeps the remaining fields in their order.
    fields_.erase(std::remove_if(fields_.begin(), fields_.end(),
                                 [&](const auto& f) { return equalFold(f.first, name); }),
                  fields_.end());
}

std::string Headers::Get(const std::string& name) const {
    for (const auto& f : fields_) {
        // The first match in insertion order wins; an empty result cannot tell an absent field
        // from an empty value, which is what Has is for.
        if (equalFold(f.first, name)) return f.second;
    }
    return {};
}

bool Headers::Has(const std::string& name) const {
    return std::any_of(fields_.begin(), fields_.end(), [&](const auto& f) { return equalFold(f.first, name); });
}

// ---- helpers -----------------------------------------------------------------

namespace {

// Double-quoted with backslash escapes, for names and URLs in messages.
std::string quote(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        // Quotes and backslashes get a backslash; control bytes become hex escapes, e.g. a newline
        // becomes \x0a; bytes from 0x80 up pass unchanged.
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// The URL as it may appear in a message: a password in it is replaced.
std::string redactURL(const std::string& url) {
    auto scheme = url.find("://");
    if (scheme == std::string::npos) return url;
    auto start = scheme + 3;
    auto end = url.find_first_of("/?#", start);
    if (end == std::string::npos) end = url.size();
    auto at = url.rfind('@', end);
    if (at == std::string::npos || at < start) return url;
    auto colon = url.find(':', start);
    if (colon == std::string::npos || colon > at) return url;
    return url.substr(0, colon + 1) + "xxxxx" + url.substr(at);
}

// "Get", "Post": the method as it leads a transport failure.
std::string opName(const std::string& method) {
    // An empty method means GET, as in Do; only later letters are lowered, so "POST" gives "Post"
    // and "delete" stays "delete".
    if (method.empty()) return "Get";
    std::string out(1, method[0]);
    for (size_t i = 1; i < method.size(); ++i) {
        out += static_cast<char>(std::tolower(static_cast<unsigned char>(method[i])));
    }
    return out;
}

// The HTTP token set: letters, digits and the listed punctuation; validToken also refuses an empty
// name.
bool isTokenChar(unsigned char c) {
    if (std::isalnum(c)) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool validToken(const std::string& s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return isTokenChar(c); });
}

// Tab and all bytes from 0x20 up except DEL pass; CR and LF are refused, so a value cannot start
// another header line.
bool validFieldValue(const std::string& s) {
    return std::all_of(s.begin(), s.end(), [](unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7f); });
}

bool is2xx(int status) { return status >= 200 && status <= 299; }

// curl_global_init runs once per process, on the first Http constructed.
std::once_flag g_curlInit;

struct CurlUrlFree {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

using CurlUrl = std::unique_ptr<CURLU, CurlUrlFree>;

CurlUrl parseURL(const std::string& url) {
    // Control bytes are refused before libcurl sees the URL, with the URL redacted in the message.
    for (unsigned char c : url) {
        if (c < 0x20 || c == 0x7f) {
            throw std::runtime_error("parse " + quote(redactURL(url)) + ": invalid control character in URL");
        }
    }
    // A "%" that does not start an escape makes the URL mean nothing sure:
    // such a URL is refused before anything is sent. The query is passed on
    // as written.
    const std::size_t fragmentAt = std::min(url.find('#'), url.size());
    const std::size_t queryAt = std::min(url.find('?'), fragmentAt);
    // Path and fragment are checked, the query is skipped: "/a%zz" throws invalid URL escape
    // "%zz", and a trailing "%4" throws with "%4".
    for (std::size_t i = 0; i < url.size(); ++i) {
        if (i >= queryAt && i < fragmentAt) continue;
        if (url[i] != '%') continue;
        if (i + 2 >= url.size() || !std::isxdigit(static_cast<unsigned char>(url[i + 1])) ||
            !std::isxdigit(static_cast<unsigned char>(url[i + 2]))) {
            throw std::runtime_error("parse " + quote(redactURL(url)) + ": invalid URL escape " +
                                     quote(url.substr(i, 3)));
        }
    }
    CurlUrl u(curl_url());
    if (!u) throw std::runtime_error("parse " + quote(redactURL(url)) + ": out of memory");
    // Blanks are sent percent-encoded, as other HTTP clients do. The path is
    // sent as built: dot segments in it are not resolved, so an id can never
    // make a request reach another path than the one its call names.
    CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(),
                                CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE | CURLU_URLENCODE | CURLU_PATH_AS_IS);
    if (rc != CURLUE_OK) {
        throw std::runtime_error("parse " + quote(redactURL(url)) + ": " + curl_url_strerror(rc));
    }
    return u;
}

// What one transfer collects.
struct Transfer {
    // Borrowed from Do's argument and used only while Do runs.
    const Context* ctx = nullptr;
    std::size_t bodyLimit = kNoLimit;
    std::size_t errorBodyLimit = kNoLimit;
    Response resp;
    bool headersDone = false;  // the final (non-1xx) header block has ended
    bool stoppedAtLimit = false;
};

// libcurl calls this for each header line, including status lines and the blank line that ends a
// block; returning len lets the transfer go on.
size_t onHeader(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t len = size * n;
    std::string line(data, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line.rfind("HTTP/", 0) == 0) {
        // A new header block (after a 1xx answer, or a proxy's) starts afresh.
        t->resp.Header = Headers();
        t->headersDone = false;
        auto sp = line.find(' ');
        // The number after the first space is the status, e.g. "HTTP/1.1 404 Not Found" gives 404;
        // atoi gives 0 when nothing numeric follows.
        t->resp.Status = sp == std::string::npos ? 0 : std::atoi(line.c_str() + sp + 1);
        return len;
    }
    if (line.empty()) {
        // A blank line after a 1xx status leaves headersDone false, because another block follows.
        if (t->resp.Status >= 200) t->headersDone = true;
        return len;
    }
    if ((line[0] == ' ' || line[0] == '\t') && !t->resp.Header.All().empty()) {
        return len;  // obsolete line folding: not used by the service
    }
    auto colon = line.find(':');
    if (colon == std::string::npos) return len;
    std::string name = line.substr(0, colon);
    std::string value = line.substr(colon + 1);
    auto b = value.find_first_not_of(" \t");
    auto e = value.find_last_not_of(" \t");
    // Spaces and tabs are trimmed at both ends; a value of only blanks becomes empty.
    value = b == std::string::npos ? std::string() : value.substr(b, e - b + 1);
    // Add rather than Set, so repeated fields of one name are all kept.
    t->resp.Header.Add(name, value);
    return len;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t len = size * n;
    // The limit follows the status known when the chunk arrives.
    std::size_t limit = is2xx(t->resp.Status) ? t->bodyLimit : t->errorBodyLimit;
    std::size_t have = t->resp.Body.size();
    // Computed without underflow once the body already holds the limit; with kNoLimit the room is
    // practically unbounded.
    std::size_t room = have >= limit ? 0 : limit - have;
    if (len <= room) {
        t->resp.Body.append(data, len);
        return len;
    }
    // E.g. limit 10, 8 bytes held and a chunk of 5: 2 bytes are kept, and returning less than len
    // makes libcurl end with CURLE_WRITE_ERROR, which stoppedAtLimit marks as expected.
    t->resp.Body.append(data, room);
    t->resp.Truncated = true;
    t->stoppedAtLimit = true;
    return 0;  // ends the transfer; recognised below as no failure
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    // A nonzero return aborts with CURLE_ABORTED_BY_CALLBACK, so a stalled transfer still ends on
    // cancellation or deadline.
    return t->ctx->Done() ? 1 : 0;
}

struct EasyFree {
    void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct SlistFree {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

// Parses and discards, so the error is the same one Do would throw for that URL.
void CheckURL(const std::string& url) { (void)parseURL(url); }

std::runtime_error AnswerTooLarge(const std::string& what, std::size_t limit) {
    std::string size;
    // E.g. 1048576 gives "1 MiB", 65536 gives "64 KiB", 1536 gives "1536 bytes".
    if (limit >= 1048576 && limit % 1048576 == 0) {
        size = std::to_string(limit / 1048576) + " MiB";
    } else if (limit >= 1024 && limit % 1024 == 0) {
        size = std::to_string(limit / 1024) + " KiB";
    } else {
        size = std::to_string(limit) + " bytes";
    }
    return std::runtime_error(what + " is larger than " + size + "; not read");
}

// ---- Http --------------------------------------------------------------------

struct Http::Impl {
    // Serialises Do, since every transfer goes through the one multi handle.
    std::mutex mu;      // one transfer at a time
    CURLM* multi = nullptr;  // keeps the connection cache between requests
};

Http::Http() : impl_(std::make_unique<Impl>()) {
    // Global initialisation must come before curl_multi_init.
    std::call_once(g_curlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    impl_->multi = curl_multi_init();
    if (!impl_->multi) throw std::runtime_error("http: cannot initialise the transfer library");
}

Http::~Http() {
    if (impl_ && impl_->multi) curl_multi_cleanup(impl_->multi);
}

Response Http::Do(const Context& ctx, const Request& req, std::size_t bodyLimit, std::size_t errorBodyLimit) {
    const std::string method = req.Method.empty() ? "GET" : req.Method;
    const std::string where = opName(method) + " " + quote(redactURL(req.URL));
    auto fail = [&](const std::string& reason) { return std::runtime_error(where + ": " + reason); };

    // A context already done throws before the URL is even parsed.
    ctx.Check();
    CurlUrl url = parseURL(req.URL);
    // Checks run before taking the lock, so a bad request never waits on another transfer.
    if (!validToken(method)) throw fail("invalid method " + quote(method));
    for (const auto& [name, value] : req.Header.All()) {
        if (!validToken(name)) throw fail("invalid header field name " + quote(name));
        if (!validFieldValue(value)) throw fail("invalid header field value for " + quote(name));
    }

    // Everything the transfer points at is declared before the handle, so
    // that it outlives the handle's cleanup.
    Transfer t;
    t.ctx = &ctx;
    t.bodyLimit = bodyLimit;
    t.errorBodyLimit = errorBodyLimit;
    char errbuf[CURL_ERROR_SIZE] = {0};
    std::unique_ptr<curl_slist, SlistFree> list;

    // Held until return, covering the transfer and the removal of the handle.
    std::lock_guard<std::mutex> lock(impl_->mu);
    std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
    if (!easy) throw fail("out of memory");
    CURL* e = easy.get();

    // The pre-parsed URL handle is used as is; PATH_AS_IS keeps dot segments unresolved on the
    // wire too.
    curl_easy_setopt(e, CURLOPT_CURLU, url.get());
    curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
    // Only https, no redirects, full peer and host name verification, TLS 1.2 at least.
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    // Read from the environment on each request.
    if (const char* f = std::getenv("SSL_CERT_FILE"); f && *f) curl_easy_setopt(e, CURLOPT_CAINFO, f);
    if (const char* d = std::getenv("SSL_CERT_DIR"); d && *d) curl_easy_setopt(e, CURLOPT_CAPATH, d);
    // No signals from libcurl, which matters when several threads send.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    // Proxy CONNECT answers are kept out of onHeader.
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    // Must be 0 or the progress callback, and with it the context polling, never runs.
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);

    // E.g. "DELETE" without a body only sets a custom verb; "PUT" with a body sends POST fields
    // under the custom verb "PUT".
    if (method == "GET" && !req.Body) {
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD" && !req.Body) {
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else {
        if (method == "POST" || req.Body) {
            // A POST without a body still says Content-Length: 0.
            static const char kEmpty[] = "";
            curl_easy_setopt(e, CURLOPT_POST, 1L);
            curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                             static_cast<curl_off_t>(req.Body ? req.Body->size() : 0));
            curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.Body ? req.Body->data() : kEmpty);
        }
        if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    // Exactly the caller's headers: the library's own defaults (Accept, a
    // form Content-Type, Expect) are removed unless the caller set them.
    auto add = [&](const std::string& line) {
        // On failure the old list is untouched and still owned; otherwise the old head is released
        // before reset so it is not freed when append returns that same head.
        curl_slist* next = curl_slist_append(list.get(), line.c_str());
        if (!next) throw fail("out of memory");
        (void)list.release();
        list.reset(next);
    };
    // "Name;" is libcurl's form for an empty value, and "Name:" below removes a default header.
    for (const auto& [name, value] : req.Header.All()) add(value.empty() ? name + ";" : name + ": " + value);
    if (!req.Header.Has("Accept")) add("Accept:");
    if (!req.Header.Has("Content-Type")) add("Content-Type:");
    if (!req.Header.Has("Expect")) add("Expect:");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, list.get());

    if (auto dl = ctx.Deadline()) {
        // Rounded up so a sub-millisecond remainder becomes 1 ms rather than 0, which libcurl
        // would treat as no timeout.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*dl - Clock::now()).count();
        if (left <= 0) throw ContextError(true);
        curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(left));
    }

    CURLM* m = impl_->multi;
    if (curl_multi_add_handle(m, e) != CURLM_OK) throw fail("cannot start the transfer");
    CURLcode result = CURLE_OK;
    bool finished = false;
    bool aborted = false;
    for (;;) {
        int running = 0;
        CURLMcode mc = curl_multi_perform(m, &running);
        int queued = 0;
        // All messages are drained; only this handle's completion matters.
        while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) {
                result = msg->data.result;
                finished = true;
            }
        }
        if (finished) break;
        // A perform error counts only when the transfer has not already finished.
        if (mc != CURLM_OK) {
            curl_multi_remove_handle(m, e);
            throw fail(curl_multi_strerror(mc));
        }
        if (ctx.Done()) {
            aborted = true;
            break;
        }
        // Wake up often enough to notice a cancellation set from elsewhere.
        int waitMs = 50;
        if (auto dl = ctx.Deadline()) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(*dl - Clock::now()).count();
            // The wait is clamped to the time left, e.g. 20 ms left waits 20 ms; a passed deadline
            // waits 0 and the next round sees Done.
            waitMs = static_cast<int>(std::clamp<long long>(left, 0, waitMs));
        }
        curl_multi_poll(m, nullptr, 0, waitMs, nullptr);
    }
    // Removed before the easy handle's cleanup, so the multi handle keeps no pointer to it.
    curl_multi_remove_handle(m, e);

    // Stopping at the body limit counts as success.
    if (finished && (result == CURLE_OK || (result == CURLE_WRITE_ERROR && t.stoppedAtLimit))) {
        return std::move(t.resp);
    }

    // Why the transfer failed: the context first, then the library's reason.
    std::string reason;
    bool contextEnded = false;
    bool deadline = false;
    // libcurl's own timeout counts as the deadline only when the context has one; deadline is
    // chosen only when no flag is set, so cancellation wins.
    if (aborted || ctx.Done() || result == CURLE_ABORTED_BY_CALLBACK ||
        (result == CURLE_OPERATION_TIMEDOUT && ctx.Deadline())) {
        contextEnded = true;
        deadline = !ctx.Canceled();
        reason = ContextError(deadline).what();
    } else {
        reason = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(result));
    }
    // A non-2xx answer with complete headers is returned so its status still reaches the caller;
    // context reasons go in bare, other reasons with the method and URL prefix.
    if (t.headersDone && !is2xx(t.resp.Status)) {
        t.resp.BodyError = contextEnded ? reason : where + ": " + reason;
        return std::move(t.resp);
    }
    if (contextEnded) throw ContextError(deadline);
    throw fail(reason);
}

}  // namespace mcp
