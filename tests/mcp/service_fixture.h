// A test service that the transport trusts for the length of one test.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <exception>
#include <string>

#include "internal/mcp/client.h"
#include "tests/support/test_service.h"

class ServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("SSL_CERT_FILE", svc.ca_file().c_str(), 1);
        ::unsetenv("SSL_CERT_DIR");
    }
    void TearDown() override { ::unsetenv("SSL_CERT_FILE"); }

    std::string url(const std::string& path) const { return svc.base() + path; }

    testsupport::TestService svc;
};

// A client of the test service with the program's User-Agent and no token.
inline mcp::Client clientFor(const testsupport::TestService& svc) {
    mcp::Client c = mcp::NewClient(svc.base());
    c.UserAgent = "vyn-cli/0.3.7";
    return c;
}

// The failure message of f, or "" when it did not throw.
template <class F>
std::string failure(F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}
