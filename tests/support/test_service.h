// A real HTTPS service for tests: serves scripted answers on 127.0.0.1 with a
// certificate made on the spot, and records every request it sees.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

struct Answer {
    int status = 200;
    // Sent as given. Without a Content-Type here a non-empty body goes out as
    // "application/json"; a Content-Type of "" sends the header with an empty
    // value (the server library cannot leave it out of an answer with a body).
    std::map<std::string, std::string> headers;
    std::string body;
    std::chrono::milliseconds delay{0};  // wait before answering (release() or the service's end cut it short)
    // Instead of body: an answer that does not end, this piece sent again and
    // again (chunked, or under the Content-Length given in declared_length)
    // until the client goes away, the service stops or endless_cap bytes are
    // out.
    std::string endless{};
    std::optional<std::uint64_t> declared_length{};
    std::uint64_t endless_cap = std::uint64_t(256) << 20;
};

// A delay for an answer that a test never waits for: it goes out when the
// test calls release() or the service stops. A client that fails to give up
// on it makes its test fail (on a bound far below this) rather than hang.
inline constexpr std::chrono::milliseconds kUntilReleased{std::chrono::minutes(2)};

struct SeenRequest {
    std::string method;
    std::string target;                          // path with query, as sent
    std::map<std::string, std::string> headers;  // names lower-cased; repeated headers joined with ", "
    std::string body;
    std::string header(const std::string& name) const;  // "" when absent, name case-insensitive
    bool has_header(const std::string& name) const;
    size_t header_count(const std::string& name) const;  // how many times the header was sent
    std::map<std::string, size_t> header_counts;          // lower-cased name -> times sent
};

class TestService {  // a real HTTPS server on 127.0.0.1 (never any other address), random free port
public:
    TestService();   // makes a fresh key and a self-signed certificate for DNS:localhost and IP:127.0.0.1, starts serving
    ~TestService();  // stops and joins
    TestService(const TestService&) = delete;
    TestService& operator=(const TestService&) = delete;

    int port() const;
    std::string base() const;     // "https://localhost:PORT"
    std::string ca_file() const;  // PEM file of the certificate, for SSL_CERT_FILE

    // Scripted answers per method and path (path without query). Several calls
    // for the same method and path queue answers in order; the last one
    // repeats. Unscripted: 404 {"error":"not_found"}.
    void on(const std::string& method, const std::string& path, Answer a);
    void on(const std::string& method, const std::string& path,
            std::function<Answer(const SeenRequest&)> handler);

    std::vector<SeenRequest> requests() const;  // every request seen, in order (thread-safe)
    void clear_requests();

    // Waits until a request for method and path (without query) has arrived
    // since the last clear_requests(); false when the time ran out first.
    bool wait_for_request(const std::string& method, const std::string& path,
                          std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;
    // Sends every answer that is waiting out its delay now.
    void release();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// The environment an end-to-end run needs against this service:
// {"SSL_CERT_FILE": ca_file(), "VYN_API_BASE": base(), "HOME": home, "XDG_STATE_HOME": home + "/state"}
std::map<std::string, std::string> service_env(const TestService& s, const std::string& home);

// Writes a fresh EC P-256 key and a self-signed certificate for DNS:localhost
// and IP:127.0.0.1 as PEM files into dir ("cert.pem", "key.pem").
struct CertFiles {
    std::string cert, key;
};
CertFiles make_self_signed(const std::string& dir);

}  // namespace testsupport
