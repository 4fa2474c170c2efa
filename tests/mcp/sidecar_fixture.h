// The test service, and a device directory in the snapshot state whose group
// operations the stand-in sidecar records in a scripts directory.
#pragma once

#include <fstream>
#include <iterator>
#include <string>

#include "tests/mcp/service_fixture.h"
#include "tests/support/env_var.h"
#include "tests/support/run_cli.h"

class SidecarServiceTest : public ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        writeFile(device.path() + "/snapshot.bin", "VYNMLS01");
    }

    static std::string readFile(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    static void writeFile(const std::string& path, const std::string& data) {
        std::ofstream(path, std::ios::binary) << data;
    }

    testsupport::TempDir scripts, device;
    testsupport::EnvVar fakeDir{"VYN_FAKE_SIDECAR_DIR", scripts.path()};
    testsupport::EnvVar binary{"VYN_MLS_BIN", std::string(VYN_TEST_BINARY_DIR) + "/fake_sidecar"};
    testsupport::EnvVar mlsDir{"VYN_MLS_DIR", device.path()};
};
