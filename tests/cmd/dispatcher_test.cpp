/*
 * Tests the command dispatcher: the fixed usage text, the table of command words, and how execute
 * and executeWith turn a handler's exception into text on standard error and an exit code. run
 * supplies empty input and captures both output streams; when given a table, it dispatches through
 * that table instead of the built-in one. The failure cases use a one-command table whose handler
 * records its arguments, writes a line and rethrows whatever the global pending holds.
 * cli::activeCredentials is set per case because some messages depend on the credential mode. The
 * last tests call fundingErr and wrapAPI directly.
 */
#include "cmd/vyn-cli/main.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <stdexcept>

#include "internal/vynenv/vynenv.h"

namespace {

struct Result {
    int code;
    std::string out, err;
};

// Standard input is an empty stream, so a handler that reads it sees end of input at once.
Result run(const std::vector<std::string>& args, const std::vector<cmd::Command>* table = nullptr) {
    std::istringstream in;
    std::ostringstream out, err;
    const int code = table ? cmd::executeWith(*table, args, in, out, err) : cmd::execute(args, in, out, err);
    return {code, out.str(), err.str()};
}

const std::string kUsage = cmd::UsageText;

// Pins the exact size, the newline count, the first line, one command line and the last line;
// there is one newline fewer than lines because the text has no trailing newline.
TEST(Usage, IsTheFixedTwentyTwoLines) {
    EXPECT_EQ(kUsage.size(), 1047u);
    EXPECT_EQ(std::count(kUsage.begin(), kUsage.end(), '\n'), 21);
    EXPECT_EQ(kUsage.substr(0, kUsage.find('\n')), "vyn-cli \xe2\x80\x94 Vyn command-line client (non-MCP)");
    EXPECT_NE(kUsage.find("\n  topics    List owned topics (account-level; stored session, VYN_SESSION, or VYN_AK)\n"),
              std::string::npos);
    EXPECT_EQ(kUsage.substr(kUsage.rfind('\n') + 1), "Run \"vyn-cli <command> -h\" for command flags.");
}

// A set comparison ignores order but fails on any missing or extra word; help and version each
// have three spellings.
TEST(Dispatcher, TableHoldsEveryCommandWord) {
    std::set<std::string> words;
    for (const auto& c : cmd::Commands()) words.insert(c.Word);
    EXPECT_EQ(words, (std::set<std::string>{"auth", "publish", "list", "read", "soul", "topics", "topic", "mls", "peer",
                                            "help", "-h", "--help", "version", "-version", "--version"}));
}

// No arguments print usage to standard error with exit 2, and help words exit 0 with usage
// whatever follows them. Version goes to standard output. Unknown words are matched
// case-sensitively, then quoted and escaped ahead of the usage.
TEST(Dispatcher, UsageVersionAndUnknownWords) {
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string out, err;
    };
    const std::string unknownPrefix = "vyn-cli: unknown command ";
    const Case cases[] = {
        {{}, 2, "", kUsage + "\n"},
        {{"help"}, 0, "", kUsage + "\n"},
        {{"-h"}, 0, "", kUsage + "\n"},
        {{"--help", "extra"}, 0, "", kUsage + "\n"},
        {{"version"}, 0, "vyn-cli 0.3.7\n", ""},
        {{"-version"}, 0, "vyn-cli 0.3.7\n", ""},
        {{"--version"}, 0, "vyn-cli 0.3.7\n", ""},
        {{"Publish"}, 2, "", unknownPrefix + "\"Publish\"\n\n" + kUsage + "\n"},
        {{"--Version"}, 2, "", unknownPrefix + "\"--Version\"\n\n" + kUsage + "\n"},
        {{""}, 2, "", unknownPrefix + "\"\"\n\n" + kUsage + "\n"},
        {{"a\"b\\\n\x01"}, 2, "", unknownPrefix + "\"a\\\"b\\\\\\n\\x01\"\n\n" + kUsage + "\n"},
        {{"peer", "start"}, 1, "", "vyn-cli: vyn peer requires a unix socket and does not open TCP\n"},
    };
    for (const auto& c : cases) {
        const Result r = run(c.args);
        const std::string label = c.args.empty() ? "(none)" : c.args[0];
        EXPECT_EQ(r.code, c.code) << label;
        EXPECT_EQ(r.out, c.out) << label;
        EXPECT_EQ(r.err, c.err) << label;
    }
}

// Handlers of a test table: each throws what the test puts in `pending`.
std::exception_ptr pending;
std::vector<std::string> seenArgs;
// Records the arguments after the command word and writes to standard output before failing, so
// each case can check that the word is stripped and that earlier output survives the failure.
void throwPending(const std::vector<std::string>& args, cmd::IO& io) {
    seenArgs = args;
    io.out << "partial\n";
    if (pending) std::rethrow_exception(pending);
}

// Builds an outer runtime_error whose message is prefix, ": " and the inner message, with the
// inner exception nested inside it. The cases use this to check that the dispatcher looks inside
// for a cli::Error or a service error.
template <class E>
std::exception_ptr wrapped(const E& inner, const std::string& prefix) {
    try {
        try {
            throw inner;
        } catch (const std::exception& e) {
            std::throw_with_nested(std::runtime_error(prefix + ": " + e.what()));
        }
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

// cli::Exit sets the exit code, error code and mode; Text and Silent are then set by hand so a
// case can replace the JSON line with plain text or print nothing.
cli::Error errorWith(int exit, std::string code, std::string mode, std::string text, bool silent) {
    cli::Error e = cli::Exit(exit, code, mode);
    e.Text = std::move(text);
    e.Silent = silent;
    return e;
}

// A cli::Error prints its JSON line or its text and keeps its exit code, except that 0 becomes 1.
// A 401 becomes the session-expired message only while credentials are set. Funding codes get
// billing advice whatever the status and surrounding spaces.
TEST(Dispatcher, PrintsFailuresAndChoosesExitCodes) {
    const std::vector<cmd::Command> table = {{"x", throwPending}};
    const std::string billing = vynenv::ProdAPIBase() + "/inbox?view=billing";
    const std::string dash = "\xe2\x80\x94";
    cli::Resolved funnel;
    funnel.Mode = "funnel";
    funnel.Env = true;
    struct Case {
        const char* name;
        std::exception_ptr failure;
        cli::Resolved creds;
        int code;
        std::string err;
    };
    const Case cases[] = {
        {"success", nullptr, {}, 0, ""},
        {"plain failure", std::make_exception_ptr(std::runtime_error("list: no topic")), {}, 1,
         "vyn-cli: list: no topic\n"},
        {"Error line", std::make_exception_ptr(cli::Exit(1, "wrong_topic", "funnel")), {}, 1,
         "{\"error\":\"wrong_topic\",\"mode\":\"funnel\"}\n"},
        {"login required", std::make_exception_ptr(cli::Exit(4, "login_required", "")), {}, 4,
         "{\"error\":\"login_required\"}\n"},
        {"exit 0 counts as 1", std::make_exception_ptr(cli::Exit(0, "x", "")), {}, 1, "{\"error\":\"x\"}\n"},
        {"text", std::make_exception_ptr(errorWith(1, "c", "m", "plain words", false)), {}, 1, "plain words\n"},
        {"silent", std::make_exception_ptr(errorWith(1, "c", "m", "plain", true)), {}, 1, ""},
        {"empty printed form", std::make_exception_ptr(errorWith(4, "", "", "", false)), {}, 4, ""},
        {"wrapped Error prints itself", wrapped(cli::Exit(4, "login_required", ""), "publish"), {}, 4,
         "{\"error\":\"login_required\"}\n"},
        {"wrapped plain failure", wrapped(std::runtime_error("eof"), "read stdin"), {}, 1,
         "vyn-cli: read stdin: eof\n"},
        {"funding code, any status", std::make_exception_ptr(mcp::APIError(402, "topic_not_funded")), funnel, 1,
         "this topic is not funded, so it cannot publish. Fund it at " + billing + "\n"},
        {"funding code under 401", wrapped(mcp::APIError(401, " account_suspended "), "list"), funnel, 1,
         "this account is suspended, so it cannot publish. See " + billing + "\n"},
        {"401 with credentials", wrapped(mcp::APIError(401, "expired"), "list"), funnel, 1,
         "{\"error\":\"expired\",\"mode\":\"funnel\",\"message\":\"session expired " + dash +
             " run vyn-cli auth login\"}\n"},
        {"401 without credentials", wrapped(mcp::APIError(401, "expired"), "list"), {}, 1,
         "vyn-cli: list: vyn api 401: expired\n"},
        {"other service error", std::make_exception_ptr(mcp::APIError(500, "vyn_internal")), funnel, 1,
         "vyn-cli: vyn api 500: vyn_internal\n"},
        {"service error without code", std::make_exception_ptr(mcp::APIError(502, "")), funnel, 1,
         "vyn-cli: vyn api 502\n"},
        {"flag help of an auth command", std::make_exception_ptr(cmd::HelpRequested()), {}, 1,
         "vyn-cli: flag: help requested\n"},
        {"stop-on-error flag exit", std::make_exception_ptr(cmd::ExitRequest{2}), {}, 2, ""},
        {"stop-on-error help exit", std::make_exception_ptr(cmd::ExitRequest{0}), {}, 0, ""},
        {"not a std::exception", std::make_exception_ptr(42), {}, 1, "vyn-cli: unknown failure\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pending = c.failure;
        // Credentials decide the 401 and funding messages, so they are set before each run.
        cli::activeCredentials = c.creds;
        const Result r = run({"x", "-a", "b"}, &table);
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "partial\n");  // the dispatcher itself writes nothing to standard output
        EXPECT_EQ(seenArgs, (std::vector<std::string>{"-a", "b"}));

        // renderErr prints what the dispatcher prints, without choosing an exit code
        if (c.failure && c.name != std::string("stop-on-error flag exit") &&
            c.name != std::string("stop-on-error help exit")) {
            std::ostringstream w;
            cmd::renderErr(w, c.failure);
            EXPECT_EQ(w.str(), c.err);
        }
    }
    // Resets both globals so later tests start with no pending failure and no credentials.
    pending = nullptr;
    cli::activeCredentials = {};
}

TEST(FundingErr, CarriesTheCodeAsSentAndTheTopic) {
    const mcp::APIError apiErr(403, " topic_not_funded ");
    const auto e = cmd::fundingErr(&apiErr, "t_1", "https://h/");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Exit, 1);
    EXPECT_EQ(e->Code, " topic_not_funded ");
    EXPECT_EQ(e->TopicID, "t_1");
    EXPECT_TRUE(e->Mode.empty() && e->Message.empty());
    EXPECT_EQ(e->String(), "topic t_1 is not funded, so it cannot publish. Fund it at https://h/inbox?view=billing");
    const mcp::APIError other(403, "forbidden");
    EXPECT_FALSE(cmd::fundingErr(&other, "t_1", ""));
    EXPECT_FALSE(cmd::fundingErr(nullptr, "t_1", ""));
}

// Null and plain failures pass through unchanged, and a cli::Error wrapping a 401 is returned
// as-is even while the mode stored is active.
TEST(WrapAPI, LeavesErrorsAndOtherFailuresAlone) {
    EXPECT_EQ(cmd::wrapAPI(nullptr), nullptr);
    const auto plain = std::make_exception_ptr(std::runtime_error("x"));
    EXPECT_EQ(cmd::wrapAPI(plain), plain);
    // An Error inside is never replaced, even when a service error sits deeper.
    std::exception_ptr both;
    try {
        try {
            throw mcp::APIError(401, "expired");
        } catch (const std::exception&) {
            std::throw_with_nested(cli::Exit(1, "mine", ""));
        }
    } catch (...) {
        both = std::current_exception();
    }
    cli::activeCredentials.Mode = "stored";
    EXPECT_EQ(cmd::wrapAPI(both), both);
    cli::activeCredentials = {};
}

}  // namespace
