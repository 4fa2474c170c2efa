// The shared test support itself: the HTTPS test service and the child runner.
#include <gtest/gtest.h>
#include <httplib.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include "tests/support/run_cli.h"
#include "tests/support/test_service.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Answer;
using testsupport::RunOptions;
using testsupport::TestService;

// Each call builds a new TLS client that trusts only the service's CA file and has verification
// switched on, so every request made through this helper also checks the certificate chain. Any
// method other than "POST" is sent as a GET, and a POST body always goes as text/plain.
httplib::Result fetch(const TestService& svc, const std::string& method, const std::string& target,
                      const httplib::Headers& headers = {}, const std::string& body = "") {
    httplib::SSLClient cli("localhost", svc.port());
    cli.set_ca_cert_path(svc.ca_file().c_str());
    cli.enable_server_certificate_verification(true);
    if (method == "POST") return cli.Post(target.c_str(), headers, body, "text/plain");
    return cli.Get(target.c_str(), headers);
}

// The scripted status, headers and body come back unchanged. Content-Type falls back to
// application/json when the answer does not set it.
TEST(TestService, AnswersWhatWasScriptedOverVerifiedTls) {
    TestService svc;
    svc.on("GET", "/v1/x", Answer{201, {{"X-Vyn-Crypto-Mode", "none"}}, R"({"ok":true})"});
    auto r = fetch(svc, "GET", "/v1/x?since=0", {{"Authorization", "Bearer t"}, {"X-Two", "a"}});
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(r->status, 201);
    EXPECT_EQ(r->body, R"({"ok":true})");
    EXPECT_EQ(r->get_header_value("X-Vyn-Crypto-Mode"), "none");
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");

    // The log keeps the target with its query string. Header lookups ignore case, and an absent
    // header reads as "" rather than throwing.
    auto seen = svc.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].target, "/v1/x?since=0");
    EXPECT_EQ(seen[0].header("authorization"), "Bearer t");
    EXPECT_EQ(seen[0].header("AUTHORIZATION"), "Bearer t");
    EXPECT_EQ(seen[0].header_count("x-two"), 1u);
    EXPECT_FALSE(seen[0].has_header("X-Absent"));
    EXPECT_EQ(seen[0].header("X-Absent"), "");

    // Scripting an empty Content-Type means the client reads "" for that header, instead of the
    // JSON default seen above.
    svc.on("GET", "/raw", Answer{200, {{"Content-Type", ""}}, "bytes"});
    auto raw = fetch(svc, "GET", "/raw");
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->body, "bytes");
    EXPECT_EQ(raw->get_header_value("Content-Type"), "");
}

// Answers scripted for one route form a queue that each request advances. After the queue runs
// out, the last answer keeps repeating, so three requests get 500, 200 and then 200 again.
TEST(TestService, QueuesAnswersAndRepeatsTheLast) {
    TestService svc;
    svc.on("GET", "/q", Answer{500, {}, "first"});
    svc.on("GET", "/q", Answer{200, {}, "second"});
    std::vector<std::string> bodies;
    for (int i = 0; i < 3; ++i) {
        auto r = fetch(svc, "GET", "/q");
        ASSERT_TRUE(r);
        bodies.push_back(std::to_string(r->status) + " " + r->body);
    }
    EXPECT_EQ(bodies, (std::vector<std::string>{"500 first", "200 second", "200 second"}));
}

TEST(TestService, UnscriptedIsNotFoundAndHandlersSeeTheRequest) {
    TestService svc;
    // A handler receives the recorded request and builds its answer from it. Here it echoes the
    // method and the body.
    svc.on("POST", "/echo", [](const testsupport::SeenRequest& r) {
        return Answer{200, {{"Content-Type", "text/plain"}}, r.method + ":" + r.body};
    });
    auto r = fetch(svc, "POST", "/echo", {}, "payload");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "POST:payload");
    EXPECT_EQ(r->get_header_value("Content-Type"), "text/plain");

    auto miss = fetch(svc, "GET", "/echo");  // another method on the same path
    ASSERT_TRUE(miss);
    EXPECT_EQ(miss->status, 404);
    EXPECT_EQ(miss->body, R"({"error":"not_found"})");

    // The 404 miss is logged too, so the count is two. After clear_requests the log is empty.
    EXPECT_EQ(svc.requests().size(), 2u);
    svc.clear_requests();
    EXPECT_TRUE(svc.requests().empty());
}

TEST(TestService, CertificateNamesLocalhostAndLoopback) {
    TestService svc;
    svc.on("GET", "/", Answer{});
    // Connecting by address checks that the certificate also covers the loopback IP, not only the
    // name localhost.
    httplib::SSLClient by_ip("127.0.0.1", svc.port());
    by_ip.set_ca_cert_path(svc.ca_file().c_str());
    by_ip.enable_server_certificate_verification(true);
    EXPECT_TRUE(by_ip.Get("/"));

    // Without the certificate as trust anchor the handshake is refused.
    httplib::SSLClient untrusted("localhost", svc.port());
    // A CA path that points at nothing leaves no trust anchor, so verification fails and the
    // Result is false.
    untrusted.set_ca_cert_path("/nonexistent");
    untrusted.enable_server_certificate_verification(true);
    EXPECT_FALSE(untrusted.Get("/"));
}

// service_env yields exactly these four variables. XDG_STATE_HOME is the given home plus "/state".
TEST(TestService, EnvironmentForAnEndToEndRun) {
    TestService svc;
    auto env = testsupport::service_env(svc, "/h");
    EXPECT_EQ(env.at("SSL_CERT_FILE"), svc.ca_file());
    EXPECT_EQ(env.at("VYN_API_BASE"), "https://localhost:" + std::to_string(svc.port()));
    EXPECT_EQ(env.at("HOME"), "/h");
    EXPECT_EQ(env.at("XDG_STATE_HOME"), "/h/state");
    EXPECT_EQ(env.size(), 4u);
}

TEST(RunProgram, ExitCodeAndBothOutputs) {
    RunOptions o;
    // The shell writes to each stream separately, so the test shows stdout and stderr are captured
    // apart and the exit status 3 is passed through.
    o.args = {"-c", "printf out; printf err >&2; exit 3"};
    auto r = testsupport::run_program("/bin/sh", o);
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_EQ(r.out, "out");
    EXPECT_EQ(r.err, "err");
    EXPECT_FALSE(r.timed_out);
}

TEST(RunProgram, EnvironmentIsExactlyTheGivenOne) {
    RunOptions o;
    o.env = {{"A", "1"}, {"B", "two words"}};
    // env prints only A and B, so the child inherits nothing beyond o.env. The value containing a
    // space arrives intact.
    auto r = testsupport::run_program("/usr/bin/env", o);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "A=1\nB=two words\n");
}

TEST(RunProgram, LargeInputAndOutputsDoNotStall) {
    // 4 MiB through cat and 2 MiB on stderr at the same time: far more than a
    // pipe holds, so a runner that writes and reads in turn would deadlock.
    std::string big(4 << 20, '\0');
    // A repeating alphabet, rather than a constant byte, makes dropped or reordered chunks show up
    // in the comparison.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
    RunOptions o;
    // head runs in the background, writing 2097152 zero bytes to stderr while cat copies stdin to
    // stdout. wait keeps the shell alive until both are done.
    o.args = {"-c", "head -c 2097152 /dev/zero >&2 & cat; wait"};
    o.stdin_data = big;
    o.timeout = 30s;
    auto r = testsupport::run_program("/bin/sh", o);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_FALSE(r.timed_out);
    EXPECT_TRUE(r.out == big) << "stdout differs, " << r.out.size() << " bytes";
    // 2u << 20 is 2097152, the byte count given to head.
    EXPECT_EQ(r.err.size(), 2u << 20);
}

TEST(RunProgram, ChildThatIgnoresItsInputDoesNotHurt) {
    RunOptions o;
    o.args = {"-c", "exit 0"};
    // The child exits without reading any of its 1 MiB of input. The run must still report exit
    // code 0 rather than failing while it writes the input.
    o.stdin_data = std::string(1 << 20, 'x');
    auto r = testsupport::run_program("/bin/sh", o);
    EXPECT_EQ(r.exit_code, 0);
}

TEST(RunProgram, KilledAtItsTimeout) {
    RunOptions o;
    o.args = {"120"};
    // sleep 120 against a 200 ms timeout. The 20 s bound shows the runner did not wait for sleep
    // to finish, and the result reports the kill as timed_out, exit_code -1 and SIGKILL.
    o.timeout = 200ms;
    auto start = std::chrono::steady_clock::now();
    auto r = testsupport::run_program("/bin/sleep", o);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.exit_code, -1);
    EXPECT_EQ(r.term_signal, SIGKILL);
}

TEST(RunProgram, MissingProgramThrows) {
    // An unstartable program surfaces as std::system_error, not as a result with an exit code.
    EXPECT_THROW(testsupport::run_program("/nonexistent/program", RunOptions{}), std::system_error);
}

TEST(StartProgram, SignalWhileRunning) {
    RunOptions o;
    o.args = {"-c", "trap 'echo got-int; exit 7' INT; echo ready; while :; do sleep 0.05; done"};
    auto child = testsupport::start_program("/bin/sh", o);
    ASSERT_GT(child.pid(), 0);
    // Waiting for "ready" ensures the trap is in place before SIGINT arrives; a signal sent
    // earlier could reach the shell before the trap existed.
    ASSERT_TRUE(child.wait_for_output("ready", 60s));
    child.signal(SIGINT);
    // The trap prints got-int and exits 7, so both lines end up in out and the exit code is 7.
    auto r = child.wait();
    EXPECT_EQ(r.exit_code, 7);
    EXPECT_EQ(r.out, "ready\ngot-int\n");
}

TEST(TempDir, CreatedAndRemovedWithContents) {
    std::string path;
    {
        testsupport::TempDir d;
        path = d.path();
        std::filesystem::create_directories(path + "/a/b");
        std::ofstream(path + "/a/b/f") << "x";
        EXPECT_TRUE(std::filesystem::is_directory(path));
    }
    // Leaving scope removes the directory together with its nested subdirectories and file.
    EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
