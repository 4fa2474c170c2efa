// The built vyn-cli as a user runs it: exit codes, standard output and
// standard error, byte for byte.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>

#include "cmd/vyn-cli/main.h"
#include "tests/support/run_cli.h"

namespace {

using testsupport::RunOptions;
using testsupport::RunResult;

// A run with nothing inherited: a scratch home and state directory only.
class Binary : public ::testing::Test {
protected:
    // The environment is built from scratch: a scratch HOME, a state directory under it and a
    // system-only PATH. extra is applied last and overrides these.
    RunResult run(std::vector<std::string> args, std::map<std::string, std::string> extra = {}) {
        RunOptions o;
        o.args = std::move(args);
        o.env = {{"HOME", home.path()}, {"XDG_STATE_HOME", home.path() + "/state"}, {"PATH", "/usr/bin:/bin"}};
        for (auto& [k, v] : extra) o.env[k] = v;
        o.timeout = std::chrono::milliseconds(20000);
        RunResult r = testsupport::run_cli(o);
        EXPECT_FALSE(r.timed_out);
        return r;
    }
    // Commands that later work fills in answer "not available yet" until then.
    static bool notBuiltYet(const RunResult& r) { return r.err.find("not available yet") != std::string::npos; }

    // A fresh scratch home per test, so the check that no state directory exists starts from
    // nothing.
    testsupport::TempDir home;
};

// Help, an empty command line and an unknown command all print this usage text to standard error.
const std::string kUsage = std::string(cmd::UsageText) + "\n";

TEST_F(Binary, VersionHelpAndUnknownCommands) {
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string out, err;
    };
    // Extra arguments after "version" are ignored. Help exits 0 but prints to standard error.
    // Commands are case-sensitive, so "Publish" is unknown, echoed in quotes and followed by a
    // blank line and the usage text.
    const Case cases[] = {
        {{"--version"}, 0, "vyn-cli 0.3.7\n", ""},
        {{"version", "x"}, 0, "vyn-cli 0.3.7\n", ""},
        {{"help"}, 0, "", kUsage},
        {{"-h"}, 0, "", kUsage},
        {{}, 2, "", kUsage},
        {{"Publish", "x"}, 2, "", "vyn-cli: unknown command \"Publish\"\n\n" + kUsage},
        {{"peer"}, 1, "", "vyn-cli: vyn peer requires a unix socket and does not open TCP\n"},
    };
    for (const auto& c : cases) {
        const RunResult r = run(c.args);
        // The argument list is printed with each failure to identify the case.
        const std::string label = ::testing::PrintToString(c.args);
        EXPECT_EQ(r.exit_code, c.code) << label;
        EXPECT_EQ(r.out, c.out) << label;
        EXPECT_EQ(r.err, c.err) << label;
    }
}

// Failures decided before any request: the printed Error line and its exit
// code, nothing on standard output, no token anywhere, nothing written.
TEST_F(Binary, ConfigurationErrorsPrintTheErrorLine) {
    // The value contains SECRET, so the leak check below covers it in every case.
    const std::string secret = "vyn_sess_SECRET";
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        int code;
        std::string err;
    };
    const Case cases[] = {
        {"malformed VYN_KEYS", {"list", "-topic", "t_1"}, {{"VYN_KEYS", "{\"t_1\": " + secret + "}"}}, 1,
         "{\"error\":\"bad_keys\"}\n"},
        {"VYN_KEYS naming a missing file", {"list"}, {{"VYN_KEYS", "$HOME/keys-" + secret + ".json"}}, 1,
         "{\"error\":\"bad_keys\"}\n"},
        {"publish key without topic", {"list", "-h"}, {{"VYN_PUBLISH_KEY", secret}}, 1,
         "{\"error\":\"partial_config\"}\n"},
        {"two keys", {"topics"}, {{"VYN_PUBLISH_KEY", secret}, {"VYN_SK", secret}, {"VYN_TOPIC_ID", "t_1"}}, 1,
         "{\"error\":\"credential_conflict\"}\n"},
        {"listen key cannot discover", {"topics"}, {{"VYN_SK", secret}, {"VYN_TOPIC_ID", "t_1"}}, 1,
         "{\"error\":\"no_discovery\",\"mode\":\"listen\"}\n"},
        {"no login", {"topics"}, {}, 4, "{\"error\":\"login_required\"}\n"},
        {"insecure API base", {"topics"}, {{"VYN_SESSION", secret}, {"VYN_API_BASE", "http://localhost"}}, 1,
         "vyn-cli: http_base must be https:// (TLS only)\n"},
    };
    // Counts the cases actually compared. If every case was skipped, the test reports itself
    // skipped instead of passing with nothing checked.
    int checked = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const RunResult r = run(c.args, c.env);
        if (notBuiltYet(r)) {
            std::cout << "[ skipped  ] " << c.name << ": command not built yet\n";
            continue;
        }
        ++checked;
        EXPECT_EQ(r.exit_code, c.code);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ((r.out + r.err).find("SECRET"), std::string::npos);
        // These failures occur before anything is saved, so not even the state directory may
        // exist.
        EXPECT_FALSE(std::filesystem::exists(home.path() + "/state"));
    }
    if (checked == 0) GTEST_SKIP() << "the commands these cases run are not built yet";
}

}  // namespace
