// The server half of the tests' HTTPS services: a cpp-httplib server on
// 127.0.0.1 (never any other address) at a random free port, serving on a
// thread of its own.
#pragma once

#include <httplib.h>

#include <memory>
#include <thread>

#include "tests/support/test_service.h"

namespace testsupport {

class HttpsServer {
public:
    explicit HttpsServer(const CertFiles& files);  // throws when the TLS set-up fails
    ~HttpsServer();                                // stop()
    HttpsServer(const HttpsServer&) = delete;
    HttpsServer& operator=(const HttpsServer&) = delete;

    // Routes and options are set here before start().
    httplib::SSLServer& server() { return *server_; }

    // Binds a free port and returns once the accept loop runs, so that a
    // server stopped at once still shuts down. The server's threads block
    // SIGPIPE: a write to a connection the client has closed then fails
    // instead of ending the tests.
    void start();
    // Ends the accept loop and joins its thread; a second call does nothing.
    void stop();

    int port() const { return port_; }

private:
    std::unique_ptr<httplib::SSLServer> server_;
    std::thread thread_;
    int port_ = -1;
};

}  // namespace testsupport
