/*
 * Tests cmd::newClient, which picks credentials from VYN_ variables or the stored session file and
 * builds the client, along with the helpers noteDev and apiBase. The ClientSetup fixture points
 * XDG_STATE_HOME and HOME into a scratch directory and seeds cli::activeCredentials with leftover
 * values. Each test can then check what setup writes to that global on success, and that every
 * failure clears it. attempt runs newClient and turns any exception into the text cmd::renderErr
 * prints, so failures are compared as printed strings. Planted secrets contain SECRET or LEFTOVER,
 * so expectNoSecret can check that printed output never carries them.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "cmd/vyn-cli/main.h"
#include "internal/cli/store.h"
#include "internal/vynenv/vynenv.h"
#include "tests/cli/test_util.h"

namespace {

namespace fs = std::filesystem;

// A clean environment with the state directory in a scratch folder.
class ClientSetup : public ::testing::Test {
protected:
    // The EnvGuard member has already unset every VYN_ variable and XDG_STATE_HOME by the time
    // SetUp runs. Pointing the state directory into the scratch folder keeps stored sessions away
    // from the real one, and the guard restores both variables when the fixture goes.
    void SetUp() override {
        env.set("XDG_STATE_HOME", dir.path() + "/state");
        env.set("HOME", dir.path() + "/home");
        // Something a previous run could have left behind; every failure must clear it.
        cli::activeCredentials.Mode = "session";
        cli::activeCredentials.Session = "vyn_sess_LEFTOVER";
        cli::activeCredentials.Env = true;
    }
    // activeCredentials is process-wide, so it is reset after each test to keep one test's values
    // out of the next.
    void TearDown() override { cli::activeCredentials = {}; }

    // The session file's location under the scratch state directory; storeSession writes raw bytes
    // there so tests can plant malformed or foreign files that bypass the store.
    std::string sessionPath() const { return dir.path() + "/state/vyn/session"; }
    void storeSession(const std::string& body) { testutil::writeFile(sessionPath(), body); }

    // Runs newClient; returns the failure as the dispatcher prints it ("" on success).
    std::string attempt(cmd::ClientSetup* setup = nullptr) {
        // Catches everything, including exceptions that are not std::exception, so a failing setup
        // becomes comparable text instead of aborting the test; on success the result is moved
        // into *setup only when a pointer was given.
        try {
            cmd::ClientSetup s = cmd::newClient();
            if (setup) *setup = std::move(s);
            return "";
        } catch (...) {
            std::ostringstream err;
            cmd::renderErr(err, std::current_exception());
            return err.str();
        }
    }

    // Declared before dir, so dir is removed first and env restores the variables last.
    testutil::EnvGuard env;
    testutil::ScratchDir dir;
};

// Both words are searched for because the fixture's seeded session contains LEFTOVER and every
// planted token contains SECRET; either showing up means a token reached the printed failure.
void expectNoSecret(const std::string& text) {
    EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
    EXPECT_EQ(text.find("LEFTOVER"), std::string::npos) << text;
}

// With no variables and no session file, setup falls back to the mode stored with the production
// base and no tokens, and it must not create a session file.
TEST_F(ClientSetup, NothingConfiguredGivesStoredModeWithoutTokens) {
    cmd::ClientSetup s;
    ASSERT_EQ(attempt(&s), "");
    EXPECT_EQ(s.Client.Base, vynenv::ProdAPIBase());
    EXPECT_EQ(s.Client.UserAgent, "vyn-cli/0.3.7");
    // Concatenating the three tokens checks that all of them are empty in one comparison.
    EXPECT_EQ(s.Client.PublishToken + s.Client.ReadToken + s.Client.SessionToken, "");
    EXPECT_FALSE(s.Client.TopicKeys);
    EXPECT_EQ(s.TopicID, "");
    EXPECT_EQ(cli::activeCredentials.Mode, "stored");
    EXPECT_EQ(cli::activeCredentials.Session, "");
    EXPECT_EQ(cli::activeCredentials.Source, "");
    EXPECT_FALSE(fs::exists(sessionPath()));  // nothing is written
}

// A stored base equal to production apart from a trailing slash, and a session saved with no base
// at all, both count as belonging to the current base.
TEST_F(ClientSetup, StoredSessionIsUsedWhenItBelongsToTheBase) {
    struct Case {
        const char* name;
        std::string storedBase;
    };
    const Case cases[] = {{"same base", vynenv::ProdAPIBase() + "/"}, {"saved without a base", ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The spaces around the token and around the topic id are gone by the time setup returns,
        // as the expected vyn_sess_SECRET and t_1 show.
        cli::DefaultStore()->Save(" vyn_sess_SECRET ", c.storedBase);
        // Snapshot of the file, so the final comparison proves newClient reads the session without
        // rewriting it.
        const std::string before = testutil::readFile(sessionPath());
        env.set("VYN_TOPIC_ID", " t_1 ");
        cmd::ClientSetup s;
        ASSERT_EQ(attempt(&s), "");
        // A stored session fills all three token fields with the same value.
        EXPECT_EQ(s.Client.SessionToken, "vyn_sess_SECRET");
        EXPECT_EQ(s.Client.PublishToken, "vyn_sess_SECRET");
        EXPECT_EQ(s.Client.ReadToken, "vyn_sess_SECRET");
        EXPECT_EQ(s.TopicID, "t_1");
        EXPECT_EQ(cli::activeCredentials.Source, "file");
        EXPECT_EQ(cli::activeCredentials.Session, "vyn_sess_SECRET");
        EXPECT_FALSE(cli::activeCredentials.Env);
        EXPECT_EQ(testutil::readFile(sessionPath()), before);  // not re-saved here
    }
}

// Three setups run in one environment, and one variable is removed before each, so each step also
// shows that fields from the previous mode are gone once s is overwritten.
TEST_F(ClientSetup, EnvironmentModesFillTheirTokens) {
    storeSession("not json at all");  // never read outside the mode "stored"
    env.set("VYN_KEYS", R"({"t_k":"vyn_key_SECRET"})");
    env.set("VYN_TOPIC_ID", "t_1");
    cmd::ClientSetup s;
    ASSERT_EQ(attempt(&s), "");
    // VYN_KEYS holds a JSON object mapping topic id to key, and it is parsed into TopicKeys.
    ASSERT_TRUE(s.Client.TopicKeys);
    EXPECT_EQ(s.Client.TopicKeys->at("t_k"), "vyn_key_SECRET");
    EXPECT_EQ(s.TopicID, "");  // no default topic in the mode "keys"
    EXPECT_EQ(cli::activeCredentials.Mode, "keys");

    env.unset("VYN_KEYS");
    env.set("VYN_PUBLISH_KEY", "vyn_pub_SECRET");
    // With VYN_KEYS gone, the single publish key serves as both publish and read token, and
    // VYN_TOPIC_ID is the default topic again.
    ASSERT_EQ(attempt(&s), "");
    EXPECT_EQ(s.Client.PublishToken, "vyn_pub_SECRET");
    EXPECT_EQ(s.Client.ReadToken, "vyn_pub_SECRET");
    EXPECT_EQ(s.Client.SessionToken, "");
    EXPECT_FALSE(s.Client.TopicKeys);
    EXPECT_EQ(s.TopicID, "t_1");

    env.unset("VYN_PUBLISH_KEY");
    env.set("VYN_SESSION", "vyn_sess_SECRET");
    // The base keeps its host, port and path but loses the trailing slashes: ":9/x//" becomes
    // ":9/x".
    env.set("VYN_API_BASE", "https://" + vynenv::DevAPIHost() + ":9/x//");
    ASSERT_EQ(attempt(&s), "");
    EXPECT_EQ(s.Client.SessionToken, "vyn_sess_SECRET");
    EXPECT_EQ(s.Client.Base, "https://" + vynenv::DevAPIHost() + ":9/x");
    EXPECT_EQ(cli::activeCredentials.Source, "env:VYN_SESSION");
}

// The order of cases shows precedence. A credential conflict wins over a bad base and a garbage
// file. A broken session file is reported before an http base. The VYN_ENV check comes before the
// stored session's base is compared.
TEST_F(ClientSetup, FailuresComeInOrderAndLeaveNoCredentials) {
    // Hint appended to unknown-host messages, naming the two accepted hosts.
    const std::string want = " (want " + vynenv::DevAPIHost() + " or " + vynenv::ProdAPIHost() + ")";
    const std::string dash = "\xe2\x80\x94";
    const std::string recover = " (run vyn-cli auth login to replace it, or delete the file)";
    struct Case {
        const char* name;
        std::map<std::string, std::string> vars;
        std::optional<std::string> sessionFile;
        std::string printed;
    };
    // A dev host on a different port, used as a stored base that the default configuration does
    // not match.
    const std::string otherBase = "https://" + vynenv::DevAPIHost() + ":7443";
    const Case cases[] = {
        {"conflict before everything",
         {{"VYN_PUBLISH_KEY", "vyn_pub_SECRET"}, {"VYN_SK", "vyn_sk_SECRET"}, {"VYN_API_BASE", "http://x"}},
         "garbage",
         "{\"error\":\"credential_conflict\"}\n"},
        {"bad keys", {{"VYN_KEYS", "{\"t\": vyn_key_SECRET}"}, {"VYN_ENV", "qa"}}, std::nullopt,
         "{\"error\":\"bad_keys\"}\n"},
        {"bad keys file", {{"VYN_KEYS", "$HOME/missing-vyn_key_SECRET.json"}}, std::nullopt, "{\"error\":\"bad_keys\"}\n"},
        {"unreadable session file before the API base", {{"VYN_API_BASE", "http://x"}},
         "{\"session\": vyn_sess_SECRET}",
         "vyn-cli: session file " + sessionPath() + ": invalid JSON: syntax error at byte 13" + recover + "\n"},
        {"empty session file", {}, "",
         "vyn-cli: session file " + sessionPath() + ": invalid JSON: unexpected end of input" + recover + "\n"},
        {"http base", {{"VYN_API_BASE", "http://" + vynenv::ProdAPIHost()}}, std::nullopt,
         "vyn-cli: http_base must be https:// (TLS only)\n"},
        {"foreign host", {{"VYN_API_BASE", "https://evil.example"}, {"VYN_SESSION", "vyn_sess_SECRET"}}, std::nullopt,
         "vyn-cli: unknown host evil.example" + want + "\n"},
        {"unknown environment", {{"VYN_ENV", "Staging"}}, std::nullopt,
         "vyn-cli: unknown env \"Staging\" (want dev or prod)\n"},
        {"API base checked before the session's base", {{"VYN_ENV", "qa"}},
         "{\"session\":\"vyn_sess_SECRET\",\"api_base\":\"https://elsewhere\"}\n",
         "vyn-cli: unknown env \"qa\" (want dev or prod)\n"},
        {"session of another base", {}, "{\"session\":\"vyn_sess_SECRET\",\"api_base\":\"" + otherBase + "\"}\n",
         "{\"error\":\"api_base_mismatch\",\"mode\":\"stored\",\"message\":\"stored session was minted by " + otherBase +
             ", not this API base " + dash + " run VYN_API_BASE=" + otherBase +
             " vyn-cli auth logout to clear it\"}\n"},
        {"session without a scheme", {}, "{\"session\":\"vyn_sess_SECRET\",\"api_base\":\"" + vynenv::ProdAPIHost() + "\"}",
         "{\"error\":\"api_base_mismatch\",\"mode\":\"stored\",\"message\":\"stored session was minted by " +
             vynenv::ProdAPIHost() + ", not this API base " + dash + " run VYN_API_BASE=" + vynenv::ProdAPIHost() +
             " vyn-cli auth logout to clear it\"}\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A second guard over the fixture's one undoes each case's variables before the next case
        // starts. Its constructor also unsets XDG_STATE_HOME, which is why it is set again on the
        // next line.
        testutil::EnvGuard scoped;
        scoped.set("XDG_STATE_HOME", dir.path() + "/state");
        for (const auto& [k, v] : c.vars) scoped.set(k, v);
        std::error_code ec;
        // Clears the state directory so a file from the previous case cannot leak into this one.
        fs::remove_all(dir.path() + "/state", ec);
        if (c.sessionFile) storeSession(*c.sessionFile);
        // Kept to prove the failure leaves the file's bytes unchanged.
        const std::string before = c.sessionFile ? testutil::readFile(sessionPath()) : "";
        // Reseeded because the previous case's failure cleared these; the checks below then show
        // that this failure clears them too.
        cli::activeCredentials.Mode = "session";
        cli::activeCredentials.Session = "vyn_sess_LEFTOVER";

        const std::string printed = attempt();
        EXPECT_EQ(printed, c.printed);
        expectNoSecret(printed);
        EXPECT_EQ(cli::activeCredentials.Mode, "");
        EXPECT_EQ(cli::activeCredentials.Session, "");
        // nothing written: the session file is as it was (or still absent)
        EXPECT_EQ(fs::exists(sessionPath()), c.sessionFile.has_value());
        if (c.sessionFile) {
            EXPECT_EQ(testutil::readFile(sessionPath()), before);
        }
    }
}

// Because a failed setup leaves no credentials, handleFailure prints a later 401 as a plain
// service error with exit code 1 instead of the session-expired message.
TEST_F(ClientSetup, AfterAFailedSetupA401IsNotMapped) {
    env.set("VYN_API_BASE", "http://nope");
    env.set("VYN_SESSION", "vyn_sess_SECRET");
    EXPECT_NE(attempt(), "");
    std::ostringstream err;
    const int code = cmd::handleFailure(err, std::make_exception_ptr(mcp::APIError(401, "expired")));
    EXPECT_EQ(code, 1);
    EXPECT_EQ(err.str(), "vyn-cli: vyn api 401: expired\n");
}

// noteDev prints the note only when the base is the dev base itself, trailing slashes aside. A
// port, a path, a leading space, the prod base or an empty string print nothing.
TEST(NoteDev, OnlyForTheDevelopmentBaseItself) {
    const std::string dev = vynenv::DevAPIBase();
    const std::string note = "note: using the dev API (" + dev + "), not prod\n";
    const std::pair<std::string, std::string> cases[] = {
        {dev, note},
        {dev + "///", note},
        {dev + ":8443", ""},
        {dev + "/v1", ""},
        {vynenv::ProdAPIBase(), ""},
        {" " + dev, ""},
        {"", ""},
    };
    for (const auto& [base, want] : cases) {
        std::ostringstream w;
        cmd::noteDev(w, base);
        EXPECT_EQ(w.str(), want) << base;
    }
}

// The local guard has unset every VYN_ variable, so the first call sees no VYN_ENV.
TEST(APIBase, IsTheProductionBaseByDefault) {
    testutil::EnvGuard env;
    EXPECT_EQ(cmd::apiBase(), vynenv::ProdAPIBase());
    env.set("VYN_ENV", "dev");
    EXPECT_EQ(cmd::apiBase(), vynenv::DevAPIBase());
}

}  // namespace
