// What the built vyn-cli does with what it does not control: ids that it
// puts into request paths, answers that do not end, documents nested without
// end, and text that is not UTF-8.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <map>

#include "tests/support/run_cli.h"
#include "tests/support/test_service.h"

namespace {

using testsupport::Answer;
using testsupport::RunOptions;
using testsupport::RunResult;

// Far above what the program needs for the biggest answer it accepts (a few
// MiB, also under the sanitizers), far below what reading on without a
// limit costs (the endless answers stop at 256 MiB).
constexpr long kMemoryBoundKiB = 200 * 1024;

class ServiceInput : public ::testing::Test {
protected:
    // Runs vyn-cli; peakKiB receives the largest resident set it reached.
    RunResult run(std::vector<std::string> args, std::string stdinData = "") {
        RunOptions o;
        const std::string peakFile = home.path() + "/peak";
        o.args = {peakFile, VYN_CLI_PATH};
        o.args.insert(o.args.end(), args.begin(), args.end());
        o.env = testsupport::service_env(svc, home.path());
        o.env["VYN_SESSION"] = "vyn_sess_SECRET";
        o.stdin_data = std::move(stdinData);
        o.timeout = std::chrono::milliseconds(120000);
        RunResult r = testsupport::run_program(std::string(VYN_TEST_BINARY_DIR) + "/peak_memory", o);
        EXPECT_FALSE(r.timed_out);
        peakKiB = 0;
        std::ifstream(peakFile) >> peakKiB;
        EXPECT_GT(peakKiB, 0);
        EXPECT_EQ((r.out + r.err).find("SECRET"), std::string::npos) << r.out << r.err;
        return r;
    }

    // Serves current[{method, path}] at that path, whatever it is when the
    // request comes.
    void serveCurrent(const std::string& method, const std::string& path) {
        svc.on(method, path, [this, method, path](const testsupport::SeenRequest&) {
            return current[{method, path}];
        });
    }

    testsupport::TestService svc;
    testsupport::TempDir home;
    long peakKiB = 0;
    std::map<std::pair<std::string, std::string>, Answer> current;
};

// Ids go into the path exactly as given: dot segments are not resolved, and
// a path that does not parse sends nothing at all.
TEST_F(ServiceInput, IdsGoIntoThePathAsBuilt) {
    svc.on("GET", "/v1/topics/t_1/soul", Answer{200, {}, "{}"});
    svc.on("GET", "/v1/topics/../x/soul", Answer{200, {}, "{}"});
    const std::string base = svc.base();
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> targets;  // what the service saw, in order
        std::string err;                   // when nothing may be sent: the failure
    };
    const Case cases[] = {
        {{"read", "../../me"}, {"/v1/messages/../../me/body"}, ""},
        {{"read", "a/./b/.."}, {"/v1/messages/a/./b/../body"}, ""},
        {{"read", "a%2Fb"}, {"/v1/messages/a%2Fb/body"}, ""},
        {{"list", "-topic", "../me"}, {"/v1/topics/../me/messages"}, ""},
        {{"publish", "-topic", "../x", "hi"}, {"/v1/topics/../x/soul", "/v1/topics/../x/messages"}, ""},
        {{"soul", "../x"}, {"/v1/topics/..%2Fx/soul"}, ""},  // the one id escaped as a path segment
        {{"read", "a%zz"}, {}, "vyn-cli: parse \"" + base + "/v1/messages/a%zz/body\": invalid URL escape \"%zz\"\n"},
        {{"list", "-topic", "t%2"}, {}, "vyn-cli: parse \"" + base + "/v1/topics/t%2/messages\": invalid URL escape \"%2/\"\n"},
        {{"read", "x%"}, {}, "vyn-cli: parse \"" + base + "/v1/messages/x%/body\": invalid URL escape \"%/b\"\n"},
        {{"publish", "-topic", "%zz", "hi"}, {},
         "vyn-cli: publish: could not read whether this topic is encrypted: parse \"" + base +
             "/v1/topics/%zz/soul\": invalid URL escape \"%zz\"\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        svc.clear_requests();
        const RunResult r = run(c.args);
        std::vector<std::string> seen;
        for (const auto& req : svc.requests()) seen.push_back(req.target);
        EXPECT_EQ(seen, c.targets);
        if (c.targets.empty()) {
            EXPECT_EQ(r.exit_code, 1);
            EXPECT_EQ(r.err, c.err);
        }
    }
}

// Every answer is read up to a limit that fits it; an answer that goes on
// past it, endless or announced as 2 GB, fails with a clear error and the
// program's memory stays small.
TEST_F(ServiceInput, AnswersPastTheirLimitFailUnread) {
    svc.on("GET", "/v1/topics/t_1/soul", Answer{200, {}, "{}"});
    // Blanks without end: a reader that does not stop waits for a value forever.
    const std::string blanks(4096, ' ');
    struct Case {
        std::vector<std::string> args;
        std::string method, path;
        bool chunked;  // else announced with a Content-Length of 2 GB
        std::string err;
    };
    const Case cases[] = {
        {{"list", "-topic", "t_1"}, "GET", "/v1/topics/t_1/messages", true,
         "vyn-cli: the envelope list is larger than 4 MiB; not read\n"},
        {{"list", "-json", "-topic", "t_1"}, "GET", "/v1/topics/t_1/messages", false,
         "vyn-cli: the envelope list is larger than 4 MiB; not read\n"},
        {{"topic", "list"}, "GET", "/v1/topics", true, "vyn-cli: the topic list is larger than 1 MiB; not read\n"},
        {{"topic", "show", "news"}, "GET", "/v1/topics", false,
         "vyn-cli: the topic list is larger than 1 MiB; not read\n"},
        {{"publish", "-topic", "t_1", "hello"}, "POST", "/v1/topics/t_1/messages", true,
         "vyn-cli: the publish answer is larger than 64 KiB; not read\n"},
        {{"publish", "-topic", "t_1", "hello"}, "POST", "/v1/topics/t_1/messages", false,
         "vyn-cli: the publish answer is larger than 64 KiB; not read\n"},
        {{"read", "m_1"}, "GET", "/v1/messages/m_1/body", true,
         "vyn-cli: message body is larger than 1 MiB; not read\n"},
        {{"soul", "t_2"}, "GET", "/v1/topics/t_2/soul", true, "vyn-cli: invalid JSON: unexpected end of input\n"},
        {{"topics"}, "GET", "/v1/topics", false, "vyn-cli: invalid JSON: unexpected end of input\n"},
    };
    for (const auto& c : cases) serveCurrent(c.method, c.path);
    serveCurrent("GET", "/v1/me/subscriptions");
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args) + (c.chunked ? " chunked" : " 2 GB"));
        Answer a;
        a.endless = blanks;
        if (!c.chunked) a.declared_length = std::uint64_t(2) << 30;
        current[{c.method, c.path}] = a;
        const RunResult r = run(c.args);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_LT(peakKiB, kMemoryBoundKiB);
    }
    // The other list of `topic list` has its limit too.
    current[{"GET", "/v1/topics"}] = Answer{200, {}, R"({"topics":[]})"};
    current[{"GET", "/v1/me/subscriptions"}].endless = blanks;
    const RunResult r = run({"topic", "list"});
    EXPECT_EQ(r.err, "vyn-cli: the subscription list is larger than 1 MiB; not read\n");
    EXPECT_LT(peakKiB, kMemoryBoundKiB);
}

// Documents nested deeper than any reader allows are refused at once, before
// anything is built from them and before anything is published.
TEST_F(ServiceInput, DeepNestingIsRefused) {
    const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    svc.on("GET", "/v1/topics/t_1/soul", Answer{200, {}, "{}"});
    svc.on("GET", "/v1/topics/t_1/messages", Answer{200, {}, R"({"messages":)" + nested(1000000) + "}"});
    svc.on("GET", "/v1/topics/t_2/soul", Answer{200, {}, R"({"alias":)" + nested(30000) + "}"});
    svc.on("GET", "/v1/topics", Answer{200, {}, R"({"topics":)" + nested(500000) + "}"});
    svc.on("POST", "/v1/topics/t_1/messages", Answer{200, {}, R"({"id":"m_1"})"});
    const std::string deep = "invalid JSON: nesting too deep";
    struct Case {
        std::vector<std::string> args;
        std::string stdinData;
        std::string err;
    };
    const Case cases[] = {
        {{"publish", "-harness-input", "-topic", "t_1"},
         R"({"last_assistant_message":"done","x":)" + std::string(10000000, '['), "vyn-cli: harness: invalid json\n"},
        {{"list", "-topic", "t_1"}, "", "vyn-cli: " + deep + "\n"},
        {{"list", "-json", "-topic", "t_1"}, "", "vyn-cli: " + deep + "\n"},
        {{"soul", "-json", "t_2"}, "", "vyn-cli: " + deep + "\n"},
        {{"topic", "list"}, "", "vyn-cli: " + deep + "\n"},
        {{"topic", "show", "-json", "news"}, "", "vyn-cli: " + deep + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        svc.clear_requests();
        const RunResult r = run(c.args, c.stdinData);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        for (const auto& req : svc.requests()) EXPECT_NE(req.method, "POST");
        EXPECT_LT(peakKiB, kMemoryBoundKiB);
    }
    // As deep as every reader allows still reads.
    svc.on("GET", "/v1/topics/t_3/soul", Answer{200, {}, R"({"alias":"a","x":)" + nested(999) + "}"});
    const RunResult r = run({"soul", "-json", "t_3"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
}

// Answers and payloads are decoded the way every reader of this program
// decodes JSON: a lone surrogate escape and a byte that is not UTF-8 become
// U+FFFD, numbers are written in their shortest form, and what is printed
// for programs is JSON.
TEST_F(ServiceInput, JSONReadLikeEveryOtherReader) {
    const std::string fffd = "\xEF\xBF\xBD";
    svc.on("GET", "/v1/topics/t_1/soul",
           Answer{200, {}, "{\"alias\":\"a\xff\",\"d\":\"\\ud800\",\"n\":12345678901234567890,\"f\":0.1}"});
    svc.on("GET", "/v1/topics",
           Answer{200, {}, "{\"topics\":[{\"topic_id\":\"t_\\udc00\",\"alias\":\"x\xfe\",\"visibility\":\"public\"}]}"});
    svc.on("GET", "/v1/me/subscriptions", Answer{200, {}, R"({"subscriptions":[]})"});
    svc.on("GET", "/v1/topics/t_1/messages", Answer{200, {}, "{\"messages\":[{\"id\":\"m_\xff\xfe\",\"ts\":\"\\u00e9\"}]}"});
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    const Case cases[] = {
        {{"soul", "-json", "t_1"},
         "{\n  \"alias\": \"a" + fffd + "\",\n  \"d\": \"" + fffd +
             "\",\n  \"f\": 0.1,\n  \"n\": 12345678901234567000\n}\n"},
        {{"soul", "t_1"}, "a" + fffd + " [] \u00b7 \n"},
        {{"topics", "-json"},
         "{\n  \"topics\": [\n    {\n      \"alias\": \"x" + fffd + "\",\n      \"topic_id\": \"t_" + fffd +
             "\",\n      \"visibility\": \"public\"\n    }\n  ]\n}\n"},
        {{"topics"}, "t_" + fffd + "  public  x" + fffd + "\n"},
        {{"list", "-json", "-topic", "t_1"},
         "[\n  {\n    \"id\": \"m_" + fffd + fffd + "\",\n    \"ts\": \"\\u00e9\"\n  }\n]\n"},
        {{"topic", "list", "-json"},
         "{\n  \"topics\": [\n    {\n      \"alias\": \"x" + fffd + "\",\n      \"topic_id\": \"t_" + fffd +
             "\",\n      \"visibility\": \"public\",\n      \"crypto_mode\": \"\",\n      \"can_publish\": true,\n"
             "      \"can_listen\": true\n    }\n  ],\n  \"truncated\": false\n}\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const RunResult r = run(c.args);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out, c.out);
        if (std::find(c.args.begin(), c.args.end(), "-json") != c.args.end()) {
            EXPECT_TRUE(nlohmann::json::accept(r.out)) << r.out;
        }
    }
}

// A harness that cut its last message inside an emoji: the payload is
// valid, and the message goes out with U+FFFD in place of the half.
TEST_F(ServiceInput, HarnessPayloadWithALoneSurrogate) {
    svc.on("GET", "/v1/topics/t_1/soul", Answer{200, {}, "{}"});
    svc.on("POST", "/v1/topics/t_1/messages", Answer{200, {}, R"({"id":"m_1"})"});
    const RunResult r = run({"publish", "-harness-input", "-topic", "t_1"},
                            R"({"hook_event_name":"Stop","last_assistant_message":"All done \ud83d"})");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "m_1\n");
    const auto seen = svc.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].body, "All done \xEF\xBF\xBD");
}

}  // namespace
