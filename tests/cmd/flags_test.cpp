/*
 * Tests cmd::FlagSet, which registers boolean and string flags, hands back their storage by
 * reference, and parses arguments up to the first positional one. Bad flags and help requests are
 * reported according to its OnError mode. parse builds a set with -json, -topic and -title, runs
 * it, and collects the values, the leftover arguments, the diagnostic text and how parsing ended.
 * A Stop set throws ExitRequest carrying an exit code, while a Continue set throws an ordinary
 * exception whose message is the diagnosis. In both modes the diagnosis and usage text go to the
 * same diagnostic stream.
 */
#include "cmd/vyn-cli/flags.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

const std::string kUsage = "usage: vyn-cli demo [-json] [-topic t_\xe2\x80\xa6] [args\xe2\x80\xa6]";

struct Parsed {
    bool json = false;
    std::string topic, title;
    std::vector<std::string> args;
    std::string diag;
    std::optional<int> exit;        // stop-on-error: the requested exit code
    std::optional<std::string> failure;  // continue-on-error: the failure's message
};

// The references returned by Bool and String stay bound to the set's storage, so they are read
// after Parse, even when it threw, and show whatever was parsed before the failure.
Parsed parse(cmd::OnError mode, const std::vector<std::string>& args) {
    std::ostringstream diag;
    cmd::FlagSet fs("demo", mode, kUsage, diag);
    Parsed p;
    bool& json = fs.Bool("json", false, "print JSON");
    std::string& topic = fs.String("topic", "t_default", "topic id");
    std::string& title = fs.String("title", "", "title");
    try {
        fs.Parse(args);
    } catch (const cmd::ExitRequest& r) {
        p.exit = r.Code;
    } catch (const std::exception& e) {
        p.failure = e.what();
    }
    p.json = json;
    p.topic = topic;
    p.title = title;
    p.args = fs.Args();
    p.diag = diag.str();
    return p;
}

// Every case runs in both modes and must succeed silently. Parsing stops at the first non-flag or
// at a lone "-", which both stay as arguments, or right after a "--", which is dropped. One or two
// leading dashes mean the same flag, -json=T counts as true, and -json=0 as false.
TEST(FlagSet, ParsesFlagsBeforePositionalArguments) {
    struct Case {
        std::vector<std::string> args;
        bool json;
        std::string topic, title;
        std::vector<std::string> rest;
    };
    const Case cases[] = {
        {{}, false, "t_default", "", {}},
        {{"-json"}, true, "t_default", "", {}},
        {{"--json", "--topic", "t_1"}, true, "t_1", "", {}},
        {{"-topic=t_2", "--title=a=b"}, false, "t_2", "a=b", {}},
        {{"-topic", "-json"}, false, "-json", "", {}},  // a value flag takes the next argument whatever it is
        {{"-title="}, false, "t_default", "", {}},
        {{"-json", "body", "-topic", "x"}, true, "t_default", "", {"body", "-topic", "x"}},
        {{"-json", "false"}, true, "t_default", "", {"false"}},  // a boolean never takes the next argument
        {{"-json=false", "-json=T"}, true, "t_default", "", {}},
        {{"-json=0"}, false, "t_default", "", {}},
        {{"-topic", "a", "-topic", "b"}, false, "b", "", {}},  // the last one wins
        {{"--", "-json"}, false, "t_default", "", {"-json"}},
        {{"-", "-json"}, false, "t_default", "", {"-", "-json"}},
        {{"-json", "--", "--", "x"}, true, "t_default", "", {"--", "x"}},
    };
    for (const auto& c : cases) {
        for (const auto mode : {cmd::OnError::Stop, cmd::OnError::Continue}) {
            const Parsed p = parse(mode, c.args);
            const std::string label = ::testing::PrintToString(c.args);
            EXPECT_FALSE(p.exit) << label;
            EXPECT_FALSE(p.failure) << label;
            EXPECT_EQ(p.json, c.json) << label;
            EXPECT_EQ(p.topic, c.topic) << label;
            EXPECT_EQ(p.title, c.title) << label;
            EXPECT_EQ(p.args, c.rest) << label;
            EXPECT_EQ(p.diag, "") << label;
        }
    }
}

// In Stop mode, help exits 0 and a bad flag exits 2. In Continue mode both become failures whose
// message is the diagnosis or "flag: help requested". -h and -help with one or two dashes ask for
// help even with a value or before an undefined flag, since parsing stops there.
TEST(FlagSet, BadFlagsAndHelpPerKindOfSet) {
    struct Case {
        std::vector<std::string> args;
        std::string diagnosis;  // "" = help
    };
    const Case cases[] = {
        {{"-nope"}, "flag provided but not defined: -nope"},
        {{"--nope=1", "x"}, "flag provided but not defined: -nope"},
        {{"-topic"}, "flag needs an argument: -topic"},
        {{"-json", "--title"}, "flag needs an argument: -title"},
        {{"-json=maybe"}, "invalid boolean value \"maybe\" for -json: parse error"},
        {{"-json="}, "invalid boolean value \"\" for -json: parse error"},
        {{"---json"}, "bad flag syntax: ---json"},
        {{"-=x"}, "bad flag syntax: -=x"},
        {{"--=x"}, "bad flag syntax: --=x"},
        {{"-h"}, ""},
        {{"-help"}, ""},
        {{"--h"}, ""},
        {{"--help", "-nope"}, ""},
        {{"-json", "-h=1"}, ""},
    };
    for (const auto& c : cases) {
        const std::string label = ::testing::PrintToString(c.args);
        // Help prints the usage alone; a bad flag prints its diagnosis line followed by the usage.
        const std::string diag = c.diagnosis.empty() ? kUsage + "\n" : c.diagnosis + "\n" + kUsage + "\n";

        const Parsed stop = parse(cmd::OnError::Stop, c.args);
        ASSERT_TRUE(stop.exit) << label;
        EXPECT_EQ(*stop.exit, c.diagnosis.empty() ? 0 : 2) << label;
        EXPECT_EQ(stop.diag, diag) << label;

        const Parsed cont = parse(cmd::OnError::Continue, c.args);
        EXPECT_FALSE(cont.exit) << label;
        ASSERT_TRUE(cont.failure) << label;
        EXPECT_EQ(*cont.failure, c.diagnosis.empty() ? "flag: help requested" : c.diagnosis) << label;
        EXPECT_EQ(cont.diag, diag) << label;
    }
}

// Once the set defines its own h, -h sets that flag instead of asking for help, and defining the
// same name a second time throws logic_error.
TEST(FlagSet, HelpFlagOfItsOwnIsAnOrdinaryFlag) {
    std::ostringstream diag;
    cmd::FlagSet fs("demo", cmd::OnError::Stop, kUsage, diag);
    bool& h = fs.Bool("h", false, "own h");
    fs.Parse({"-h", "rest"});
    EXPECT_TRUE(h);
    EXPECT_EQ(fs.Args(), std::vector<std::string>{"rest"});
    EXPECT_EQ(diag.str(), "");
    EXPECT_THROW(fs.Bool("h", false, "again"), std::logic_error);
}

}  // namespace
