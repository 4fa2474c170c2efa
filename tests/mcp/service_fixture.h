// A test service that the transport trusts for the length of one test.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>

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
