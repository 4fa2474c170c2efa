/*
 * Tests how the command-line client picks credentials, and how it reports failures without ever
 * showing a token. ResolveEnv reads variables through an EnvLookup and chooses one mode, or throws
 * a cli::Error. loadKeys and ExpandEnv read a topic-to-key map from a path that may contain dollar
 * references. Apply copies the chosen mode's tokens into an mcp::Client, and the Guard functions
 * refuse operations the mode cannot perform. Every refusal prints as a one-line JSON object, and
 * the tests compare that text exactly and scan it for token fragments.
 */
#include "internal/cli/creds.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>

#include "tests/cli/test_util.h"

namespace {

using Env = std::map<std::string, std::string>;

// Captures the map by value, so the returned lookup stays valid after the argument is gone. A name
// that is not in the map yields an empty string, which the code under test treats the same as an
// unset variable.
cli::EnvLookup lookupIn(const Env& env) {
    return [env](const std::string& name) {
        const auto it = env.find(name);
        return it == env.end() ? std::string() : it->second;
    };
}

// Tokens used below; none may ever show up in a printed error.
const char* const kTokens[] = {"vyn_pub_SECRET", "vyn_sk_SECRET", "vyn_ak_SECRET", "vyn_sess_SECRET",
                               "vyn_key_SECRET"};

// Also searches for the bare "SECRET" substring, so a partial or truncated token in the output
// fails the test as well as a whole one.
void expectNoToken(const std::string& text) {
    for (const char* t : kTokens) EXPECT_EQ(text.find(t), std::string::npos) << text;
    EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
}

// Each row gives the expected mode, source, topic and token, or the exact error text. Together the
// rows fix the precedence: keys beat a bound publish key, funnel beats account, account beats
// session, and listen beats session. A publish key together with a listen key is a conflict, and
// that conflict is reported before any missing-topic check. Values are trimmed, so " t_1 " becomes
// "t_1", and a value that is only whitespace counts as unset.
TEST(ResolveEnv, ChoosesOneModeOrFails) {
    // An inline JSON object with a single entry, t_k. Keys-mode rows later check that r.Keys maps
    // t_k to its token.
    const std::string keys = R"({"t_k":"vyn_key_SECRET"})";
    struct Case {
        const char* name;
        Env env;
        std::string mode, source, topic, token;  // token: the field the mode fills
        std::string error;                       // printed form when it fails
    };
    const Case cases[] = {
        {"nothing", {}, "stored", "", "", "", ""},
        {"topic only", {{"VYN_TOPIC_ID", " t_1 "}}, "stored", "", "t_1", "", ""},
        {"session", {{"VYN_SESSION", "vyn_sess_SECRET"}}, "session", "env:VYN_SESSION", "", "vyn_sess_SECRET", ""},
        {"account", {{"VYN_AK", "vyn_ak_SECRET"}, {"VYN_TOPIC_ID", "t_1"}}, "account", "env:VYN_AK", "t_1",
         "vyn_ak_SECRET", ""},
        {"account beats session", {{"VYN_AK", "vyn_ak_SECRET"}, {"VYN_SESSION", "vyn_sess_SECRET"}}, "account",
         "env:VYN_AK", "", "vyn_ak_SECRET", ""},
        {"funnel", {{"VYN_PUBLISH_KEY", " vyn_pub_SECRET\n"}, {"VYN_TOPIC_ID", "t_1"}, {"VYN_AK", "vyn_ak_SECRET"}},
         "funnel", "env:VYN_PUBLISH_KEY", "t_1", "vyn_pub_SECRET", ""},
        {"listen", {{"VYN_SK", "vyn_sk_SECRET"}, {"VYN_TOPIC_ID", "t_2"}, {"VYN_SESSION", "vyn_sess_SECRET"}},
         "listen", "env:VYN_SK", "t_2", "vyn_sk_SECRET", ""},
        {"keys", {{"VYN_KEYS", keys}}, "keys", "env:VYN_KEYS", "", "", ""},
        {"keys after trimming", {{"VYN_KEYS", "  " + keys + "\n"}}, "keys", "env:VYN_KEYS", "", "", ""},
        {"keys win over a bound publish key",
         {{"VYN_KEYS", keys}, {"VYN_PUBLISH_KEY", "vyn_pub_SECRET"}, {"VYN_TOPIC_ID", "t_1"}}, "keys",
         "env:VYN_KEYS", "", "", ""},
        {"blank values are unset", {{"VYN_SESSION", "  \t"}, {"VYN_AK", " "}, {"VYN_KEYS", "\n"}}, "stored", "", "",
         "", ""},
        {"conflict", {{"VYN_PUBLISH_KEY", "vyn_pub_SECRET"}, {"VYN_SK", "vyn_sk_SECRET"}, {"VYN_TOPIC_ID", "t"}}, "",
         "", "", "", R"({"error":"credential_conflict"})"},
        {"conflict before partial config", {{"VYN_PUBLISH_KEY", "vyn_pub_SECRET"}, {"VYN_SK", "vyn_sk_SECRET"}}, "",
         "", "", "", R"({"error":"credential_conflict"})"},
        {"publish key without topic", {{"VYN_PUBLISH_KEY", "vyn_pub_SECRET"}, {"VYN_TOPIC_ID", "  "}}, "", "", "",
         "", R"({"error":"partial_config"})"},
        {"listen key without topic, even with keys", {{"VYN_SK", "vyn_sk_SECRET"}, {"VYN_KEYS", keys}}, "", "", "",
         "", R"({"error":"partial_config"})"},
        {"keys: empty object", {{"VYN_KEYS", "{}"}}, "", "", "", "", R"({"error":"bad_keys"})"},
        {"keys: only empty entries", {{"VYN_KEYS", R"({"t_1":"","  ":"vyn_key_SECRET"})"}}, "", "", "", "",
         R"({"error":"bad_keys"})"},
        {"keys: not JSON", {{"VYN_KEYS", R"({"t_1": vyn_key_SECRET})"}}, "", "", "", "", R"({"error":"bad_keys"})"},
        {"keys: number value", {{"VYN_KEYS", R"({"t_1": 5})"}}, "", "", "", "", R"({"error":"bad_keys"})"},
        {"keys: missing file", {{"VYN_KEYS", "/nonexistent/vyn_key_SECRET.json"}}, "", "", "", "",
         R"({"error":"bad_keys"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Stays default-constructed when ResolveEnv throws, so failing rows have no fields to
        // inspect.
        cli::Resolved r;
        std::string printed;
        // Starts at -1, so a thrown error must actually set Exit to 1 for the check below to pass.
        int exit = -1;
        try {
            r = cli::ResolveEnv(lookupIn(c.env));
        } catch (const cli::Error& e) {
            printed = e.what();
            exit = e.Exit;
        }
        EXPECT_EQ(printed, c.error);
        expectNoToken(printed);
        // Every resolve failure exits with 1, and failing rows skip the field checks.
        if (!c.error.empty()) {
            EXPECT_EQ(exit, 1);
            continue;
        }
        EXPECT_EQ(r.Mode, c.mode);
        EXPECT_EQ(r.Source, c.source);
        EXPECT_EQ(r.TopicID, c.topic);
        // EnvMode is true for every mode except "stored", which is the mode chosen when no
        // credential variable is set.
        EXPECT_EQ(r.EnvMode(), c.mode != "stored");
        // Concatenating the four fields works because each mode fills at most one of them. Keys
        // mode fills none, so its expected token is empty and its token sits in Keys.
        const std::string filled = r.Session + r.AccountKey + r.PublishKey + r.ListenKey;
        EXPECT_EQ(filled, c.token);
        EXPECT_EQ(r.Keys.has_value(), c.mode == "keys");
        if (c.mode == "keys") {
            EXPECT_EQ(r.Keys->at("t_k"), "vyn_key_SECRET");
        }
    }
}

// Calls ResolveEnv with no argument, so it reads variables set through testutil::EnvGuard instead
// of a table lookup.
TEST(ResolveEnv, ReadsTheProcessEnvironmentWithoutALookup) {
    testutil::EnvGuard env;
    env.set("VYN_SK", "vyn_sk_SECRET");
    env.set("VYN_TOPIC_ID", "t_9");
    const cli::Resolved r = cli::ResolveEnv();
    EXPECT_EQ(r.Mode, "listen");
    EXPECT_EQ(r.TopicID, "t_9");
}

// The first four paths name the same file: once literally, and three times through $NAME and
// ${NAME} references resolved by the supplied lookup.
TEST(LoadKeys, ReadsAFileNamedWithVariables) {
    testutil::ScratchDir dir;
    // The key " t_a " is found as "t_a" below, so loadKeys trims keys as it loads them.
    testutil::writeFile(dir.path() + "/keys.json", R"({" t_a ":"vyn_key_SECRET","t_b":"x"})");
    testutil::writeFile(dir.path() + "/blank.json", " \n\t ");
    testutil::writeFile(dir.path() + "/array.json", R"(["t_a"])");
    const Env env = {{"KEYDIR", dir.path()}, {"NAME", "keys"}};
    const auto lookup = lookupIn(env);

    for (const std::string& path : std::vector<std::string>{dir.path() + "/keys.json", "$KEYDIR/keys.json", "${KEYDIR}/${NAME}.json",
                                   "$KEYDIR/$NAME.json"}) {
        const auto keys = cli::loadKeys(path, lookup);
        EXPECT_EQ(keys.size(), 2u) << path;
        EXPECT_EQ(keys.count("t_a"), 1u) << path;
    }
    // A file holding only whitespace yields an empty map, not an error. By contrast, an inline
    // "{}" in VYN_KEYS fails ResolveEnv with bad_keys.
    EXPECT_TRUE(cli::loadKeys("$KEYDIR/blank.json", lookup).empty());
    // A JSON array, a missing file and a directory all throw some std::exception.
    EXPECT_THROW(cli::loadKeys("$KEYDIR/array.json", lookup), std::exception);
    EXPECT_THROW(cli::loadKeys("$KEYDIR/missing.json", lookup), std::exception);
    EXPECT_THROW(cli::loadKeys("$KEYDIR", lookup), std::exception);  // a directory

    // Through ResolveEnv: a blank file is the mode "keys" with no topic at all.
    const cli::Resolved r = cli::ResolveEnv(lookupIn({{"VYN_KEYS", "$KEYDIR/blank.json"}, {"KEYDIR", dir.path()}}));
    // Keys mode is still chosen even though the map is empty, so every topic lacks a key.
    EXPECT_EQ(r.Mode, "keys");
    ASSERT_TRUE(r.Keys);
    EXPECT_TRUE(r.Keys->empty());
    // With no entry for t_a, publishing is refused with no_key and the mode name.
    try {
        cli::GuardPublish("t_a", r);
        FAIL() << "publishing needs a key";
    } catch (const cli::Error& e) {
        EXPECT_STREQ(e.what(), R"({"error":"no_key","mode":"keys"})");
    }
}

// Worked expansions: "$Ax" gives "" because the name runs on greedily as "Ax", which is unset.
// "x$" and "$/x" keep a dollar that has no name after it. "${}x" drops the empty braces. "${A"
// with no closing brace gives "A". "$1x" reads only "1" as the name. "a$$" gives "a" and "$$A"
// gives "A".
TEST(ExpandEnv, ReplacesDollarReferences) {
    const auto lookup = lookupIn({{"A", "aa"}, {"B_2", "bb"}, {"1", "one"}});
    const std::pair<std::string, std::string> cases[] = {
        {"plain/path", "plain/path"}, {"$A/x", "aa/x"},       {"${A}x", "aax"},      {"$Ax", ""},
        {"$B_2.json", "bb.json"},     {"$UNSET/x", "/x"},     {"x$", "x$"},          {"$/x", "$/x"},
        {"${}x", "x"},                {"${A", "A"},           {"$1x", "onex"},       {"a$$", "a"},
        {"${A}${B_2}", "aabb"},       {"$$A", "A"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(cli::ExpandEnv(in, lookup), want) << in;
}

// Each row gives the tokens one mode leaves in the client. Stored and session use Session
// everywhere. Account uses AccountKey for publish and read and clears the session token. Funnel
// uses PublishKey for publish and read, and listen sets only the read token. Keys clears all three
// tokens and sets TopicKeys. An empty mode or a differently cased one ("Stored") clears
// everything.
TEST(Apply, CopiesTheModesTokensIntoTheClient) {
    struct Case {
        std::string mode;
        std::string publish, read, session;
        bool topicKeys;
    };
    const Case cases[] = {
        {"stored", "S", "S", "S", false},  {"session", "S", "S", "S", false}, {"account", "A", "A", "", false},
        {"funnel", "P", "P", "", false},   {"listen", "", "L", "", false},    {"keys", "", "", "", true},
        {"", "", "", "", false},           {"Stored", "", "", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        cli::Resolved r;
        r.Mode = c.mode;
        r.Session = "S";
        r.AccountKey = "A";
        r.PublishKey = "P";
        r.ListenKey = "L";
        mcp::Client client;
        client.Base = "https://base";
        client.UserAgent = "ua";
        // Pre-filled with "old" values so each row shows that Apply overwrites or clears every
        // token field and TopicKeys rather than leaving stale values.
        client.PublishToken = client.ReadToken = client.SessionToken = "old";
        client.TopicKeys = std::map<std::string, std::string>{{"old", "old"}};
        cli::Apply(&client, r);
        EXPECT_EQ(client.PublishToken, c.publish);
        EXPECT_EQ(client.ReadToken, c.read);
        EXPECT_EQ(client.SessionToken, c.session);
        EXPECT_EQ(client.TopicKeys.has_value(), c.topicKeys);
        if (c.topicKeys) {
            EXPECT_TRUE(client.TopicKeys->empty());  // absent Keys: a new empty map
        }
        // Apply must not touch Base or UserAgent.
        EXPECT_EQ(client.Base, "https://base");
        EXPECT_EQ(client.UserAgent, "ua");
    }
    cli::Resolved keys;
    keys.Mode = "keys";
    keys.Keys = std::map<std::string, std::string>{{"t_1", "k1"}};
    mcp::Client client;
    cli::Apply(&client, keys);
    ASSERT_TRUE(client.TopicKeys);
    EXPECT_EQ(client.TopicKeys->at("t_1"), "k1");
    cli::Apply(nullptr, keys);  // nothing happens
}

// Exit 4 always pairs with login_required, and every other refusal exits with 1. In keys mode,
// publish and read need a non-empty key stored under the exact topic: " t_1" and t_empty are
// refused. Funnel and listen are bound to the resolved topic, compared case-sensitively. Reads in
// stored, session, account or empty mode need no token. Topic discovery is refused in keys, funnel
// and listen modes.
TEST(Guards, RefuseWhatTheModeCannotDo) {
    enum Op { Publish, Read, Topics };
    struct Case {
        Op op;
        std::string mode, topic;
        bool withToken;
        std::string refusal;  // printed form, "" = allowed
        int exit;
    };
    const std::string noKey = R"({"error":"no_key","mode":"keys"})";
    const std::string login = R"({"error":"login_required"})";
    const Case cases[] = {
        {Publish, "keys", "t_1", true, "", 0},
        {Publish, "keys", "t_2", true, noKey, 1},
        {Publish, "keys", "t_empty", true, noKey, 1},
        {Publish, "keys", " t_1", true, noKey, 1},
        {Publish, "funnel", "t_1", true, "", 0},
        {Publish, "funnel", "T_1", true, R"({"error":"wrong_topic","mode":"funnel"})", 1},
        {Publish, "listen", "t_1", true, R"({"error":"cannot_publish","mode":"listen"})", 1},
        {Publish, "stored", "t_1", true, "", 0},
        {Publish, "stored", "t_1", false, login, 4},
        {Publish, "session", "t_1", false, login, 4},
        {Publish, "account", "t_1", true, "", 0},
        {Publish, "account", "t_1", false, login, 4},
        {Publish, "", "t_1", true, login, 4},
        {Publish, "Account", "t_1", true, login, 4},
        {Read, "keys", "t_1", true, "", 0},
        {Read, "keys", "", true, noKey, 1},
        {Read, "keys", "t_empty", true, noKey, 1},
        {Read, "funnel", "t_2", true, R"({"error":"wrong_topic","mode":"funnel"})", 1},
        {Read, "listen", "t_2", true, R"({"error":"wrong_topic","mode":"listen"})", 1},
        {Read, "listen", "t_1", true, "", 0},
        {Read, "stored", "anything", false, "", 0},
        {Read, "session", "", false, "", 0},
        {Read, "account", "x", false, "", 0},
        {Read, "", "x", false, "", 0},
        {Topics, "keys", "", true, R"({"error":"no_discovery","mode":"keys"})", 1},
        {Topics, "funnel", "", true, R"({"error":"no_discovery","mode":"funnel"})", 1},
        {Topics, "listen", "", true, R"({"error":"no_discovery","mode":"listen"})", 1},
        {Topics, "stored", "", true, "", 0},
        {Topics, "stored", "", false, login, 4},
        {Topics, "session", "", true, "", 0},
        {Topics, "account", "", true, "", 0},
        {Topics, "account", "", false, login, 4},
        {Topics, "", "", true, login, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.op) + " " + c.mode + " " + c.topic + (c.withToken ? " token" : " none"));
        cli::Resolved r;
        r.Mode = c.mode;
        // Fixed at t_1, so each row's topic is checked against this bound topic.
        r.TopicID = "t_1";
        if (c.withToken) {
            // Sets both Session and AccountKey, plus a key map that includes an empty key for
            // t_empty. Rows without a token leave all three empty.
            r.Session = r.AccountKey = "vyn_sess_SECRET";
            r.Keys = std::map<std::string, std::string>{{"t_1", "k"}, {"t_empty", ""}};
        }
        std::string printed;
        // Stays 0 when the guard allows the operation, which matches the expected exit for allowed
        // rows.
        int exit = 0;
        try {
            if (c.op == Publish) cli::GuardPublish(c.topic, r);
            if (c.op == Read) cli::GuardRead(c.topic, r);
            if (c.op == Topics) cli::GuardTopics(r);
        } catch (const cli::Error& e) {
            printed = e.what();
            exit = e.Exit;
            // Guard refusals carry only a code and a mode: no topic, no plain text, no message,
            // and they are never silent.
            EXPECT_TRUE(e.TopicID.empty() && e.Text.empty() && e.Message.empty() && !e.Silent);
        }
        EXPECT_EQ(printed, c.refusal);
        EXPECT_EQ(exit, c.exit);
        expectNoToken(printed);
    }
}

// Input is trimmed first, and an empty result becomes request_failed. Any lowercase "vyn_" also
// becomes request_failed, while "VYN_x" passes, so that match is case-sensitive. The length limit
// applies after trimming: 64 characters pass and 65 fail, so 64 b's padded with spaces still pass.
TEST(SafeCode, ShowsOnlyShortTokenFreeCodes) {
    const std::pair<std::string, std::string> cases[] = {
        {"rate_limited", "rate_limited"},
        {"  rate_limited \n", "rate_limited"},
        {"", "request_failed"},
        {"   ", "request_failed"},
        {"bad vyn_sess_abc", "request_failed"},
        {"xvyn_", "request_failed"},
        {"VYN_x", "VYN_x"},
        {std::string(64, 'a'), std::string(64, 'a')},
        {std::string(65, 'a'), "request_failed"},
        {" " + std::string(64, 'b') + " ", std::string(64, 'b')},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(cli::SafeCode(in), want) << in;
}

// An Error is returned only for status 401 with a non-empty mode. A code of exactly "expired" or
// "revoked" keeps that reason and tells the user to log in. Any other code, including "Expired" or
// " expired", becomes "unauthorized" with a message that the stored credential was kept.
TEST(NoteAPI, Maps401ToExpiredRevokedOrRejected) {
    struct Case {
        std::string mode;
        bool env;
        int status;
        std::string code, printed;  // "" = no Error
    };
    // The UTF-8 bytes of the em dash that separates the two parts of each message.
    const std::string dash = "\xe2\x80\x94";
    const Case cases[] = {
        {"funnel", true, 401, "expired",
         R"({"error":"expired","mode":"funnel","message":"session expired )" + dash + R"( run vyn-cli auth login"})"},
        {"stored", false, 401, "revoked",
         R"({"error":"revoked","mode":"stored","message":"session revoked )" + dash + R"( run vyn-cli auth login"})"},
        {"session", true, 401, "Expired",
         R"({"error":"unauthorized","mode":"session","message":"session rejected )" + dash +
             R"( stored credential kept; run vyn-cli auth logout to clear it"})"},
        {"keys", true, 401, " expired",
         R"({"error":"unauthorized","mode":"keys","message":"session rejected )" + dash +
             R"( stored credential kept; run vyn-cli auth logout to clear it"})"},
        {"account", true, 401, "",
         R"({"error":"unauthorized","mode":"account","message":"session rejected )" + dash +
             R"( stored credential kept; run vyn-cli auth logout to clear it"})"},
        {"funnel", true, 403, "expired", ""},
        {"stored", false, 500, "expired", ""},
        {"", false, 401, "expired", ""},  // nothing resolved in this run
    };
    for (const auto& c : cases) {
        cli::Resolved r;
        r.Mode = c.mode;
        r.Env = c.env;
        const auto e = cli::NoteAPI(r, c.status, c.code);
        EXPECT_EQ(e ? e->String() : "", c.printed) << c.mode << " " << c.status << " " << c.code;
        if (e) {
            // Every mapped 401 exits with 1.
            EXPECT_EQ(e->Exit, 1);
        }
    }
    // Only the exact lowercase reasons are kept, so "REVOKED" falls back to "unauthorized".
    EXPECT_EQ(cli::sessionReject("expired").Reason, "expired");
    EXPECT_EQ(cli::sessionReject("revoked").Reason, "revoked");
    EXPECT_EQ(cli::sessionReject("REVOKED").Reason, "unauthorized");
}

TEST(ErrorPrinting, JSONLineHasFixedOrderAndLeavesEmptyMembersOut) {
    const std::string dash = "\xe2\x80\x94";
    struct Case {
        const char* name;
        cli::Error e;
        std::string printed;
    };
    // Builds an Error with every field set directly, bypassing cli::Exit, which fills only the
    // exit code and code.
    auto make = [](std::string code, std::string mode, std::string topic, std::string text, std::string message,
                   bool silent) {
        cli::Error e;
        e.Exit = 1;
        e.Code = std::move(code);
        e.Mode = std::move(mode);
        e.TopicID = std::move(topic);
        e.Text = std::move(text);
        e.Message = std::move(message);
        e.Silent = silent;
        return e;
    };
    const Case cases[] = {
        {"code only", cli::Exit(1, "wrong_topic", ""), R"({"error":"wrong_topic"})"},
        {"code and mode", cli::Exit(1, "wrong_topic", "funnel"), R"({"error":"wrong_topic","mode":"funnel"})"},
        {"all members", make("c", "m", "t_1", "", "msg", false),
         R"({"error":"c","mode":"m","topic_id":"t_1","message":"msg"})"},
        {"topic without mode", make("c", "", "t_1", "", "", false), R"({"error":"c","topic_id":"t_1"})"},
        {"message without mode", make("c", "", "", "", "m", false), R"({"error":"c","message":"m"})"},
        {"text wins", make("c", "m", "t", "plain hint", "msg", false), "plain hint"},
        {"silent with text", make("c", "m", "t", "plain", "msg", true), ""},
        {"silent", make("c", "", "", "", "", true), ""},
        {"no code", make("", "m", "t", "", "msg", false), ""},
        {"html escapes", make("c", "", "", "", "<b>&amp;</b>", false),
         R"({"error":"c","message":"\u003cb\u003e\u0026amp;\u003c/b\u003e"})"},
        {"separators", make("c", "", "", "", "a\xe2\x80\xa8" "b\xe2\x80\xa9", false),
         R"({"error":"c","message":"a\u2028b\u2029"})"},
        {"controls", make("c", "", "", "", std::string("q\"\\\n\r\t\x01\x1f\x7f", 9), false),
         "{\"error\":\"c\",\"message\":\"q\\\"\\\\\\n\\r\\t\\u0001\\u001f\x7f\"}"},
        {"em dash stays UTF-8", make("c", "", "", "", "a " + dash + " b", false),
         "{\"error\":\"c\",\"message\":\"a " + dash + " b\"}"},
        {"invalid UTF-8", make("c\xff", "", "", "", "x\xc3(\xe2\x80", false),
         "{\"error\":\"c\xef\xbf\xbd\",\"message\":\"x\xef\xbf\xbd(\xef\xbf\xbd\xef\xbf\xbd\"}"},
    };
    // what() must return the same text as String().
    for (const auto& c : cases) {
        EXPECT_EQ(c.e.String(), c.printed) << c.name;
        EXPECT_STREQ(c.e.what(), c.printed.c_str()) << c.name;
    }
}

// cli::Exit with an empty mode leaves Mode empty as well.
TEST(ErrorPrinting, ExitLeavesTheOtherFieldsEmpty) {
    const cli::Error e = cli::Exit(4, "login_required", "");
    EXPECT_EQ(e.Exit, 4);
    EXPECT_EQ(e.Code, "login_required");
    EXPECT_TRUE(e.Mode.empty() && e.TopicID.empty() && e.Text.empty() && e.Message.empty());
    EXPECT_FALSE(e.Silent);
}

// The typed error is buried two levels deep inside runtime_errors. FindNested has to walk the
// nested chain to find it.
TEST(FindNested, FindsTypedErrorsInsideWrappedFailures) {
    std::exception_ptr p;
    try {
        try {
            try {
                throw cli::Exit(4, "login_required", "");
            } catch (const std::exception& e) {
                // std::throw_with_nested makes the new exception also hold the one currently being
                // handled, which builds the chain.
                std::throw_with_nested(std::runtime_error(std::string("inner: ") + e.what()));
            }
        } catch (const std::exception& e) {
            std::throw_with_nested(std::runtime_error(std::string("outer: ") + e.what()));
        }
    } catch (...) {
        p = std::current_exception();
    }
    const auto found = cli::FindNested<cli::Error>(p);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->Exit, 4);
    // The expected text equals the outermost what(), which already contains the inner messages
    // because each rethrow concatenated them.
    EXPECT_EQ(cli::FailureMessage(p), R"(outer: inner: {"error":"login_required"})");
    // Finds nothing when no exception in the chain has the requested type.
    EXPECT_FALSE(cli::FindNested<std::logic_error>(p));
    EXPECT_FALSE(cli::FindNested<cli::Error>(std::make_exception_ptr(std::runtime_error("x"))));
    // A null exception_ptr yields an empty result rather than throwing.
    EXPECT_FALSE(cli::FindNested<cli::Error>(nullptr));
}

}  // namespace
