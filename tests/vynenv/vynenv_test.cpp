/*
 * Tests vynenv's environment choice and its helpers. The cases cover picking the dev or prod bases
 * by name, checking an HTTP base against the two API hosts, letting VYN_API_BASE override VYN_ENV,
 * trimming environment values, quoting for messages and parsing URLs. Expected errors are compared
 * by their exact message text through failureOf, and environment variables are changed only
 * through testutil::EnvGuard.
 */
#include "internal/vynenv/vynenv.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "internal/vynenv/text.h"
#include "internal/vynenv/url.h"
#include "tests/cli/test_util.h"

namespace {

using vynenv::DevAPIBase;
using vynenv::DevAPIHost;
using vynenv::ProdAPIBase;
using vynenv::ProdAPIHost;

// Turns a thrown std::exception into its message and a normal return into "", so a table row holds
// its expected error as a string, with "" meaning success. Other exception types propagate.
std::string failureOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// The tail of every unknown-host message, built from the real host names so the tables need not
// spell them out.
std::string want() { return " (want " + DevAPIHost() + " or " + ProdAPIHost() + ")"; }

// An empty name picks prod.
TEST(Bases, ChoosesTheEnvironmentByTrimmedCaseInsensitiveName) {
    struct Case {
        std::string name, env, api;
    };
    const Case cases[] = {
        {"", "prod", ProdAPIBase()},     {"prod", "prod", ProdAPIBase()}, {" PROD\t", "prod", ProdAPIBase()},
        {"dev", "dev", DevAPIBase()},    {"  Dev ", "dev", DevAPIBase()},
    };
    for (const auto& c : cases) {
        const auto b = vynenv::Bases(c.name);
        EXPECT_EQ(b.Env, c.env) << c.name;
        EXPECT_EQ(b.API, c.api) << c.name;
        EXPECT_EQ(b.Gateway.rfind("wss://", 0), 0u) << c.name;
    }
    EXPECT_NE(vynenv::Bases("dev").Gateway, vynenv::Bases("prod").Gateway);
}

TEST(Bases, UnknownNameIsQuotedTrimmedWithCaseKept) {
    // The name is trimmed before quoting but keeps its case. In the second case the inner quote is
    // escaped and the trailing newline is trimmed away.
    EXPECT_EQ(failureOf([] { vynenv::Bases(" Staging "); }), "unknown env \"Staging\" (want dev or prod)");
    EXPECT_EQ(failureOf([] { vynenv::Bases("a\"b\n"); }), "unknown env \"a\\\"b\" (want dev or prod)");
}

TEST(ValidateHTTP, AcceptsOnlyTLSBasesOnTheTwoAPIHosts) {
    struct Case {
        std::string base, failure;  // "" = valid
    };
    const std::string prodHost = ProdAPIHost();
    const Case cases[] = {
        {"https://" + prodHost, ""},
        {"https://" + vynenv::ToLower(prodHost) + ":8443/v2", ""},
        {"https://" + DevAPIHost() + ":1234", ""},
        {"https://user@" + prodHost, ""},
        {"http://" + prodHost, "http_base must be https:// (TLS only)"},
        {"HTTPS://" + prodHost, "http_base must be https:// (TLS only)"},
        {" https://" + prodHost, "http_base must be https:// (TLS only)"},
        {"wss://" + prodHost, "http_base must be https:// (TLS only)"},
        {"https://evil.example", "unknown host evil.example" + want()},
        {"https://EVIL.example:443", "unknown host evil.example" + want()},
        {"https://" + prodHost + ".evil.example", "unknown host " + prodHost + ".evil.example" + want()},
        // the host is what follows the last "@", not what precedes it
        {"https://" + prodHost + "@evil.example", "unknown host evil.example" + want()},
        {"https://evil.example#@" + prodHost, "unknown host evil.example" + want()},
        {"https://evil.example?@" + prodHost, "unknown host evil.example" + want()},
        {"https://", "unknown host \"https://\"" + want()},
        {"https:///path", "unknown host \"https:///path\"" + want()},
        {"https://" + prodHost + ":https", "unknown host \"https://" + prodHost + ":https\"" + want()},
        {"https://evil.example\\@" + prodHost, "unknown host \"https://evil.example\\\\@" + prodHost + "\"" + want()},
        {"https://" + prodHost + "/%zz", "unknown host \"https://" + prodHost + "/%zz\"" + want()},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(failureOf([&] { vynenv::ValidateHTTP(c.base); }), c.failure) << c.base;
    }
}

TEST(APIBaseWithDefault, ExplicitBaseWinsOverTheEnvironment) {
    testutil::EnvGuard env;
    struct Case {
        std::string apiBase, vynEnv, result, failure;
    };
    const std::string upper = "https://" + ProdAPIHost() + ":8443/";
    const Case cases[] = {
        {"", "", ProdAPIBase(), ""},
        {"   ", "", ProdAPIBase(), ""},
        {"", " DEV ", DevAPIBase(), ""},
        {"", "dev", DevAPIBase(), ""},
        {"", "qa", "", "unknown env \"qa\" (want dev or prod)"},
        {upper + "/", "qa", "https://" + ProdAPIHost() + ":8443", ""},
        {"  https://" + DevAPIHost() + "///  ", "", DevAPIBase(), ""},
        {"http://" + ProdAPIHost(), "dev", "", "http_base must be https:// (TLS only)"},
        {"https://evil.example/", "", "", "unknown host evil.example" + want()},
    };
    for (const auto& c : cases) {
        // Every row sets or unsets both variables, so nothing carries over from the row before.
        c.apiBase.empty() ? env.unset("VYN_API_BASE") : env.set("VYN_API_BASE", c.apiBase);
        c.vynEnv.empty() ? env.unset("VYN_ENV") : env.set("VYN_ENV", c.vynEnv);
        std::string got;
        // got stays "" when the call throws, so failing rows also check that no result came back.
        const std::string failure = failureOf([&] { got = vynenv::APIBaseWithDefault("prod"); });
        EXPECT_EQ(failure, c.failure) << c.apiBase << " / " << c.vynEnv;
        EXPECT_EQ(got, c.result) << c.apiBase << " / " << c.vynEnv;
    }
}

// A value made only of white space counts as unset.
TEST(EnvOr, TrimsAndFallsBack) {
    testutil::EnvGuard env;
    env.set("VYN_TEST_X", "  value \n");
    EXPECT_EQ(vynenv::envOr("VYN_TEST_X", "d"), "value");
    env.set("VYN_TEST_X", " \t ");
    EXPECT_EQ(vynenv::envOr("VYN_TEST_X", "d"), "d");
    env.unset("VYN_TEST_X");
    EXPECT_EQ(vynenv::envOr("VYN_TEST_X", "d"), "d");
}

TEST(Quote, EscapesLikeTheMessagesExpect) {
    const std::pair<std::string, std::string> cases[] = {
        {"publish", "\"publish\""},
        {"", "\"\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"\n\t\r\a\b\f\v", "\"\\n\\t\\r\\a\\b\\f\\v\""},
        {std::string("\x01\x7f", 2), "\"\\x01\\x7f\""},
        {std::string("a\0b", 3), "\"a\\x00b\""},
        {"caf\xc3\xa9 \xe2\x80\x94", "\"caf\xc3\xa9 \xe2\x80\x94\""},  // printable UTF-8 stays
        {"\xff\xc3", "\"\\xff\\xc3\""},                                // invalid bytes
        {"\xe2\x80\xa8", "\"\\u2028\""},
        {"\xc2\xa0", "\"\\u00a0\""},
        {"\xc2\x85", "\"\\u0085\""},
        {"\xef\xbb\xbf", "\"\\ufeff\""},
        {"\xee\x80\x80", "\"\\ue000\""},
        {"\xf3\xb0\x80\x80", "\"\\U000f0000\""},
        {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
        {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},  // an encoded surrogate is not UTF-8
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(vynenv::Quote(in), want) << in;
}

// Leading and trailing white space is trimmed, both ASCII and Unicode. Invalid or truncated UTF-8
// at either end is kept as it is.
TEST(TrimSpace, RemovesUnicodeBlanksOnly) {
    const std::pair<std::string, std::string> cases[] = {
        {"  a b  ", "a b"},
        {"\t\n\v\f\r x \r\n", "x"},
        {"\xc2\xa0x\xe3\x80\x80", "x"},
        {"\xe2\x80\x83x\xe2\x80\xa9", "x"},
        {"\xffx\xff", "\xffx\xff"},
        {"x\xe2\x80", "x\xe2\x80"},
        {"   ", ""},
        {"\xe2\x80\x8bx", "\xe2\x80\x8bx"},  // zero width space is not white space
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(vynenv::TrimSpace(in), want) << in;
}

// Scheme and host keep their case, and Hostname() drops the port and IPv6 brackets. Path comes
// back percent-decoded, so %2F turns into /, while RawQuery stays raw.
TEST(ParseURL, TakesBasesApart) {
    auto u = vynenv::ParseURL("HTTPS://u:p@Example.COM:8443/a%2Fb/?q=1#f");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->Scheme, "HTTPS");
    EXPECT_EQ(u->User, "u:p");
    EXPECT_EQ(u->Host, "Example.COM:8443");
    EXPECT_EQ(u->Hostname(), "Example.COM");
    EXPECT_EQ(u->Path, "/a/b/");
    EXPECT_EQ(u->RawQuery, "q=1");
    EXPECT_EQ(u->Fragment, "f");

    u = vynenv::ParseURL("https://[::1]:443/x");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->Hostname(), "::1");

    // Without a scheme the whole text is a path, so a host-like start still leaves Host empty.
    u = vynenv::ParseURL("api.example/v1");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->Host, "");
    EXPECT_EQ(u->Path, "api.example/v1");

    u = vynenv::ParseURL("mailto:x@y");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->Host, "");

    // These inputs are rejected in turn for a space, a non-numeric port, an empty scheme, a
    // control byte, an unclosed bracket and a short percent escape.
    for (const char* bad :
         {"https://a b", "https://host:12x", "://x", "https://h/\x01", "https://[::1", "https://h/%4"}) {
        EXPECT_FALSE(vynenv::ParseURL(bad)) << bad;
    }
    EXPECT_FALSE(vynenv::ParseURL("1a:b"));  // a colon in the first segment without a scheme
}

}  // namespace
