#include "tests/support/test_service.h"

#include <httplib.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "tests/support/run_cli.h"

namespace testsupport {

namespace {

// The cast through unsigned char keeps std::tolower's argument in range for bytes above 127. This
// lower-casing is what makes SeenRequest's header lookups case-insensitive.
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// Every OpenSSL failure while making the certificate ends here, so constructing a TestService
// throws instead of going on.
[[noreturn]] void ossl_fail(const std::string& what) {
    throw std::runtime_error("test certificate: " + what + " failed");
}

// Turns the text form of one X.509 v3 extension into an extension, with x as both subject and
// issuer so that values such as the subject key identifier's hash come from this certificate.
// X509_add_ext stores its own copy, so the local one is freed either way.
void add_ext(X509* x, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) ossl_fail("extension");
    int ok = X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
    if (!ok) ossl_fail("X509_add_ext");
}

}  // namespace

// The key, validity, names and extensions are all set before X509_sign because the signature
// covers them.
CertFiles make_self_signed(const std::string& dir) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    if (!key) ossl_fail("EVP_EC_gen");
    std::unique_ptr<X509, decltype(&X509_free)> x(X509_new(), X509_free);
    if (!x) ossl_fail("X509_new");

    // The version field counts from zero, so 2 means X.509 v3, which the extensions below need.
    X509_set_version(x.get(), 2);
    std::unique_ptr<BIGNUM, decltype(&BN_free)> serial(BN_new(), BN_free);
    // A random serial of at most 63 bits stays a positive ASN.1 integer and differs from run to
    // run.
    if (!serial || !BN_rand(serial.get(), 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) ||
        !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(x.get())))
        ossl_fail("serial");
    // The certificate is valid from an hour ago until 2 * 24 * 3600 = 172800 seconds ahead, so a
    // client clock that lags by up to an hour still accepts it.
    X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x.get()), 2L * 24 * 3600);
    if (!X509_set_pubkey(x.get(), key.get())) ossl_fail("X509_set_pubkey");
    X509_NAME* name = X509_get_subject_name(x.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    X509_set_issuer_name(x.get(), name);
    add_ext(x.get(), NID_basic_constraints, "critical,CA:TRUE");
    add_ext(x.get(), NID_key_usage, "critical,digitalSignature,keyCertSign");
    add_ext(x.get(), NID_ext_key_usage, "serverAuth");
    add_ext(x.get(), NID_subject_key_identifier, "hash");
    add_ext(x.get(), NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
    if (!X509_sign(x.get(), key.get(), EVP_sha256())) ossl_fail("X509_sign");

    // The file names in dir are fixed, so a second call with the same dir overwrites both files.
    // The key file is restricted to owner read and write after it is written.
    CertFiles files{dir + "/cert.pem", dir + "/key.pem"};
    {
        std::unique_ptr<BIO, decltype(&BIO_free)> b(BIO_new_file(files.key.c_str(), "w"), BIO_free);
        if (!b || !PEM_write_bio_PrivateKey(b.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr))
            ossl_fail("writing the key");
    }
    ::chmod(files.key.c_str(), 0600);
    {
        std::unique_ptr<BIO, decltype(&BIO_free)> b(BIO_new_file(files.cert.c_str(), "w"), BIO_free);
        if (!b || !PEM_write_bio_X509(b.get(), x.get())) ossl_fail("writing the certificate");
    }
    return files;
}

// serve stores header names lower-cased, so the name is lowered before lookup. An absent header
// and one sent with an empty value both give an empty string.
std::string SeenRequest::header(const std::string& name) const {
    auto it = headers.find(lower(name));
    return it == headers.end() ? std::string() : it->second;
}

bool SeenRequest::has_header(const std::string& name) const {
    return headers.count(lower(name)) != 0;
}

// Counts separate header lines with the same name, which header() cannot tell apart because serve
// joins their values.
size_t SeenRequest::header_count(const std::string& name) const {
    auto it = header_counts.find(lower(name));
    return it == header_counts.end() ? 0 : it->second;
}

using Handler = std::function<Answer(const SeenRequest&)>;

// mu guards every field below it, because serve runs on the server's worker threads while the test
// thread scripts, reads and releases.
struct TestService::Impl {
    TempDir dir;
    CertFiles files;
    std::unique_ptr<httplib::SSLServer> server;
    std::thread thread;
    int port = -1;

    mutable std::mutex mu;
    std::condition_variable stop_cv;  // wakes delayed answers
    bool stopping = false;
    uint64_t releases = 0;  // how many times release() was called
    mutable std::condition_variable seen_cv;
    // Each queue's front handler answers, and it is popped only while more remain. With [A, B],
    // requests get A, B, B, B and so on.
    std::map<std::pair<std::string, std::string>, std::deque<Handler>> script;
    std::vector<SeenRequest> seen;

    void serve(const httplib::Request& req, httplib::Response& res);
};

void TestService::Impl::serve(const httplib::Request& req, httplib::Response& res) {
    SeenRequest s;
    s.method = req.method;
    s.target = req.target;
    for (const auto& [k, v] : req.headers) {
        // Entries that the server library adds itself were not sent.
        if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
        std::string name = lower(k);
        // A header sent twice is joined into one value: lines "a" and "b" give "a, b", and
        // header_counts records 2.
        auto [it, fresh] = s.headers.emplace(name, v);
        if (!fresh) it->second += ", " + v;
        ++s.header_counts[name];
    }
    s.body = req.body;
    // Scripts are keyed by the path as sent (not percent-decoded).
    std::string path = req.target.substr(0, req.target.find('?'));

    Handler h;
    {
        std::lock_guard<std::mutex> lk(mu);
        // The request is recorded before any handler runs, and even when nothing is scripted, so
        // wait_for_request also sees 404s and requests that are still delayed.
        seen.push_back(s);
        seen_cv.notify_all();
        auto it = script.find({req.method, path});
        if (it != script.end() && !it->second.empty()) {
            h = it->second.front();
            // After A has answered as the only queued handler it stays in the queue. If on() then
            // adds B, the next request gets A once more and only the one after that gets B.
            if (it->second.size() > 1) it->second.pop_front();
        }
    }
    Answer a;
    if (h) {
        // The handler runs without holding mu, so it can call requests() or other locking methods
        // without deadlocking.
        a = h(s);
    } else {
        a.status = 404;
        a.body = R"({"error":"not_found"})";
    }
    if (a.delay.count() > 0) {
        // Ends early when the service stops, so that shutting down never waits.
        std::unique_lock<std::mutex> lk(mu);
        // Only a release() that comes after this request started waiting counts, because the
        // comparison is with the count taken here. The predicate also absorbs spurious wakeups.
        const uint64_t entered = releases;
        stop_cv.wait_for(lk, a.delay, [&] { return stopping || releases != entered; });
    }

    res.status = a.status;
    bool have_type = false;
    std::string type;
    // Content-Type is kept out of set_header and passed to set_content or a provider instead,
    // because those set the header themselves.
    for (const auto& [k, v] : a.headers) {
        if (lower(k) == "content-type") {
            have_type = true;
            type = v;
            continue;
        }
        res.set_header(k, v);
    }
    // The JSON default applies only when there is something to send. An empty body without a
    // Content-Type gets no type.
    if (!have_type && (!a.body.empty() || !a.endless.empty())) type = "application/json";
    if (!a.endless.empty()) {
        // The piece is shared because the provider lambdas outlive serve's stack frame.
        auto piece = std::make_shared<std::string>(a.endless);
        const std::uint64_t cap = a.endless_cap;
        // Each call writes at most one piece from its start, bounded by the room offered and by
        // the bytes left under cap, and returning false ends the stream. With a 10-byte piece and
        // cap 25, the writes are 10 at offset 0, 10 at 10 and 5 at 20, and the stream ends at 25.
        auto more = [this, piece, cap](std::uint64_t offset, std::uint64_t room, httplib::DataSink& sink) {
            {
                std::lock_guard<std::mutex> lk(mu);
                // Checked first so that stopping the service ends every endless answer instead of
                // letting it run on to the cap.
                if (stopping) return false;
            }
            if (offset >= cap) return false;
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>({room, piece->size(), cap - offset}));
            return sink.write(piece->data(), n);
        };
        if (a.declared_length) {
            res.set_content_provider(static_cast<std::size_t>(*a.declared_length), type.c_str(),
                                     [more](size_t offset, size_t length, httplib::DataSink& sink) {
                                         return more(offset, length, sink);
                                     });
        } else {
            res.set_chunked_content_provider(type.c_str(), [more](size_t offset, httplib::DataSink& sink) {
                // Chunked output has no length from the server, so UINT64_MAX leaves the piece
                // size and the cap as the only bounds.
                return more(offset, UINT64_MAX, sink);
            });
        }
        // An endless answer never sends a.body.
        return;
    }
    if (!type.empty()) {
        res.set_content(a.body, type.c_str());
    } else if (!a.body.empty()) {
        // The server library would label a plain body "text/plain"; a
        // provider lets the answer go out with an empty Content-Type.
        auto body = std::make_shared<std::string>(a.body);
        res.set_content_provider(body->size(), "",
                                 [body](size_t offset, size_t length, httplib::DataSink& sink) {
                                     // Writes exactly the requested slice of the shared copy and
                                     // always reports success.
                                     sink.write(body->data() + offset, length);
                                     return true;
                                 });
    }
}

TestService::TestService() : impl_(std::make_unique<Impl>()) {
    auto& im = *impl_;
    im.files = make_self_signed(im.dir.path());
    im.server = std::make_unique<httplib::SSLServer>(im.files.cert.c_str(), im.files.key.c_str());
    if (!im.server->is_valid()) throw std::runtime_error("test service: TLS setup failed");
    // Idle keep-alive connections close after one second.
    im.server->set_keep_alive_timeout(1);
    // An answer goes out as two writes (head, then body). With Nagle's
    // algorithm the body waits for the client's delayed acknowledgement of
    // the head, some 40 ms per request; a real service does not pause so.
    im.server->set_tcp_nodelay(true);
    // Each route holds a raw Impl pointer. The pointer stays valid because impl_ is never replaced
    // and the destructor joins the server thread before Impl goes.
    auto h = [p = impl_.get()](const httplib::Request& req, httplib::Response& res) { p->serve(req, res); };
    // One handler serves every path under all six methods, and serve matches against the script
    // itself.
    im.server->Get(".*", h);
    im.server->Post(".*", h);
    im.server->Put(".*", h);
    im.server->Patch(".*", h);
    im.server->Delete(".*", h);
    im.server->Options(".*", h);
    im.port = im.server->bind_to_any_port("127.0.0.1");
    if (im.port <= 0) throw std::runtime_error("test service: cannot bind 127.0.0.1");
    // listen_after_bind blocks in the accept loop until stop(), hence its own thread.
    im.thread = std::thread([p = impl_.get()] { p->server->listen_after_bind(); });
    // stop() only reaches a server whose accept loop runs: wait for it, so
    // that a service destroyed at once still shuts down.
    while (!im.server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// stopping is set and waiters are woken before server->stop(), so delayed answers and endless
// streams end and the workers can finish before the join.
TestService::~TestService() {
    {
        std::lock_guard<std::mutex> lk(impl_->mu);
        impl_->stopping = true;
    }
    impl_->stop_cv.notify_all();
    impl_->server->stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

int TestService::port() const { return impl_->port; }

// The URL uses localhost to match the certificate's DNS entry.
std::string TestService::base() const { return "https://localhost:" + std::to_string(impl_->port); }

std::string TestService::ca_file() const { return impl_->files.cert; }

void TestService::on(const std::string& method, const std::string& path, Answer a) {
    // A fixed Answer becomes a handler that returns a copy of it on every call.
    on(method, path, [a](const SeenRequest&) { return a; });
}

void TestService::on(const std::string& method, const std::string& path,
                     std::function<Answer(const SeenRequest&)> handler) {
    std::lock_guard<std::mutex> lk(impl_->mu);
    impl_->script[{method, path}].push_back(std::move(handler));
}

std::vector<SeenRequest> TestService::requests() const {
    std::lock_guard<std::mutex> lk(impl_->mu);
    return impl_->seen;
}

void TestService::clear_requests() {
    std::lock_guard<std::mutex> lk(impl_->mu);
    impl_->seen.clear();
}

bool TestService::wait_for_request(const std::string& method, const std::string& path,
                                   std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lk(impl_->mu);
    // Rescans the whole record each time serve notifies, comparing targets with the query cut off.
    // A request already recorded makes the call return true at once.
    return impl_->seen_cv.wait_for(lk, timeout, [&] {
        return std::any_of(impl_->seen.begin(), impl_->seen.end(), [&](const SeenRequest& r) {
            return r.method == method && r.target.substr(0, r.target.find('?')) == path;
        });
    });
}

// The increment releases only requests that are already waiting. A request whose delay starts
// later waits out its full delay.
void TestService::release() {
    {
        std::lock_guard<std::mutex> lk(impl_->mu);
        ++impl_->releases;
    }
    impl_->stop_cv.notify_all();
}

std::map<std::string, std::string> service_env(const TestService& s, const std::string& home) {
    return {{"SSL_CERT_FILE", s.ca_file()},
            {"VYN_API_BASE", s.base()},
            {"HOME", home},
            {"XDG_STATE_HOME", home + "/state"}};
}

}  // namespace testsupport
