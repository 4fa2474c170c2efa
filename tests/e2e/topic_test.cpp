// topic list and topic show with the built vyn-cli against the HTTPS test
// service, as text and JSON, with the subscriptions file present, absent and
// malformed.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/run_cli.h"
#include "tests/support/test_service.h"

namespace {

using testsupport::Answer;
using testsupport::RunOptions;
using testsupport::RunResult;

// Wraps a body as a 200 answer with no extra headers; every canned reply in this file goes through
// it.
Answer json(const std::string& body) { return Answer{200, {}, body}; }

class TopicBinary : public ::testing::Test {
protected:
    // The subscriptions answer repeats the owned t_own under another alias; the list test expects
    // one row for it, with the owned alias and both rights, plus one listen-only row for t_far.
    void SetUp() override {
        svc.on("GET", "/v1/topics",
               json(R"({"topics":[{"topic_id":"t_own","alias":"news","visibility":"private",)"
                    R"("crypto_mode":"e2e_mls","key_id":"k_7"}]})"));
        svc.on("GET", "/v1/me/subscriptions",
               json(R"({"subscriptions":[{"topic_id":"t_own","alias":"dup"},)"
                    R"({"topic_id":"t_far","alias":"far","local_alias":"","visibility":"public","crypto_mode":"none"}]})"));
    }
    // The session comes only from the environment, and no output may echo it back.
    RunResult run(std::vector<std::string> args) {
        RunOptions o;
        o.args = std::move(args);
        o.env = testsupport::service_env(svc, home.path());
        o.env["VYN_SESSION"] = "sess_SECRET";
        o.timeout = std::chrono::seconds(20);
        RunResult r = testsupport::run_cli(o);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ((r.out + r.err).find("SECRET"), std::string::npos);
        return r;
    }
    // Writes the bytes exactly as given, so a truncated document reaches the program as it is. If
    // the file cannot be opened, nothing is written and the test goes on without a file.
    void subscriptions(const std::string& content) {
        const std::string path = home.path() + "/state/vyn/subscriptions";
        std::filesystem::create_directories(home.path() + "/state/vyn");
        if (FILE* f = std::fopen(path.c_str(), "wb")) {
            std::fwrite(content.data(), 1, content.size(), f);
            std::fclose(f);
        }
    }

    testsupport::TestService svc;
    testsupport::TempDir home;
};

// Text rows are padded columns: alias, id, visibility and rights. JSON keeps the key order shown
// and always ends with "truncated".
TEST_F(TopicBinary, ListAsTextAndJSON) {
    RunResult r = run({"topic", "list"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out,
              "news                     t_own                  private  publish+listen\n"
              "far                      t_far                  public   listen\n");

    r = run({"topic", "list", "--json"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out,
              "{\n  \"topics\": [\n"
              "    {\n      \"alias\": \"news\",\n      \"topic_id\": \"t_own\",\n      \"visibility\": \"private\",\n"
              "      \"crypto_mode\": \"e2e_mls\",\n      \"can_publish\": true,\n      \"can_listen\": true\n    },\n"
              "    {\n      \"alias\": \"far\",\n      \"topic_id\": \"t_far\",\n      \"visibility\": \"public\",\n"
              "      \"crypto_mode\": \"none\",\n      \"can_publish\": false,\n      \"can_listen\": true\n    }\n"
              "  ],\n  \"truncated\": false\n}\n");
    // Each request the service saw, not only the first, must carry the bearer session and the
    // program's user agent.
    for (const auto& seen : svc.requests()) {
        EXPECT_EQ(seen.header("Authorization"), "Bearer sess_SECRET");
        EXPECT_EQ(seen.header("User-Agent"), "vyn-cli/0.3.7");
    }
}

TEST_F(TopicBinary, ShowWithSubscriptionsFile) {
    // Absent: no peers.
    RunResult r = run({"topic", "show", "news"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    const std::string head =
        "alias:      news\n"
        "topic_id:   t_own\n"
        "visibility: private\n"
        "crypto:     e2e_mls\n"
        "can_publish: true\n"
        "can_listen:  true\n"
        "grant:      publish k_7\n";
    // The grant line is built from the owned topic's key_id, k_7. With no subscriptions file there
    // is no peer line.
    EXPECT_EQ(r.out, head);

    // Present: the outbound peers of this topic.
    subscriptions(R"([{"topic_id":"t_own","alias":"relay","owned":false,"crypto_mode":"none","last_id":"m_1"},)"
                  R"({"topic_id":"t_own","alias":"self","owned":true},{"topic_id":"t_far","alias":"elsewhere"}])");
    // Only non-owned entries for this topic become peers: "self" (owned) and the t_far entry are
    // left out, which leaves one outbound line for "relay".
    r = run({"topic", "show", "t_own"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, head + "peer:       relay t_own (outbound)\n");

    // Malformed: the topic without peers, and no complaint.
    subscriptions("[{\"topic_id\": \"t_own\", ");
    // A malformed file is read as no peers, without a warning; the topic is found by its
    // subscription alias "far".
    r = run({"topic", "show", "--json", "far"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out,
              "{\n  \"alias\": \"far\",\n  \"topic_id\": \"t_far\",\n  \"visibility\": \"public\",\n"
              "  \"crypto_mode\": \"none\",\n  \"can_publish\": false,\n  \"can_listen\": true,\n"
              "  \"grants\": [],\n  \"peers\": []\n}\n");
}

TEST_F(TopicBinary, ShowFailures) {
    // An unknown topic fails with a one-line JSON error on standard error and nothing on standard
    // output.
    RunResult r = run({"topic", "show", "t_missing"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "{\"error\":\"no_such_topic\"}\n");

    // With no argument, the usage line comes first and the error follows it.
    r = run({"topic", "show"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "usage: vyn-cli topic show <alias-or-id> [--json]\nvyn-cli: topic show: expected an alias or topic id\n");
}

}  // namespace
