// publish, list, read, soul and topics run in-process: their flags and
// usage lines, the deadline of their service work, and an unreadable
// standard input.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <iostream>
#include <sstream>
#include <streambuf>

#include "cmd/vyn-cli/deadline.h"
#include "cmd/vyn-cli/main.h"
#include "tests/cli/test_util.h"
#include "tests/support/test_service.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Answer;

struct Outcome {
    int code;
    std::string out, err;
};

class Commands : public ::testing::Test {
protected:
    void SetUp() override {
        env.set("XDG_STATE_HOME", dir.path() + "/state");
        env.set("HOME", dir.path());
    }
    void TearDown() override {
        cli::activeCredentials = {};
        cmd::serviceTimeout = 30s;
    }
    // The environment of a session run against the test service.
    void useService() {
        env.set("VYN_API_BASE", svc.base());
        env.set("SSL_CERT_FILE", svc.ca_file());
        env.unset("SSL_CERT_DIR");
        env.set("VYN_SESSION", "vyn_sess_SECRET");
    }
    Outcome run(const std::vector<std::string>& args, std::istream& in) {
        std::ostringstream out, err;
        const int code = cmd::execute(args, in, out, err);
        return {code, out.str(), err.str()};
    }
    Outcome run(const std::vector<std::string>& args, const std::string& input = "") {
        std::istringstream in(input);
        return run(args, in);
    }

    testutil::EnvGuard env;
    testutil::ScratchDir dir;
    testsupport::TestService svc;
};

const std::string kPublishUsage =
    "usage: vyn-cli publish [-topic t_\u2026] [-title \u2026] [-type markdown|json] [-run-id \u2026] "
    "[-return-url \u2026] [-harness-input] [-ignore-errors] [body\u2026]\n";
const std::string kListUsage = "usage: vyn-cli list [-topic t_\u2026] [-json]\n";
const std::string kReadUsage = "usage: vyn-cli read [-topic t_\u2026] <message_id>\n";
const std::string kSoulUsage = "usage: vyn-cli soul [-json] <topic_id>\n";
const std::string kTopicsUsage = "usage: vyn-cli topics [-json]\n";

// Flag errors end with 2 and "-h" with 0, before anything reaches the
// service (none is configured here: a request would fail differently).
TEST_F(Commands, FlagsAndUsage) {
    env.set("VYN_SESSION", "vyn_sess_SECRET");
    env.set("VYN_TOPIC_ID", "t_1");
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string err;
    };
    const Case cases[] = {
        {{"publish", "-h"}, 0, kPublishUsage},
        {{"publish", "--help"}, 0, kPublishUsage},
        {{"publish", "-ignore-errors", "-nope", "x"}, 2, "flag provided but not defined: -nope\n" + kPublishUsage},
        {{"publish", "-topic"}, 2, "flag needs an argument: -topic\n" + kPublishUsage},
        {{"publish", "--title"}, 2, "flag needs an argument: -title\n" + kPublishUsage},
        {{"publish", "-ignore-errors=maybe", "x"}, 2,
         "invalid boolean value \"maybe\" for -ignore-errors: parse error\n" + kPublishUsage},
        {{"publish", "---topic", "t"}, 2, "bad flag syntax: ---topic\n" + kPublishUsage},
        {{"publish", "-=x"}, 2, "bad flag syntax: -=x\n" + kPublishUsage},
        {{"list", "-h"}, 0, kListUsage},
        {{"list", "--json=nope"}, 2, "invalid boolean value \"nope\" for -json: parse error\n" + kListUsage},
        {{"list", "-title", "x"}, 2, "flag provided but not defined: -title\n" + kListUsage},
        {{"list", "--topic"}, 2, "flag needs an argument: -topic\n" + kListUsage},
        {{"read", "-help"}, 0, kReadUsage},
        {{"read", "-json", "m_1"}, 2, "flag provided but not defined: -json\n" + kReadUsage},
        {{"soul", "--h"}, 0, kSoulUsage},
        {{"soul", "-topic", "t_1"}, 2, "flag provided but not defined: -topic\n" + kSoulUsage},
        {{"soul", "-json=1", "-json=x", "t_1"}, 2, "invalid boolean value \"x\" for -json: parse error\n" + kSoulUsage},
        {{"topics", "-h"}, 0, kTopicsUsage},
        {{"topics", "-topic", "t_1"}, 2, "flag provided but not defined: -topic\n" + kTopicsUsage},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const Outcome o = run(c.args);
        EXPECT_EQ(o.code, c.code);
        EXPECT_EQ(o.err, c.err);
        EXPECT_EQ(o.out, "");
    }
}

// list and read resolve the credentials before their flags; soul and topics
// parse their flags first.
TEST_F(Commands, ConfigurationBeforeOrAfterFlags) {
    env.set("VYN_PUBLISH_KEY", "vyn_pk_SECRET");  // without VYN_TOPIC_ID
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string err;
    };
    const Case cases[] = {
        {{"list", "-h"}, 1, "{\"error\":\"partial_config\"}\n"},
        {{"read", "-nope"}, 1, "{\"error\":\"partial_config\"}\n"},
        {{"soul", "-h"}, 0, kSoulUsage},
        {{"topics", "-nope"}, 2, "flag provided but not defined: -nope\n" + kTopicsUsage},
        {{"soul", "t_1"}, 1, "{\"error\":\"partial_config\"}\n"},
        {{"publish", "-h"}, 0, kPublishUsage},
        {{"publish", "x"}, 1, "{\"error\":\"partial_config\"}\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const Outcome o = run(c.args);
        EXPECT_EQ(o.code, c.code);
        EXPECT_EQ(o.err, c.err);
        EXPECT_EQ(o.out, "");
    }
}

// One deadline for all of a command's service work. An answer that never
// comes ends the command at its deadline; two answers that each come well
// within the deadline, but not both, end it at the deadline too, not one
// deadline after the first answer.
TEST_F(Commands, DeadlineBoundsTheServiceWork) {
    using testsupport::kUntilReleased;
    useService();
    // The first answer of a publish comes halfway through the deadline: wide
    // margins on both sides for a slow machine.
    constexpr std::chrono::milliseconds kDeadline = 3s, kHalf = 1500ms;
    svc.on("GET", "/v1/topics/t_1/soul", Answer{200, {}, "{}", kHalf});
    svc.on("GET", "/v1/topics/t_1/soul", Answer{200, {}, "{}", kHalf});
    svc.on("GET", "/v1/topics/t_1/soul", Answer{200, {}, "{}"});
    svc.on("POST", "/v1/topics/t_1/messages", Answer{200, {}, R"({"id":"m_1"})", kUntilReleased});
    svc.on("POST", "/v1/topics/t_1/messages", Answer{200, {}, R"({"id":"m_1"})", kUntilReleased});
    svc.on("POST", "/v1/topics/t_1/messages", Answer{200, {}, R"({"id":"m_1"})"});
    svc.on("GET", "/v1/topics/t_2/soul", Answer{200, {}, "{}", kUntilReleased});
    svc.on("GET", "/v1/topics/t_1/messages", Answer{200, {}, R"({"messages":[]})", kUntilReleased});
    svc.on("GET", "/v1/messages/m_1/body", Answer{200, {}, "x", kUntilReleased});
    svc.on("GET", "/v1/topics", Answer{200, {}, "{}", kUntilReleased});
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string err;
        std::chrono::milliseconds deadline;
    };
    const Case cases[] = {
        {{"publish", "-topic", "t_1", "hello"}, 1, "vyn-cli: context deadline exceeded\n", kDeadline},
        {{"publish", "-topic", "t_2", "hello"}, 1,
         "vyn-cli: publish: could not read whether this topic is encrypted: context deadline exceeded\n", 300ms},
        {{"publish", "-ignore-errors", "-topic", "t_1", "hello"}, 0, "vyn-cli: context deadline exceeded\n",
         kDeadline},
        {{"list", "-topic", "t_1"}, 1, "vyn-cli: context deadline exceeded\n", 300ms},
        {{"read", "m_1"}, 1, "vyn-cli: context deadline exceeded\n", 300ms},
        {{"soul", "t_2"}, 1, "vyn-cli: context deadline exceeded\n", 300ms},
        {{"topics"}, 1, "vyn-cli: context deadline exceeded\n", 300ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        cmd::serviceTimeout = c.deadline;
        const auto start = std::chrono::steady_clock::now();
        const Outcome o = run(c.args);
        const auto took = std::chrono::steady_clock::now() - start;
        svc.release();  // frees the service's thread for the next case
        EXPECT_EQ(o.code, c.code);
        EXPECT_EQ(o.err, c.err);
        EXPECT_EQ(o.out, "");
        EXPECT_GE(took, c.deadline - 10ms);  // the transfer's waits are rounded to milliseconds
        // A fresh deadline per call would end a publish after kHalf + kDeadline.
        EXPECT_LT(took, c.deadline == kDeadline ? kDeadline + kHalf : 20s);
    }
    // The same publish goes through with the full deadline.
    cmd::serviceTimeout = 30s;
    const Outcome ok = run({"publish", "-topic", "t_1", "hello"});
    EXPECT_EQ(ok.code, 0);
    EXPECT_EQ(ok.out, "m_1\n");
}

// A standard input that fails while being read.
class FailingInput : public std::streambuf {
protected:
    int_type underflow() override { throw std::ios_base::failure("input/output error"); }
};

TEST_F(Commands, UnreadableStandardInput) {
    useService();
    svc.on("GET", "/v1/topics/t_1/soul", Answer{200, {}, "{}"});
    for (const bool ignore : {false, true}) {
        SCOPED_TRACE(ignore);
        FailingInput buf;
        std::istream in(&buf);
        std::vector<std::string> args = {"publish", "-topic", "t_1"};
        if (ignore) args.insert(args.begin() + 1, "-ignore-errors");
        const Outcome o = run(args, in);
        EXPECT_EQ(o.code, ignore ? 0 : 1);
        EXPECT_EQ(o.err.rfind("vyn-cli: read stdin: ", 0), 0u) << o.err;
        EXPECT_EQ(o.out, "");
    }
    EXPECT_TRUE(svc.requests().empty());
}

// The process's own standard input that cannot be read: the system's reason,
// lower-cased as in every other message of the program.
TEST_F(Commands, StandardInputThatIsADirectory) {
    useService();
    svc.on("GET", "/v1/topics/t_1/soul", Answer{200, {}, "{}"});
    const int saved = ::dup(STDIN_FILENO);
    ASSERT_GE(saved, 0);
    const int dir = ::open("/", O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dir, 0);
    ASSERT_EQ(::dup2(dir, STDIN_FILENO), STDIN_FILENO);
    ::close(dir);
    const Outcome o = run({"publish", "-topic", "t_1"}, std::cin);
    ::dup2(saved, STDIN_FILENO);
    ::close(saved);
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.err, "vyn-cli: read stdin: is a directory\n");
    EXPECT_TRUE(svc.requests().empty());
}

}  // namespace
