// Text from the service and from other publishers reaches the terminal
// without a single raw control character, on standard output and standard
// error alike; JSON output and message bodies stay exactly as they came.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include "tests/support/run_cli.h"
#include "tests/support/test_service.h"

namespace {

using testsupport::Answer;
using testsupport::RunOptions;
using testsupport::RunResult;
using testsupport::TestService;

// Everything a hostile publisher or service would try at once: set the
// window title (OSC 0), write the clipboard (OSC 52), clear the screen,
// overwrite the line (CR), ring the bell, the one-byte CSI U+009B, a forged
// second line, and DEL. Short enough to pass as a service error code.
const std::string kHostile =
    "\x1b]0;owned\x07"
    "\x1b]52;c;eA==\x07"
    "\x1b[2J\rok\a\xc2\x9b"
    "2J\nm_forged\x7f";

// What the service may put into a header value (no line breaks).
const std::string kHostileHeader = "\x1b]0;owned\x07\x1b[2J\xc2\x9b" "2J\x7f";

std::string j(const std::string& s) { return nlohmann::json(s).dump(); }
Answer ok(const std::string& body) { return Answer{200, {}, body}; }

// The first raw control character in text (C0 but line feed and tab, DEL,
// C1 as UTF-8, or a byte that is not UTF-8); "" when there is none.
std::string firstControl(const std::string& text) {
    for (size_t i = 0; i < text.size(); ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        const std::string at = " at byte " + std::to_string(i);
        if ((b < 0x20 && b != '\n' && b != '\t') || b == 0x7f) return "control " + std::to_string(b) + at;
        if (b == 0xc2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9f) return "C1 control" + at;
        }
        if (b >= 0x80 && b < 0xc2) {
            // A continuation byte must follow a lead byte.
            size_t lead = i;
            while (lead > 0 && (static_cast<unsigned char>(text[lead]) & 0xc0) == 0x80) --lead;
            if (lead == i || static_cast<unsigned char>(text[lead]) < 0xc2) return "stray byte" + at;
        }
    }
    return "";
}

size_t lines(const std::string& text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

class Terminal : public ::testing::Test {
protected:
    // Runs with a session from the environment, but for the auth commands,
    // which would warn that the environment's mode stays in force.
    RunResult run(TestService& svc, std::vector<std::string> args) { return run(svc, std::move(args), home); }
    // The same with a home of its own: a login leaves a session behind.
    RunResult run(TestService& svc, std::vector<std::string> args, const testsupport::TempDir& in) {
        RunOptions o;
        o.env = testsupport::service_env(svc, in.path());
        if (args[0] != "auth") o.env["VYN_SESSION"] = "vyn_sess_SECRET";
        o.args = std::move(args);
        o.env["PATH"] = "/usr/bin:/bin";
        o.timeout = std::chrono::seconds(60);
        RunResult r = testsupport::run_cli(o);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ((r.out + r.err).find("SECRET"), std::string::npos);
        return r;
    }
    testsupport::TempDir home;
};

void soulOf(TestService& svc, const std::string& topic, const std::string& mode) {
    svc.on("GET", "/v1/topics/" + topic + "/soul", ok(R"({"crypto_mode":)" + j(mode) + "}"));
}

// The discovery answers: one owned topic whose texts are all hostile but
// its id, and no subscriptions.
void discovery(TestService& svc, const std::string& id) {
    svc.on("GET", "/v1/topics",
           ok(R"({"topics":[{"topic_id":)" + j(id) + R"(,"alias":)" + j(kHostile) + R"(,"visibility":)" +
              j(kHostile) + R"(,"crypto_mode":)" + j(kHostile) + R"(,"key_id":)" + j(kHostile) + "}]}"));
    svc.on("GET", "/v1/me/subscriptions", ok(R"({"subscriptions":[]})"));
}

TEST_F(Terminal, NoRawControlReachesEitherOutput) {
    struct Site {
        const char* name;
        std::vector<std::string> args;
        std::function<void(TestService&)> script;
        int exit;
        bool onErr;    // the hostile text is printed on standard error
        size_t lines;  // lines of that output: a forged line feed would add one
    };
    const std::string envelope = R"({"id":)" + j(kHostile) + R"(,"ts":)" + j(kHostile) + R"(,"title":)" +
                                 j(kHostile) + R"(,"run_id":)" + j(kHostile) + R"(,"return_url":)" + j(kHostile) +
                                 "}";
    // A device directory to register: the service names the device.
    const std::string device = home.path() + "/device";
    std::filesystem::create_directories(device);
    std::ofstream(device + "/device.json") << R"({"identity":"alice","public_key":"ab01"})";

    const Site sites[] = {
        {"list: ids, titles, run ids and links", {"list", "-topic", "t_1"},
         [&](TestService& s) { s.on("GET", "/v1/topics/t_1/messages", ok(R"({"messages":[)" + envelope + "]}")); },
         0, false, 3},
        {"soul: every text", {"soul", "t_1"},
         [](TestService& s) {
             const std::string h = j(kHostile);
             s.on("GET", "/v1/topics/t_1/soul",
                  ok(R"({"topic_id":)" + h + R"(,"alias":)" + h + R"(,"visibility":)" + h + R"(,"description":)" +
                     h + R"(,"homepage":)" + h + R"(,"avatar_url":)" + h + R"(,"socials":[{"name":)" + h +
                     R"(,"url":)" + h + "}]}"));
         },
         0, false, 7},
        {"topics: ids, visibility, aliases", {"topics"},
         [](TestService& s) {
             const std::string h = j(kHostile);
             s.on("GET", "/v1/topics",
                  ok(R"({"topics":[{"topic_id":)" + h + R"(,"visibility":)" + h + R"(,"alias":)" + h + "}]}"));
         },
         0, false, 1},
        {"topic list", {"topic", "list"}, [](TestService& s) { discovery(s, kHostile); }, 0, false, 1},
        {"topic show", {"topic", "show", "t_1"}, [](TestService& s) { discovery(s, "t_1"); }, 0, false, 7},
        {"publish: the service's message id", {"publish", "-topic", "t_1", "hello"},
         [](TestService& s) {
             soulOf(s, "t_1", "none");
             s.on("POST", "/v1/topics/t_1/messages", Answer{201, {}, R"({"id":)" + j(kHostile) + "}"});
         },
         0, false, 1},
        {"auth login: code, link and email", {"auth", "login", "--no-browser"},
         [](TestService& s) {
             s.on("POST", "/v1/auth/device/code",
                  ok(R"({"device_code":"dev_SECRET","user_code":)" + j(kHostile) +
                     R"(,"verification_uri_complete":)" + j(kHostile) + R"(,"expires_in":600,"interval":1})"));
             s.on("POST", "/v1/auth/device/token", ok(R"({"session":"sess_SECRET"})"));
             s.on("GET", "/v1/me", ok(R"({"account_id":"acc_1","email":)" + j(kHostile) + "}"));
         },
         0, false, 4},
        {"mls register: the service's device id", {"mls", "register", "-dir", device},
         [](TestService& s) { s.on("POST", "/v1/me/devices", Answer{201, {}, R"({"device_id":)" + j(kHostile) + "}"}); },
         0, false, 1},
        {"service error code", {"list", "-topic", "t_1"},
         [](TestService& s) {
             s.on("GET", "/v1/topics/t_1/messages", Answer{500, {}, R"({"error":)" + j(kHostile) + "}"});
         },
         1, true, 1},
        {"publish -ignore-errors: service error code", {"publish", "-ignore-errors", "-topic", "t_1", "hi"},
         [](TestService& s) {
             soulOf(s, "t_1", "none");
             s.on("POST", "/v1/topics/t_1/messages", Answer{403, {}, R"({"error":)" + j(kHostile) + "}"});
         },
         0, true, 1},
        {"crypto mode of a body", {"read", "m_1"},
         [](TestService& s) {
             s.on("GET", "/v1/messages/m_1/body", Answer{200, {{"X-Vyn-Crypto-Mode", kHostileHeader}}, "x"});
         },
         1, true, 1},
        {"login error code (JSON line)", {"auth", "login", "--no-browser"},
         [](TestService& s) { s.on("POST", "/v1/auth/device/code", Answer{400, {}, R"({"error":)" + j(kHostile) + "}"}); },
         1, true, 1},
        {"discovery error code (JSON line)", {"topic", "list"},
         [](TestService& s) { s.on("GET", "/v1/topics", Answer{500, {}, R"({"error":)" + j(kHostile) + "}"}); },
         1, true, 1},
    };
    for (const Site& site : sites) {
        SCOPED_TRACE(site.name);
        TestService svc;
        site.script(svc);
        const testsupport::TempDir own;
        const RunResult r = run(svc, site.args, own);
        EXPECT_EQ(r.exit_code, site.exit) << r.err;
        EXPECT_EQ(firstControl(r.out), "") << r.out;
        EXPECT_EQ(firstControl(r.err), "") << r.err;
        const std::string& shown = site.onErr ? r.err : r.out;
        EXPECT_EQ(lines(shown), site.lines) << shown;
        // The text is there, visibly: the escape character as its escape
        // (its JSON escape in a JSON line).
        const bool visible = shown.find("\\x1b]0;owned") != std::string::npos ||
                             shown.find("\\u001b]0;owned") != std::string::npos;
        EXPECT_TRUE(visible) << shown;
    }
}

// The escaped forms as a person sees them, in one line of each output.
TEST_F(Terminal, EscapedFormsAreReadable) {
    TestService svc;
    svc.on("GET", "/v1/topics/t_1/messages",
           ok(R"({"messages":[{"id":"m_1","ts":"t","title":)" + j(kHostile) + "}]}"));
    RunResult r = run(svc, {"list", "-topic", "t_1"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "m_1  t  \\x1b]0;owned\\x07\\x1b]52;c;eA==\\x07\\x1b[2J\\rok\\x07\\u009b2J\\nm_forged\\x7f\n");

    // A JSON error line stays one JSON document with the same code: C0
    // controls keep their JSON escapes, C1 and DEL get theirs.
    svc.on("POST", "/v1/auth/device/code", Answer{400, {}, R"({"error":)" + j(kHostile) + "}"});
    r = run(svc, {"auth", "login", "--no-browser"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err,
              R"({"error":"\u001b]0;owned\u0007\u001b]52;c;eA==\u0007\u001b[2J\rok\u0007\u009b2J\nm_forged\u007f"})"
              "\n");
    EXPECT_EQ(nlohmann::json::parse(r.err).at("error"), kHostile);
}

// Programs get the service's text unchanged: every -json form and the bodies
// that read prints.
TEST_F(Terminal, JSONAndBodiesStayExact) {
    TestService svc;
    const std::string h = j(kHostile);
    svc.on("GET", "/v1/topics/t_1/messages", ok(R"({"messages":[{"id":"m_1","title":)" + h + "}]}"));
    svc.on("GET", "/v1/topics/t_1/soul", ok(R"({"topic_id":"t_1","description":)" + h + "}"));
    discovery(svc, "t_1");
    svc.on("GET", "/v1/messages/m_1/body", Answer{200, {{"Content-Type", "text/markdown"}}, kHostile});

    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string pointer;  // where the hostile text sits in the printed document
    };
    const Case cases[] = {
        {"list -json", {"list", "-json", "-topic", "t_1"}, "/0/title"},
        {"soul -json", {"soul", "-json", "t_1"}, "/description"},
        {"topics -json", {"topics", "-json"}, "/topics/0/alias"},
        {"topic list --json", {"topic", "list", "--json"}, "/topics/0/alias"},
        {"topic show --json", {"topic", "show", "--json", "t_1"}, "/alias"},
    };
    for (const Case& c : cases) {
        const RunResult r = run(svc, c.args);
        ASSERT_EQ(r.exit_code, 0) << c.name << ": " << r.err;
        const auto doc = nlohmann::json::parse(r.out);
        EXPECT_EQ(doc.at(nlohmann::json::json_pointer(c.pointer)), kHostile) << c.name;
    }

    const RunResult r = run(svc, {"read", "m_1"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, kHostile + "\n");
}

}  // namespace
