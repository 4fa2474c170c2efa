// Encrypted publishing under the command's deadline: a catch-up that the
// deadline cuts short ends the publish with the deadline error before
// anything is sealed or posted. The group work goes to the stand-in sidecar
// (a device directory in the snapshot state), which records every run.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "cmd/vyn-cli/publish.h"
#include "internal/mcp/mls_calls.h"
#include "tests/mcp/sidecar_fixture.h"
#include "tests/support/env_var.h"
#include "tests/support/run_cli.h"

namespace {

using testsupport::Answer;

class PublishSealed : public SidecarServiceTest {
protected:
    // The first word of each sidecar run ("apply", "seal", ...).
    std::vector<std::string> runs() const {
        std::vector<std::string> out;
        const int n = std::atoi(readFile(scripts.path() + "/runs").c_str());
        for (int k = 1; k <= n; ++k) out.push_back(readFile(scripts.path() + "/args." + std::to_string(k)).c_str());
        return out;
    }
};

TEST_F(PublishSealed, DeadlinePassingDuringTheCatchUpSealsNothing) {
    const auto span = std::chrono::milliseconds(3000);
    const std::string commit = mcp::Base64Encode(mlshelper::Bytes{'c'});
    svc.on("GET", "/v1/topics/t_1/commits",
           Answer{200, {}, R"({"commits":[{"commit":")" + commit + R"("},{"commit":")" + commit + "\"}]}"});
    svc.on("POST", "/v1/topics/t_1/messages", Answer{201, {}, R"({"id":"m_1"})"});
    // The first commit takes longer than the whole deadline.
    writeFile(scripts.path() + "/sleep.1", std::to_string(span.count()));
    writeFile(scripts.path() + "/out", "1\n");

    mcp::Client c = clientFor(svc);
    c.SessionToken = "sess-token";
    c.PublishToken = "pub-token";
    try {
        cmd::publishSealed(mcp::Context().WithTimeout(span), c, "t_1", "title", "", "body", "", "");
        ADD_FAILURE() << "published after the deadline";
    } catch (const mcp::ContextError& e) {
        EXPECT_TRUE(e.DeadlineExceeded());
        EXPECT_STREQ(e.what(), "context deadline exceeded");
    }
    EXPECT_EQ(runs(), std::vector<std::string>{"apply"});  // no second commit, no seal
    for (const auto& r : svc.requests()) EXPECT_NE(r.method, "POST");
}

}  // namespace
